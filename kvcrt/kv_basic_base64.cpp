/*
 * Turns bytes into Base64 text and back, with one template per direction shared by the narrow and
 * wide forms. The narrow buffer forms plug in the built-in tables and "="; the wide ones plug in
 * the coder's hook and pad character. A buffer form called with a null destination only returns
 * the size, and a second call with room for that size does the work. The string forms make both
 * calls themselves, and the byte-string forms pass through wide text, so the hook and pad apply
 * there too.
 */
#include "kv_basic_base64.h"

#include <climits>

const char g_KV_Base64_Encoder[64] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
                                      'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z',
                                      'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                                      'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z',
                                      '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

const KV_BYTE g_KV_Base64_Decoder[128] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, // 0x00
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, // 0x10
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 62,  255, 255, 255, 63,  // 0x20
    52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  255, 255, 255, 255, 255, 255, // 0x30
    255, 0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  // 0x40
    15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  255, 255, 255, 255, 255, // 0x50
    255, 26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  // 0x60
    41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  255, 255, 255, 255, 255, // 0x70
};

wchar_t KVCRT_DefBase64Encoder(unsigned int value)
{
    return wchar_t(g_KV_Base64_Encoder[value & 0x3F]);
}

// The mask keeps the index inside the 128-entry table, so higher characters alias lower ones:
// 0x141 is looked up as 0x41, "A", and gives 0.
unsigned char KVCRT_DefBase64Decoder(wchar_t c)
{
    return g_KV_Base64_Decoder[KV_DWORD(c) & 0x7F];
}

namespace {

// 4 * ceil(n / 3), or 0 when n <= 0 or the size does not fit the library's 32-bit sizes.
int EncodedSize(int n)
{
    if (n <= 0)
        return 0;
    // Computed in 64 bits because the result can exceed INT_MAX: n = 1610612733 still gives
    // 2147483644, while one byte more gives 0.
    KV_INT64 size = 4 * ((KV_INT64(n) + 2) / 3);
    return size > INT_MAX ? 0 : int(size);
}

struct TableAlphabet
{
    char operator()(unsigned int v) const { return g_KV_Base64_Encoder[v & 0x3F]; }
};

struct HookAlphabet
{
    // Called with values 0 to 63 and must not be null. Pad characters do not pass through it.
    wchar_t (*hook)(unsigned int);
    wchar_t operator()(unsigned int v) const { return hook(v); }
};

// One home for both buffer forms: they differ only in the alphabet and the pad.
template <typename Char, typename Alphabet>
int EncodeWith(const unsigned char* src, int n, Char* dst, Alphabet alphabet, Char pad)
{
    int size = EncodedSize(n);
    if (!dst || size == 0)
        return size;
    int full = n / 3;
    for (int g = 0; g < full; ++g, src += 3, dst += 4) {
        // Three bytes form one 24-bit number, cut into four 6-bit values from the top: "Man" is
        // 0x4D616E, giving 19, 22, 5 and 46, or "TWFu".
        KV_DWORD v = KV_DWORD(src[0]) << 16 | KV_DWORD(src[1]) << 8 | src[2];
        dst[0] = alphabet(v >> 18);
        dst[1] = alphabet((v >> 12) & 0x3F);
        dst[2] = alphabet((v >> 6) & 0x3F);
        dst[3] = alphabet(v & 0x3F);
    }
    int rest = n - 3 * full;
    if (rest) {
        // The missing bytes count as zero bits, and src[1] is read only if it exists. A lone "M"
        // gives 0x4D0000, values 19 and 16, so "TQ" and two pads.
        KV_DWORD v = KV_DWORD(src[0]) << 16 | (rest == 2 ? KV_DWORD(src[1]) << 8 : 0);
        dst[0] = alphabet(v >> 18);
        dst[1] = alphabet((v >> 12) & 0x3F);
        dst[2] = rest == 2 ? alphabet((v >> 6) & 0x3F) : pad;
        dst[3] = pad;
    }
    return size;
}

int DecodedSize(int m)
{
    // Bytes for 0 to 3 characters beyond the whole groups. A single leftover character carries
    // only 6 bits but still counts as a byte, which DecodeWith fills.
    static const int kTail[4] = {0, 1, 1, 2};
    return 3 * (m / 4) + kTail[m % 4];
}

struct TableValues
{
    KV_DWORD operator()(char c) const { return g_KV_Base64_Decoder[KV_BYTE(c) & 0x7F]; }
};

struct HookValues
{
    unsigned char (*hook)(wchar_t);
    KV_DWORD operator()(wchar_t c) const { return hook(c); }
};

template <typename Char, typename Values>
int DecodeWith(const Char* src, int n, unsigned char* dst, Values values, Char pad)
{
    if (n <= 0)
        return 0;
    // Must come before sizing: "TQ==" shrinks to 2 characters and so 1 byte. A pad in the middle
    // stays and is decoded like other characters.
    while (n > 0 && src[n - 1] == pad)
        --n;
    int size = DecodedSize(n);
    if (!dst || size == 0)
        return size;
    int full = n / 4;
    for (int g = 0; g < full; ++g, src += 4, dst += 3) {
        KV_DWORD a = values(src[0]), b = values(src[1]), c = values(src[2]), d = values(src[3]);
        // The casts drop bits shifted above bit 7. Values are not masked to 6 bits, so the high
        // bits of 255 are ORed into bits that belong to a neighbouring character.
        dst[0] = KV_BYTE(a << 2 | b >> 4);
        dst[1] = KV_BYTE(b << 4 | c >> 2);
        dst[2] = KV_BYTE(c << 6 | d);
    }
    int rest = n - 4 * full;
    // The low two bits stay 0: "T" alone gives 19 << 2 = 76.
    if (rest == 1) {
        dst[0] = KV_BYTE(values(src[0]) << 2);
    } else if (rest >= 2) {
        // Bits of the last character that fill no whole byte are dropped: "TQ" gives 19 << 2 | 16
        // >> 4 = 77, the "M" again.
        KV_DWORD a = values(src[0]), b = values(src[1]);
        dst[0] = KV_BYTE(a << 2 | b >> 4);
        if (rest == 3)
            dst[1] = KV_BYTE(b << 4 | values(src[2]) >> 2);
    }
    return size;
}

} // namespace

CKV_Base64Encoder::CKV_Base64Encoder(wchar_t pad) : m_pEncoder(KVCRT_DefBase64Encoder), m_PadChar(pad) {}

int CKV_Base64Encoder::Encode(const unsigned char* src, int n, char* dst) const
{
    return EncodeWith(src, n, dst, TableAlphabet(), '=');
}

int CKV_Base64Encoder::Encode(const unsigned char* src, int n, wchar_t* dst) const
{
    return EncodeWith(src, n, dst, HookAlphabet{m_pEncoder}, m_PadChar);
}

int CKV_Base64Encoder::Encode(const CKV_ByteStringC& src, CKV_WideString& dst) const
{
    int size = Encode(src.GetPtr(), src.GetLength(), static_cast<wchar_t*>(nullptr));
    if (size <= 0)
        return size;
    wchar_t* buf = dst.GetBuffer(size);
    if (!buf)
        return 0; // out of memory, reported by the manager; dst is as it was
    Encode(src.GetPtr(), src.GetLength(), buf);
    dst.ReleaseBuffer(size);
    return size;
}

int CKV_Base64Encoder::Encode(const CKV_ByteStringC& src, CKV_ByteString& dst) const
{
    CKV_WideString wide;
    // A hook or pad outside ASCII takes several bytes per character in UTF-8, so the returned
    // length can exceed the wide size.
    int size = Encode(src, wide);
    if (size <= 0)
        return size;
    dst = wide.UTF8Encode();
    return dst.GetLength();
}

CKV_Base64Decoder::CKV_Base64Decoder(wchar_t pad) : m_pDecoder(KVCRT_DefBase64Decoder), m_PadChar(pad) {}

int CKV_Base64Decoder::Decode(const char* src, int n, unsigned char* dst) const
{
    return DecodeWith(src, n, dst, TableValues(), '=');
}

int CKV_Base64Decoder::Decode(const wchar_t* src, int n, unsigned char* dst) const
{
    return DecodeWith(src, n, dst, HookValues{m_pDecoder}, m_PadChar);
}

int CKV_Base64Decoder::Decode(const CKV_WideStringC& src, CKV_ByteString& dst) const
{
    int size = Decode(src.GetPtr(), src.GetLength(), static_cast<unsigned char*>(nullptr));
    if (size <= 0)
        return size;
    char* buf = dst.GetBuffer(size);
    if (!buf)
        return 0; // out of memory, reported by the manager; dst is as it was
    Decode(src.GetPtr(), src.GetLength(), reinterpret_cast<unsigned char*>(buf));
    // The length is given explicitly because decoded data may contain zero bytes, which a search
    // for a terminator would take as the end.
    dst.ReleaseBuffer(size);
    return size;
}

int CKV_Base64Decoder::Decode(const CKV_ByteStringC& src, CKV_ByteString& dst) const
{
    // Converting first hands the hook whole characters instead of single UTF-8 bytes.
    CKV_WideString wide = CKV_WideString::FromUTF8(src.GetCStr(), src.GetLength());
    return Decode(CKV_WideStringC(wide), dst);
}
