#include "kv_basic_urlcode.h"

#include "kv_basic_buffer.h"
#include "kv_basic_memmgr.h"
#include "kv_basic_utf8.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

const KV_BYTE url_encodeTable[128] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x00 control characters
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x10
    1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x20 space " # %
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, // 0x30 < >
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, // 0x50 [ \ ] ^
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x60 `
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, // 0x70 { | } ~ DEL
};

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

bool KV_IsXDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Only ever called on hexadecimal digits here; for anything else it gives code - 55.
int KV_HexToI(unsigned char c)
{
    // Folding to upper case lets one subtraction serve both cases: 'a' becomes 'A', 65, and 65 -
    // 55 = 10.
    if (c >= 'a' && c <= 'z')
        c = static_cast<unsigned char>(c - 'a' + 'A');
    return c >= '0' && c <= '9' ? c - '0' : c - 55;
}

// "%" and the byte in two upper-case hexadecimal digits, at dst; returns what follows them.
inline char* Escape(KV_BYTE b, char* dst)
{
    dst[0] = '%';
    dst[1] = kHexDigits[b >> 4];
    dst[2] = kHexDigits[b & 15];
    return dst + 3;
}

void AppendEscaped(CKV_BinaryBuf& out, KV_BYTE b)
{
    char triple[3];
    Escape(b, triple);
    out.AppendBlock(triple, 3);
}

// Percent-encoding through UTF-8 straight from the characters, with no UTF-8 copy in between.

inline bool IsKept(wchar_t c)
{
    return KV_DWORD(c) < 0x80 && !url_encodeTable[c];
}

inline char* EncodeChar(wchar_t c, char* dst)
{
    if (IsKept(c)) {
        *dst = char(c);
        return dst + 1;
    }
    if (KV_DWORD(c) < 0x80)
        return Escape(KV_BYTE(c), dst);
    KV_BYTE bytes[6];
    const int n = KV_UTF8EncodeChar(c, bytes);
    for (int i = 0; i < n; ++i)
        dst = Escape(bytes[i], dst);
    return dst;
}

#if defined(__SSE2__)
// 16 characters narrowed to bytes: those above 0xFF become 0xFF and negative ones 0, both of
// which are escaped like the bytes they became, so the kept ones stay exactly the kept ones.
inline __m128i Narrow16(const wchar_t* p)
{
    const __m128i* v = reinterpret_cast<const __m128i*>(p);
    __m128i lo = _mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1));
    __m128i hi = _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3));
    return _mm_packus_epi16(lo, hi);
}

// 0xFF for each byte that is kept as it is: url_encodeTable written out as ranges, 0x21-0x7A
// without " # % < > [ \ ] ^ `. (The tests compare every code at every place of a block.)
inline __m128i KeptBytes(__m128i b)
{
    auto eq = [b](int c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(char(c))); };
    auto within = [b](int first, int last) { // signed: the bytes from 0x80 are below both
        return _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(char(first - 1))),
                             _mm_cmplt_epi8(b, _mm_set1_epi8(char(last + 1))));
    };
    __m128i marked = _mm_or_si128(_mm_or_si128(eq(0x22), eq(0x23)), _mm_or_si128(eq(0x25), eq(0x3C)));
    marked = _mm_or_si128(marked, _mm_or_si128(eq(0x3E), eq(0x60)));
    marked = _mm_or_si128(marked, within(0x5B, 0x5E));
    return _mm_andnot_si128(marked, within(0x21, 0x7A));
}
#endif

KV_INT64 KeptCount(const wchar_t* src, KV_STRSIZE len)
{
    KV_INT64 count = 0;
    KV_STRSIZE i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (len - i >= 16) {
        // Byte lanes count up to 255 blocks, then their sums are taken.
        __m128i lanes = zero;
        for (int blocks = 0; blocks < 255 && len - i >= 16; ++blocks, i += 16)
            lanes = _mm_sub_epi8(lanes, KeptBytes(Narrow16(src + i)));
        alignas(16) KV_INT64 sums[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), _mm_sad_epu8(lanes, zero));
        count += sums[0] + sums[1];
    }
#endif
    for (; i < len; ++i)
        count += IsKept(src[i]) ? 1 : 0;
    return count;
}

// Writes exactly [dst, dstEnd). Kept characters go 16 at a time as far as they run (all 16
// bytes stored, the ones after the run overwritten next), every other character on its own.
void EncodeURITo(const wchar_t* p, KV_STRSIZE len, char* dst, const char* dstEnd)
{
    const wchar_t* const end = p + len;
#if defined(__SSE2__)
    while (end - p >= 16 && dstEnd - dst >= 16) {
        const __m128i bytes = Narrow16(p);
        const unsigned kept = unsigned(_mm_movemask_epi8(KeptBytes(bytes)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
        const int run = kept == 0xFFFF ? 16 : __builtin_ctz(~kept);
        p += run;
        dst += run;
        if (run == 16)
            continue;
        // The characters up to the next kept one, whose run the next block copies.
        do
            dst = EncodeChar(*p++, dst);
        while (p < end && !IsKept(*p));
    }
#endif
    while (p < end)
        dst = EncodeChar(*p++, dst);
    (void)dstEnd;
}

CKV_ByteString ToString(const CKV_BinaryBuf& buf)
{
    return CKV_ByteString(buf.GetBuffer(), buf.GetSize());
}

// Collects the bytes with every well-formed "%XY" turned into its byte.
CKV_ByteString PercentDecode(const CKV_ByteString& bytes)
{
    KV_STRSIZE len = bytes.GetLength();
    CKV_ByteString out;
    if (len == 0)
        return out;
    // Decoding never lengthens the text, so the input length is enough room.
    char* dst = out.GetBuffer(len);
    if (!dst)
        return out;
    const KV_BYTE* src = bytes.GetPtr();
    KV_STRSIZE n = 0;
    for (KV_STRSIZE j = 0; j < len;) {
        // An escape needs two more bytes, so a trailing "%4" is copied literally, as is "%zz".
        // "%41" gives 4 * 16 + 1 = 65, 'A'. Decoded bytes are not examined again: "%2541" becomes
        // "%41".
        if (j < len - 2 && src[j] == '%' && KV_IsXDigit(src[j + 1]) && KV_IsXDigit(src[j + 2])) {
            dst[n++] = char(KV_HexToI(src[j + 1]) * 16 + KV_HexToI(src[j + 2]));
            j += 3;
        } else {
            dst[n++] = char(src[j++]);
        }
    }
    // The count is passed explicitly because "%00" may have put a 0 inside the text.
    out.ReleaseBuffer(n);
    return out;
}

} // namespace

CKV_ByteString KV_UrlEncode(const CKV_WideString& text)
{
    CKV_BinaryBuf out;
    out.EstimateSize(text.GetLength());
    for (KV_STRSIZE i = 0; i < text.GetLength(); ++i) {
        KV_DWORD c = KV_DWORD(text[i]);
        if (c <= 0x7F && !url_encodeTable[c]) {
            // Every locale we run in is ASCII-compatible: such a character is its own byte.
            out.AppendByte(KV_BYTE(c));
            continue;
        }
        // The whole character: wide strings hold code points, and one above U+FFFF cut to its
        // low 16 bits would name another character.
        wchar_t whole = text[i];
        CKV_ByteString local = CKV_ByteString::FromUnicode(&whole, 1);
        for (KV_STRSIZE k = 0; k < local.GetLength(); ++k)
            AppendEscaped(out, KV_BYTE(local[k]));
    }
    return ToString(out);
}

CKV_ByteString KV_EncodeURI(const CKV_WideString& text)
{
    const wchar_t* src = text.GetCStr();
    const KV_STRSIZE len = text.GetLength();
    CKV_ByteString out;
    // Every UTF-8 byte of a character takes three bytes but the kept ones, which take one.
    const KV_INT64 utf8 = len > 0 ? KV_UTF8EncodedLength(src, len) : 0;
    if (utf8 >= KV_MAX_ALLOC_SIZE) {
        KVMEM_ReportOOM(KVMEM_GetDefaultMgr()); // the UTF-8 form alone cannot be held
        return out;
    }
    const KV_INT64 size = 3 * utf8 - 2 * KeptCount(src, len);
    if (size == 0 || size > KV_MAX_ALLOC_SIZE - 1)
        return out;
    char* dst = out.GetBuffer(KV_STRSIZE(size));
    if (!dst)
        return out;
    EncodeURITo(src, len, dst, dst + size);
    out.ReleaseBuffer(KV_STRSIZE(size));
    return out;
}

CKV_WideString KV_UrlDecode(const CKV_ByteString& bytes)
{
    CKV_ByteString decoded = PercentDecode(bytes);
    // The local reading stops at the first NUL byte.
    return CKV_WideString::FromLocal(decoded.GetCStr(), KV_STRSIZE(strlen(decoded.GetCStr())));
}

CKV_WideString KV_DecodeURI(const CKV_ByteString& bytes)
{
    CKV_ByteString decoded = PercentDecode(bytes);
    // Passes the full length, so unlike KV_UrlDecode it does not cut the bytes at a decoded NUL.
    return CKV_WideString::FromUTF8(decoded.GetCStr(), decoded.GetLength());
}
