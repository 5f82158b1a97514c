#include "kv_basic_bstring.h"

#include "kv_basic_buffer.h"
#include "kv_basic_charmap.h"
#include "kv_basic_format.h"
#include "kv_basic_strcore.h"
#include "kv_basic_utf8.h"
#include "kv_basic_wstring.h"
#include "kvcrt_sys.h"

#include <cmath>
#include <cstdio>

namespace {

using Ops = kvstring::Ops<CKV_ByteString>;

bool InSet(const CKV_ByteStringC& targets, char ch)
{
    for (KV_STRSIZE i = 0; i < targets.GetLength(); ++i) {
        if (targets.GetCStr()[i] == ch)
            return true;
    }
    return false;
}

// Changes only A to Z and ignores the locale, so bytes of 0x80 and above must match exactly in
// EqualNoCase.
char FoldAscii(char ch)
{
    return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch;
}

// Packs up to four bytes from start, first byte highest, and fills missing ones with zeros: "AB"
// gives 0x41420000, and from start 1 gives 0x42000000. A start outside the text gives 0.
KV_DWORD PackID(const KV_BYTE* p, KV_STRSIZE length, KV_STRSIZE start)
{
    if (length == 0 || start < 0 || start >= length)
        return 0;
    KV_DWORD id = 0;
    KV_STRSIZE n = KV_MIN(length - start, 4);
    for (KV_STRSIZE i = 0; i < n; ++i)
        id = (id << 8) | p[start + i];
    // n is 1 to 4 here, so the shift is at most 24 bits.
    return id << (8 * (4 - n));
}

// Byte patterns are searched over the whole range, embedded 0 bytes included.
const char* FindBytes(const char* from, const char* end, const char* pat, KV_STRSIZE patLen)
{
    // The test on the remaining length keeps memcmp inside the range. An empty pattern would match
    // at once, so Find and Replace reject it before calling.
    for (; end - from >= patLen; ++from) {
        if (memcmp(from, pat, size_t(patLen)) == 0)
            return from;
    }
    return nullptr;
}

} // namespace

KV_DWORD CKV_ByteStringC::GetID(KV_STRSIZE start) const
{
    return PackID(m_Ptr, m_Length, start);
}

// Releases the old buffer first, so a negative length or a failed allocation leaves the object
// empty. The extra byte is room for a terminator, which is not written here.
char* CKV_ByteStringL::AllocBuffer(KV_STRSIZE length, IKV_Allocator* pAllocator)
{
    Empty(pAllocator);
    if (length < 0)
        return nullptr;
    m_Ptr = static_cast<char*>(KV_AllocatorAlloc(pAllocator, size_t(length) + 1));
    if (m_Ptr)
        m_Length = length;
    return m_Ptr;
}

// src must not view this object's own buffer, because that buffer is freed before the copy. An
// empty source and a failed allocation both return 0 and leave the object empty.
KV_STRSIZE CKV_ByteStringL::Set(const CKV_ByteStringC& src, IKV_Allocator* pAllocator)
{
    Empty(pAllocator);
    if (!src.GetPtr() || src.GetLength() < 1)
        return 0;
    if (!AllocBuffer(src.GetLength(), pAllocator))
        return 0;
    memcpy(m_Ptr, src.GetPtr(), size_t(src.GetLength()));
    m_Ptr[m_Length] = 0;
    return m_Length;
}

CKV_ByteString::CKV_ByteString(const KV_BYTE* lpsz, KV_STRSIZE len)
{
    m_pData = Ops::NewCopy(reinterpret_cast<const char*>(lpsz), len);
}

const CKV_ByteString& CKV_ByteString::operator=(const CKV_BinaryBuf& buf)
{
    Load(buf.GetBuffer(), buf.GetSize());
    return *this;
}

// pBuf must not point into this string's own characters, since the old contents are let go before
// the copy is made.
void CKV_ByteString::Load(const KV_BYTE* pBuf, KV_STRSIZE len)
{
    Empty();
    m_pData = Ops::NewCopy(reinterpret_cast<const char*>(pBuf), len);
}

bool CKV_ByteString::EqualNoCase(const CKV_ByteStringC& str) const
{
    // Without a record there are no characters to compare, so only an empty str is equal.
    if (!m_pData)
        return str.IsEmpty();
    KV_STRSIZE len = str.GetLength();
    if (m_pData->m_nDataLength != len)
        return false;
    const char* a = m_pData->m_String;
    const char* b = str.GetCStr();
    for (KV_STRSIZE i = 0; i < len; ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    }
    return true;
}

int CKV_ByteString::Compare(const CKV_ByteStringC& str) const
{
    return kvstring::CompareUnits(GetPtr(), GetLength(), str.GetPtr(), str.GetLength());
}

KV_STRSIZE CKV_ByteString::ReverseFind(char ch) const
{
    // An empty string starts at -1, so the loop does not run and m_pData, which may be null, is
    // not read.
    for (KV_STRSIZE i = GetLength() - 1; i >= 0; --i) {
        if (m_pData->m_String[i] == ch)
            return i;
    }
    return -1;
}

// What the bytes do their own way (kv_basic_strcore.h).

template <>
KV_STRSIZE kvstring::Specific<CKV_ByteString>::Find(const CKV_ByteString& s, const CKV_ByteStringC& sub,
                                                    KV_STRSIZE start)
{
    KV_STRSIZE length = s.GetLength();
    if (!s.m_pData || start < 0 || start > length || sub.IsEmpty())
        return -1;
    const char* text = s.GetCStr();
    const char* found = FindBytes(text + start, text + length, sub.GetCStr(), sub.GetLength());
    return found ? KV_STRSIZE(found - text) : -1;
}

template <>
KV_STRSIZE kvstring::Specific<CKV_ByteString>::Replace(CKV_ByteString& s, const CKV_ByteStringC& oldStr,
                                                       const CKV_ByteStringC& newStr)
{
    if (!s.m_pData || oldStr.IsEmpty())
        return 0;
    return Ops<CKV_ByteString>::Replace(s, oldStr.GetCStr(), oldStr.GetLength(), newStr.GetCStr(),
                                        newStr.GetLength(), FindBytes);
}

template <>
void kvstring::Specific<CKV_ByteString>::TrimRight(CKV_ByteString& s, const CKV_ByteStringC& targets)
{
    if (!targets.IsEmpty())
        Ops<CKV_ByteString>::TrimRight(s, [&targets](char ch) { return InSet(targets, ch); });
}

template <>
void kvstring::Specific<CKV_ByteString>::TrimLeft(CKV_ByteString& s, const CKV_ByteStringC& targets)
{
    if (!targets.IsEmpty())
        Ops<CKV_ByteString>::TrimLeft(s, [&targets](char ch) { return InSet(targets, ch); });
}

void CKV_ByteString::Format(const char* lpszFormat, ...)
{
    va_list argList;
    va_start(argList, lpszFormat);
    FormatV(lpszFormat, argList);
    va_end(argList);
}

template <>
bool kvstring::Specific<CKV_ByteString>::Print(CKV_ByteString& result, const char* format,
                                               KV_STRSIZE estimate, va_list args)
{
    // Numbers get the "C" decimal point on this thread only: switching the whole process
    // would disturb every other thread that formats or parses at the same time.
    kvformat::CNumericCLocale numericC;
    KV_STRSIZE bufLength = estimate + 32;
    char* buf = result.GetBuffer(bufLength);
    if (!buf)
        return false;
    memset(buf, 0, size_t(bufLength) + 1);
    va_list formatArgs;
    va_copy(formatArgs, args);
    int written = vsnprintf(buf, size_t(bufLength - 1), format, formatArgs);
    va_end(formatArgs);
    // The estimate can fall short (e.g. "%.200f" of a huge value); format again into a
    // buffer of the size the platform asked for rather than cutting the text.
    if (written >= bufLength - 1 && written < KV_MAX_ALLOC_SIZE) {
        buf = result.GetBuffer(written + 1);
        if (!buf)
            return false;
        va_copy(formatArgs, args);
        vsnprintf(buf, size_t(written) + 1, format, formatArgs);
        va_end(formatArgs);
    }
    return true;
}

CKV_ByteString CKV_ByteString::FromUnicode(const wchar_t* ptr, KV_STRSIZE len)
{
    // A negative length means terminated text to be measured; a null pointer then counts as empty.
    if (len < 0)
        len = ptr ? KV_STRSIZE(wcslen(ptr)) : 0;
    CKV_WideString wide(ptr, len);
    CKV_ByteString result;
    result.ConvertFrom(wide, nullptr);
    return result;
}

CKV_ByteString CKV_ByteString::FromUnicode(const CKV_WideString& str)
{
    CKV_ByteString result;
    result.ConvertFrom(str, nullptr);
    return result;
}

void CKV_ByteString::ConvertFrom(const CKV_WideString& str, CKV_CharMap* pCharMap)
{
    pCharMap = kvstring::MapOrDefault(pCharMap);
    *this = pCharMap->m_GetByteString(pCharMap, str);
}

CKV_WideString CKV_ByteString::UTF8Decode() const
{
    return KV_UTF8Decode(GetPtr(), GetLength());
}

KV_DWORD CKV_ByteString::GetID(KV_STRSIZE start) const
{
    return PackID(GetPtr(), GetLength(), start);
}

CKV_ByteString CKV_ByteString::LoadFromFile(const CKV_ByteStringC& fileName)
{
    // fopen needs a terminated name, which a view does not promise, so the name is copied first. A
    // missing, unreadable or empty file gives an empty string, and callers cannot tell these
    // apart.
    CKV_ByteString path(fileName);
    if (path.IsEmpty())
        return CKV_ByteString();
    // Binary mode avoids newline translation, so the size from ftell matches the bytes fread
    // delivers.
    FILE* file = fopen(path.GetCStr(), "rb");
    if (!file)
        return CKV_ByteString();
    CKV_ByteString result;
    if (fseek(file, 0, SEEK_END) == 0) {
        long size = ftell(file);
        // Files beyond the 32-bit length limit cannot be held and load as empty.
        if (size > 0 && size <= KV_MAX_ALLOC_SIZE && fseek(file, 0, SEEK_SET) == 0) {
            char* buf = result.GetBuffer(KV_STRSIZE(size));
            if (buf) {
                size_t got = fread(buf, 1, size_t(size), file);
                // A file that shrank while being read keeps only what was read.
                result.ReleaseBuffer(KV_STRSIZE(got));
            }
        }
    }
    fclose(file);
    return result;
}

// Flag 1 treats i as signed, 2 selects hexadecimal and 4 upper-case digits: -255 gives "-255" with
// 1 and "FFFFFF01" with 6. At most 11 characters are written, as for "-2147483648", without a
// terminator; buf must have that room.
KV_STRSIZE KV_FormatIntegerTo(char* buf, int i, KV_DWORD flags)
{
    if (i == 0) {
        buf[0] = '0';
        return 1;
    }
    const char* digits = (flags & 4) ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned base = (flags & 2) ? 16 : 10;
    bool negative = (flags & 1) && i < 0;
    // Negating as unsigned also works for the smallest int, whose magnitude 2147483648 does not
    // fit in an int.
    unsigned value = negative ? 0u - unsigned(i) : unsigned(i);
    char tmp[16];
    int n = 0;
    while (value) {
        // Digits come out lowest first, so they are collected in tmp and copied back in reverse.
        tmp[n++] = digits[value % base];
        value /= base;
    }
    KV_STRSIZE len = 0;
    if (negative)
        buf[len++] = '-';
    while (n)
        buf[len++] = tmp[--n];
    return len;
}

CKV_ByteString CKV_ByteString::FormatInteger(int i, KV_DWORD flags)
{
    char buf[16];
    KV_STRSIZE len = KV_FormatIntegerTo(buf, i, flags);
    return CKV_ByteString(buf, len);
}

// The second argument is ignored; KV_ftoa alone decides the number of digits.
CKV_ByteString CKV_ByteString::FormatFloat(float f, int)
{
    char buf[32];
    KV_STRSIZE len = KV_ftoa(f, buf);
    return CKV_ByteString(buf, len);
}

namespace {

// Nearest integer, halves away from zero; anything beyond the int range (or NaN) becomes
// 2^31 - 1, as a negative overflow result would.
int RoundToInt(float v)
{
    float r = roundf(v);
    // The negated comparisons also catch NaN, for which every ordering test is false. Both bounds
    // are exact floats, so the cast below sees only values an int can hold.
    if (!(r < 2147483648.0f) || !(r > -2147483648.0f))
        return 0x7FFFFFFF;
    int result = int(r);
    // A negative result is replaced too; KV_ftoa, the one caller, passes magnitudes and adds the
    // sign itself.
    return result < 0 ? 0x7FFFFFFF : result;
}

} // namespace

// Writes f as plain decimal text by scaling it to an integer, with at most six decimals and no
// trailing zeros. Returns the length and adds no terminator. Magnitudes of 2^31 and above, and
// NaN, yield the digits 2147483647.
KV_STRSIZE KV_ftoa(float f, char* buf)
{
    buf[0] = '0';
    if (f == 0.0f)
        return 1;
    bool negative = f < 0;
    float magnitude = negative ? -f : f;
    int scaled = RoundToInt(magnitude);
    int scale = 1;
    int multiplications = 0;
    // Multiplies by ten until the number has six digits or six decimals are reached: 1.5 becomes
    // 150000 at scale 100000. Each round starts from magnitude again, so rounding errors do not
    // build up.
    while (scaled <= 99999 && multiplications < 6) {
        scale *= 10;
        ++multiplications;
        scaled = RoundToInt(float(scale) * magnitude);
    }
    // Magnitudes that round to nothing even at six decimals, such as 0.0000001, use the "0"
    // already in buf, and no minus sign is written.
    if (scaled == 0)
        return 1;
    KV_STRSIZE len = 0;
    if (negative)
        buf[len++] = '-';
    len += KV_FormatIntegerTo(buf + len, scaled / scale, 0);
    int fraction = scaled % scale;
    if (fraction == 0)
        return len;
    buf[len++] = '.';
    // fraction is below scale, so it reaches 0 no later than scale reaches 1. For 1.05 it is 5000
    // of 100000: the first step writes 0, the second 5, and the loop ends.
    while (fraction) {
        scale /= 10;
        buf[len++] = char('0' + fraction / scale);
        fraction %= scale;
    }
    return len;
}

CKV_ByteString operator+(const CKV_ByteStringC& str1, const CKV_ByteString& str2)
{
    return CKV_ByteString(str1, CKV_ByteStringC(str2));
}

// Replaces the contents, keeping only the first m_Limit bytes of a longer str.
void CKV_StringBufBase::Copy(const CKV_ByteStringC& str)
{
    m_Size = KV_MIN(m_Limit, str.GetLength());
    if (m_Size)
        memcpy(GetPtr(), str.GetPtr(), size_t(m_Size));
}

void CKV_StringBufBase::Append(const CKV_ByteStringC& str)
{
    // Clips to the room left: with limit 8 and size 6, appending "1234" stores "12". A full buffer
    // or an empty str gives n <= 0 and changes nothing.
    KV_STRSIZE n = KV_MIN(m_Limit - m_Size, str.GetLength());
    if (n <= 0)
        return;
    memcpy(GetPtr() + m_Size, str.GetPtr(), size_t(n));
    m_Size += n;
}

void CKV_StringBufBase::Append(int i, KV_DWORD flags)
{
    char buf[16];
    KV_STRSIZE len = KV_FormatIntegerTo(buf, i, flags);
    // The digits pass through the clipping Append, so a number that does not fit loses its last
    // digits.
    Append(CKV_ByteStringC(buf, len));
}

// The shared members, compiled here once for every user of the header (after the byte
// string's own specializations above).
template class CKV_StringBase<CKV_ByteString, CKV_ByteStringC, char, const CKV_ByteStringC&>;
