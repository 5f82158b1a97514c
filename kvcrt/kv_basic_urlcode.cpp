/*
 * Turns text into percent-escaped bytes and back, in two pairs: one uses the local encoding, the
 * other UTF-8. Both encoders consult url_encodeTable, through IsMarked or directly, to see which
 * ASCII characters may stand as they are. Both decoders undo the escapes first and convert to wide
 * characters afterwards, because one character may be spread over several escapes.
 */
#include "kv_basic_urlcode.h"

#include "kv_basic_buffer.h"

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

bool IsMarked(KV_BYTE b)
{
    // The range test must come first, since the table has only 128 entries.
    return b >= 0x80 || url_encodeTable[b];
}

void AppendEscaped(CKV_BinaryBuf& out, KV_BYTE b)
{
    KV_BYTE triple[3] = {'%', KV_BYTE(kHexDigits[b >> 4]), KV_BYTE(kHexDigits[b & 15])};
    out.AppendBlock(triple, 3);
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
        wchar_t unit = wchar_t(c & 0xFFFF);
        CKV_ByteString local = CKV_ByteString::FromUnicode(&unit, 1);
        // One character may become several local bytes, and each gets its own escape.
        for (KV_STRSIZE k = 0; k < local.GetLength(); ++k)
            AppendEscaped(out, KV_BYTE(local[k]));
    }
    return ToString(out);
}

CKV_ByteString KV_EncodeURI(const CKV_WideString& text)
{
    CKV_ByteString utf8 = text.UTF8Encode();
    const KV_BYTE* src = utf8.GetPtr();
    KV_STRSIZE len = utf8.GetLength();
    // An escaped byte takes three characters instead of one: "a b" needs 3 + 2 = 5 for "a%20b".
    // The total is kept in 64 bits until it has passed the limit check.
    KV_INT64 size = len;
    for (KV_STRSIZE i = 0; i < len; ++i)
        size += IsMarked(src[i]) ? 2 : 0;
    CKV_ByteString out;
    if (size == 0 || size > KV_MAX_ALLOC_SIZE - 1)
        return out;
    char* dst = out.GetBuffer(KV_STRSIZE(size));
    if (!dst)
        return out;
    for (KV_STRSIZE i = 0; i < len; ++i) {
        KV_BYTE b = src[i];
        if (IsMarked(b)) {
            *dst++ = '%';
            *dst++ = kHexDigits[b >> 4];
            *dst++ = kHexDigits[b & 15];
        } else {
            *dst++ = char(b);
        }
    }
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
