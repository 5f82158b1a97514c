#include "kv_xml_encoding.h"

#include "kv_basic_utf8.h"
#include "kv_codepage.h"

#include <cstring>

namespace {

// A declaration is looked for in this many bytes at most; no real one comes near.
const size_t kDeclarationLimit = 4096;

// Converted in pieces: KV_DecodeString counts in 32-bit integers.
const KV_INT32 kPieceBytes = 4096;
const KV_INT32 kPieceChars = 4096;

// Whether p[0, n) starts with the len bytes of s; `partial` when p is a proper start of s.
bool StartsWith(const KV_BYTE* p, size_t n, const char* s, size_t len, bool& partial)
{
    partial = n < len && memcmp(p, s, n) == 0;
    return n >= len && memcmp(p, s, len) == 0;
}

// By a byte order mark, or by "<?" in UTF-16; 0 when neither.
KV_INT32 ByMark(const KV_BYTE* p, size_t n, bool bComplete)
{
    static const struct
    {
        const char* bytes;
        size_t len;
        KV_INT32 encoding;
    } kMarks[] = {
        {"\xEF\xBB\xBF", 3, KVXML_ENCODING_UTF8}, {"\xFF\xFE", 2, KV_CODEPAGE_UTF16LE},
        {"\xFE\xFF", 2, KV_CODEPAGE_UTF16BE},     {"<\0?\0", 4, KV_CODEPAGE_UTF16LE},
        {"\0<\0?", 4, KV_CODEPAGE_UTF16BE},
    };
    bool undecided = false;
    for (const auto& mark : kMarks) {
        bool partial;
        if (StartsWith(p, n, mark.bytes, mark.len, partial))
            return mark.encoding;
        undecided = undecided || (partial && !bComplete);
    }
    return undecided ? KVXML_ENCODING_UNDECIDED : 0;
}

bool IsSpace(KV_BYTE b)
{
    return b == ' ' || b == '\t' || b == '\r' || b == '\n';
}

// The value of the encoding pseudo-attribute in the declaration's bytes [from, end); false
// when there is none.
bool FindEncodingName(const KV_BYTE* p, size_t from, size_t end, size_t& nameStart, size_t& nameLen)
{
    static const char kName[] = "encoding";
    const size_t len = sizeof(kName) - 1;
    for (size_t i = from; i + len <= end; i++) {
        if (!IsSpace(p[i - 1]) || memcmp(p + i, kName, len) != 0)
            continue;
        size_t j = i + len;
        while (j < end && IsSpace(p[j]))
            j++;
        if (j >= end || p[j++] != '=')
            return false;
        while (j < end && IsSpace(p[j]))
            j++;
        if (j >= end || (p[j] != '"' && p[j] != '\''))
            return false;
        const KV_BYTE quote = p[j++];
        const void* close = memchr(p + j, quote, end - j);
        if (!close)
            return false;
        nameStart = j;
        nameLen = (size_t)((const KV_BYTE*)close - (p + j));
        return true;
    }
    return false;
}

KV_INT32 ByName(const char* name, size_t len)
{
    if (len == 0 || len > 64)
        return KVXML_ENCODING_UNSUPPORTED;
    KV_WORD codepage = KV_GetCodePageFromStringA(name, (KV_INT32)len);
    switch (codepage) {
    case KVXML_ENCODING_UTF8:
    case KVXML_ENCODING_ASCII:
    case KVXML_ENCODING_LATIN1:
        return codepage;
    case KV_CODEPAGE_UTF16LE:
    case KV_CODEPAGE_UTF16BE:
        // Declared in bytes that are not UTF-16.
        return KVXML_ENCODING_UNSUPPORTED;
    default:
        return KV_GetCodePage(codepage) ? codepage : KVXML_ENCODING_UNSUPPORTED;
    }
}

// By the XML declaration of a document in a byte encoding; UTF-8 without one.
KV_INT32 ByDeclaration(const KV_BYTE* p, size_t n, bool bComplete)
{
    bool partial;
    if (!StartsWith(p, n, "<?xml", 5, partial))
        return partial && !bComplete ? KVXML_ENCODING_UNDECIDED : KVXML_ENCODING_UTF8;
    if (n == 5)
        return bComplete ? KVXML_ENCODING_UTF8 : KVXML_ENCODING_UNDECIDED;
    if (!IsSpace(p[5]))
        return KVXML_ENCODING_UTF8; // a processing instruction such as <?xml-stylesheet
    const size_t limit = n < kDeclarationLimit ? n : kDeclarationLimit;
    size_t end = 6;
    while (end + 1 < limit && !(p[end] == '?' && p[end + 1] == '>'))
        end++;
    if (end + 1 >= limit)
        return n < kDeclarationLimit && !bComplete ? KVXML_ENCODING_UNDECIDED : KVXML_ENCODING_UTF8;
    size_t nameStart, nameLen;
    if (!FindEncodingName(p, 6, end, nameStart, nameLen))
        return KVXML_ENCODING_UTF8;
    return ByName((const char*)p + nameStart, nameLen);
}

// Appends the characters' UTF-8 form; false without memory.
bool AppendUTF8(const wchar_t* chars, size_t count, CXML_ScratchBuf<KV_BYTE>& out)
{
    if (!out.Grow(count * 6))
        return false;
    KV_BYTE* o = out.m_pData + out.m_nSize;
    for (size_t i = 0; i < count; i++) {
        if (chars[i] >= 0 && chars[i] < 0x80)
            *o++ = (KV_BYTE)chars[i];
        else
            o += KV_UTF8EncodeChar(chars[i], o);
    }
    out.m_nSize = (size_t)(o - out.m_pData);
    return true;
}

// A byte encoding of one byte per character: Latin-1 maps every byte to its own code, US-ASCII
// the bytes from 0x80 to U+FFFD.
bool ConvertBytes(bool bLatin1, const KV_BYTE* p, size_t n, CXML_ScratchBuf<KV_BYTE>& out)
{
    if (!out.Grow(n * 3))
        return false;
    KV_BYTE* o = out.m_pData + out.m_nSize;
    for (size_t i = 0; i < n; i++) {
        KV_BYTE b = p[i];
        if (b < 0x80)
            *o++ = b;
        else
            o += KV_UTF8EncodeChar(bLatin1 ? (wchar_t)b : (wchar_t)0xFFFD, o);
    }
    out.m_nSize = (size_t)(o - out.m_pData);
    return true;
}

// Decodes pieces of the document through the code page, handing each piece's characters to
// sink, until sink says stop (false) or the input ends; returns the bytes consumed, or
// (size_t)-1 when the code page is refused.
template <class Sink> size_t DecodePieces(KV_INT32 encoding, const KV_BYTE* p, size_t n, Sink& sink)
{
    wchar_t chars[kPieceChars];
    size_t pos = 0;
    while (pos < n) {
        KV_INT32 in = (KV_INT32)(n - pos < (size_t)kPieceBytes ? n - pos : (size_t)kPieceBytes);
        KV_INT32 count = kPieceChars;
        if (!sink.Room(count))
            break;
        if (KV_DecodeString((KV_DWORD)encoding, (const char*)p + pos, &in, chars, &count, false) < 0)
            return (size_t)-1;
        // Nothing taken: an incomplete character at the end of the document.
        if (in == 0)
            break;
        pos += (size_t)in;
        if (!sink.Take(chars, (size_t)count))
            break;
    }
    return pos;
}

struct ToUTF8
{
    CXML_ScratchBuf<KV_BYTE>& out;
    bool ok = true;
    bool Room(KV_INT32&) const { return true; }
    bool Take(const wchar_t* chars, size_t count)
    {
        ok = AppendUTF8(chars, count, out);
        return ok;
    }
};

struct CountChars
{
    size_t left;
    // Asks for no more characters than are still wanted, so the bytes consumed are theirs.
    bool Room(KV_INT32& count) const
    {
        if (left < (size_t)count)
            count = (KV_INT32)left;
        return left > 0;
    }
    bool Take(const wchar_t*, size_t count)
    {
        left -= count;
        return true;
    }
};

} // namespace

KV_INT32 KVXML_DetectEncoding(const KV_BYTE* p, size_t n, bool bComplete)
{
    KV_INT32 encoding = ByMark(p, n, bComplete);
    return encoding ? encoding : ByDeclaration(p, n, bComplete);
}

bool KVXML_ConvertToUTF8(KV_INT32 encoding, const KV_BYTE* p, size_t n, CXML_ScratchBuf<KV_BYTE>& out)
{
    if (n >= 0x80000000u)
        return false;
    if (encoding == KVXML_ENCODING_ASCII || encoding == KVXML_ENCODING_LATIN1)
        return ConvertBytes(encoding == KVXML_ENCODING_LATIN1, p, n, out);
    ToUTF8 sink{out};
    return DecodePieces(encoding, p, n, sink) != (size_t)-1 && sink.ok;
}

size_t KVXML_SourceBytes(KV_INT32 encoding, const KV_BYTE* p, size_t n, size_t chars)
{
    if (encoding == KVXML_ENCODING_ASCII || encoding == KVXML_ENCODING_LATIN1)
        return chars < n ? chars : n;
    CountChars sink{chars};
    size_t bytes = DecodePieces(encoding, p, n, sink);
    return bytes == (size_t)-1 ? n : bytes;
}
