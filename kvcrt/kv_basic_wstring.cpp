/*
 * Implements the parts of the wide string classes that need wide-character library calls:
 * searching, trimming, comparing, formatting, number parsing and conversion to and from local,
 * UTF-8 and UTF-16LE bytes. CKV_WideStringL works on a plain pointer and length with an allocator
 * passed in, while CKV_WideString holds a record reached through m_pData, which may be null. Code
 * common to the string classes comes from kvstring::Ops, and the kvstring::Specific
 * specializations plug the wide versions of Find, Replace, trimming and Print into it. They must
 * stand before the explicit instantiation that closes the code, since a specialization has to be
 * declared before its first use.
 */
#include "kv_basic_wstring.h"

#include "kv_basic_charmap.h"
#include "kv_basic_format.h"
#include "kv_basic_number.h"
#include "kv_basic_strcore.h"
#include "kv_basic_utf8.h"
#include "kvcrt_sys.h"

namespace {

using Ops = kvstring::Ops<CKV_WideString>;

// Membership as wcschr sees it: the terminator always matches, so U+0000 counts as a target.
bool InTargets(const wchar_t* targets, wchar_t ch)
{
    return wcschr(targets, ch) != nullptr;
}

// "-" and digits up to the first other character, wrapping; the texts here are terminated.
int ParseInteger(const wchar_t* p, KV_STRSIZE len)
{
    // The length only screens out empty text; the parse itself runs to the terminator, not to len.
    return p && len > 0 ? KVSYS_wtoi(p) : 0;
}

// wcsstr stops at an embedded 0: occurrences after it are not found.
const wchar_t* FindWide(const wchar_t* from, const wchar_t* end, const wchar_t* pat, KV_STRSIZE)
{
    const wchar_t* found = wcsstr(from, pat);
    // wcsstr knows nothing of end and may look beyond it, so a match that starts at or after end
    // counts as none.
    return found && found < end ? found : nullptr;
}

// s against terminated text through compare; null text is empty, and a string without a
// record is below any non-empty text (-1).
int CompareText(const CKV_WideString& s, const wchar_t* text, int (*compare)(const wchar_t*, const wchar_t*))
{
    if (!text)
        text = L"";
    if (!s.GetData())
        return *text ? -1 : 0;
    return compare(s.GetCStr(), text);
}

} // namespace

void CKV_WideStringL::Set(const CKV_WideStringC& src, IKV_Allocator* pAllocator)
{
    // Emptied first, so each early return below leaves an empty string.
    Empty(pAllocator);
    if (!src.GetPtr() || src.GetLength() < 1)
        return;
    if (!CheckSizeAndUnit(size_t(src.GetLength()) + 1, sizeof(wchar_t), 0))
        return;
    m_Ptr =
        static_cast<wchar_t*>(KV_AllocatorAlloc(pAllocator, (size_t(src.GetLength()) + 1) * sizeof(wchar_t)));
    if (!m_Ptr)
        return;
    wmemcpy(m_Ptr, src.GetPtr(), size_t(src.GetLength()));
    // The length is set only once the characters are in place, so a failed allocation never leaves
    // a length without a buffer.
    m_Length = src.GetLength();
    m_Ptr[m_Length] = 0;
}

int CKV_WideStringL::GetInteger() const
{
    return ParseInteger(m_Ptr, m_Length);
}

float CKV_WideStringL::GetFloat() const
{
    return KV_wtof(m_Ptr, m_Length);
}

void CKV_WideStringL::TrimRight(const wchar_t* lpszTargets)
{
    // An empty target list has to leave here: InTargets would still match U+0000 and trim trailing
    // ones.
    if (!lpszTargets || !*lpszTargets || !m_Ptr || m_Length <= 0)
        return;
    KV_STRSIZE pos = m_Length;
    while (pos > 0 && InTargets(lpszTargets, m_Ptr[pos - 1]))
        --pos;
    // Shortened in place without reallocating: "ab  " trimmed of spaces goes from length 4 to 2,
    // with the terminator written at index 2.
    m_Length = pos;
    m_Ptr[pos] = 0;
}

void CKV_WideString::InitStr(const wchar_t* ptr, KV_STRSIZE len)
{
    // The copy is made before the old record is released, so ptr may point into this string's own
    // text.
    KV_WideStringData* pData = Ops::NewCopy(ptr, Ops::TextLength(ptr, len));
    Ops::Release(m_pData);
    m_pData = pData;
}

CKV_WideString CKV_WideString::FromLocal(const char* str, KV_STRSIZE len)
{
    CKV_WideString result;
    result.ConvertFrom(CKV_ByteString(str, len), nullptr);
    return result;
}

CKV_WideString CKV_WideString::FromUTF8(const char* str, KV_STRSIZE len)
{
    if (!str || len == 0)
        return CKV_WideString();
    if (len < 0)
        len = KV_STRSIZE(strlen(str));
    return KV_UTF8Decode(reinterpret_cast<const KV_BYTE*>(str), len);
}

KV_STRSIZE CKV_WideString::WStringLength(const unsigned short* str)
{
    if (!str)
        return 0;
    KV_STRSIZE len = 0;
    while (str[len])
        ++len;
    return len;
}

CKV_WideString CKV_WideString::FromUTF16LE(const unsigned short* str, KV_STRSIZE len)
{
    if (!str || len == 0)
        return CKV_WideString();
    if (len < 0)
        len = WStringLength(str);
    CKV_WideString result;
    wchar_t* buf = result.GetBuffer(len);
    if (!buf)
        return CKV_WideString();
    // One character per 16-bit unit, so len characters of room are enough; surrogate pairs stay
    // two characters.
    for (KV_STRSIZE i = 0; i < len; ++i)
        buf[i] = wchar_t(str[i]);
    result.ReleaseBuffer(len);
    return result;
}

int CKV_WideString::Compare(const wchar_t* lpsz) const
{
    // wcscmp ends at the first U+0000, so characters after an embedded one do not affect the
    // result.
    return CompareText(*this, lpsz, wcscmp);
}

int CKV_WideString::Compare(const CKV_WideString& str) const
{
    return Ops::Compare(*this, str);
}

int CKV_WideString::CompareNoCase(const wchar_t* lpsz) const
{
    return CompareText(*this, lpsz, KVSYS_wcsicmp);
}

// What the wide strings do their own way (kv_basic_strcore.h).

template <>
KV_STRSIZE kvstring::Specific<CKV_WideString>::Find(const CKV_WideString& s, const wchar_t* lpszSub,
                                                    KV_STRSIZE start)
{
    KV_STRSIZE length = s.GetLength();
    // start may equal the length: an empty pattern in "abc" from 3 is found at 3. In an empty
    // string even an empty pattern gives -1.
    if (length <= 0 || start < 0 || start > length)
        return -1;
    if (!lpszSub)
        lpszSub = L"";
    const wchar_t* found = wcsstr(s.m_pData->m_String + start, lpszSub);
    return found ? KV_STRSIZE(found - s.m_pData->m_String) : -1;
}

template <>
KV_STRSIZE kvstring::Specific<CKV_WideString>::Replace(CKV_WideString& s, const wchar_t* lpszOld,
                                                       const wchar_t* lpszNew)
{
    // An empty pattern would match at every position, so it replaces nothing.
    if (!s.m_pData || !lpszOld || !*lpszOld)
        return 0;
    // Null replacement text deletes the occurrences.
    if (!lpszNew)
        lpszNew = L"";
    return Ops<CKV_WideString>::Replace(s, lpszOld, KV_STRSIZE(wcslen(lpszOld)), lpszNew,
                                        KV_STRSIZE(wcslen(lpszNew)), FindWide);
}

template <> void kvstring::Specific<CKV_WideString>::TrimRight(CKV_WideString& s, const wchar_t* lpszTargets)
{
    // Unlike TrimLeft, this also removes trailing U+0000 characters, because InTargets matches
    // them.
    if (lpszTargets && *lpszTargets)
        Ops<CKV_WideString>::TrimRight(s, [lpszTargets](wchar_t ch) { return InTargets(lpszTargets, ch); });
}

template <> void kvstring::Specific<CKV_WideString>::TrimLeft(CKV_WideString& s, const wchar_t* lpszTargets)
{
    // Leading trimming stops at a U+0000 character, which would otherwise always match.
    if (lpszTargets && *lpszTargets)
        Ops<CKV_WideString>::TrimLeft(s,
                                      [lpszTargets](wchar_t ch) { return ch && InTargets(lpszTargets, ch); });
}

void CKV_WideString::Format(const wchar_t* lpszFormat, ...)
{
    va_list argList;
    va_start(argList, lpszFormat);
    FormatV(lpszFormat, argList);
    va_end(argList);
}

template <>
bool kvstring::Specific<CKV_WideString>::Print(CKV_WideString& result, const wchar_t* format,
                                               KV_STRSIZE estimate, va_list args)
{
    KV_STRSIZE bufLength = estimate;
    // vswprintf reports -1 for output that does not fit without saying how much would;
    // an estimate that fell short gets a few doublings before the text is given up on.
    for (int attempt = 0; attempt < 5; ++attempt) {
        wchar_t* buf = result.GetBuffer(KV_MAX(bufLength, 1));
        if (!buf)
            return false;
        // The record may be larger than asked for; all of it is offered to vswprintf, plus the
        // place of the terminator.
        KV_STRSIZE capacity = result.GetData()->m_nAllocLength;
        wmemset(buf, 0, size_t(capacity) + 1);
        va_list formatArgs;
        // vswprintf uses up the list it is given, so each attempt needs its own copy of args.
        va_copy(formatArgs, args);
        int written = vswprintf(buf, size_t(capacity) + 1, format, formatArgs);
        va_end(formatArgs);
        if (written >= 0)
            break;
        // If this was the last attempt, the result is empty text rather than a cut one, and the
        // function still returns true; false means only that no buffer was had.
        buf[0] = 0;
        if (bufLength > KV_MAX_ALLOC_SIZE / 8)
            break;
        // An estimate of 10 is tried as 10, 128, 256, 512 and 1024 characters.
        bufLength = KV_MAX(bufLength, 64) * 2;
    }
    return true;
}

CKV_ByteString CKV_WideString::UTF8Encode() const
{
    return KV_UTF8Encode(GetCStr(), GetLength());
}

CKV_ByteString CKV_WideString::UTF16LE_Encode(int terminate) const
{
    KV_STRSIZE length = GetLength();
    // The explicit 2 is needed, since measuring the literal would stop at its first zero byte.
    if (length == 0)
        return terminate ? CKV_ByteString("\0\0", 2) : CKV_ByteString();
    // Computed in 64 bits so that doubling cannot overflow; the terminator's two bytes are counted
    // whether or not they are asked for.
    if (KV_INT64(length) * 2 + 2 > KV_MAX_ALLOC_SIZE) {
        KVMEM_ReportOOM(KVMEM_GetDefaultMgr());
        return CKV_ByteString();
    }
    KV_STRSIZE bytes = length * 2 + (terminate ? 2 : 0);
    CKV_ByteString result;
    char* buf = result.GetBuffer(bytes);
    if (!buf)
        return CKV_ByteString();
    const wchar_t* s = m_pData->m_String;
    for (KV_STRSIZE i = 0; i < length; ++i) {
        // Low byte first whatever the machine's byte order: U+20AC is written as AC 20.
        buf[2 * i] = char(KV_DWORD(s[i]) & 0xFF);
        buf[2 * i + 1] = char((KV_DWORD(s[i]) >> 8) & 0xFF);
    }
    if (terminate) {
        // These zeros are part of the result's length: "A" with terminate gives four bytes, 41 00
        // 00 00.
        buf[2 * length] = 0;
        buf[2 * length + 1] = 0;
    }
    result.ReleaseBuffer(bytes);
    return result;
}

void CKV_WideString::ConvertFrom(const CKV_ByteString& str, CKV_CharMap* pCharMap)
{
    // A null map selects the default one, which is how FromLocal gets its conversion.
    pCharMap = kvstring::MapOrDefault(pCharMap);
    *this = pCharMap->m_GetWideString(pCharMap, str);
}

int CKV_WideString::GetInteger() const
{
    return ParseInteger(GetCStr(), GetLength());
}

float CKV_WideString::GetFloat() const
{
    return m_pData ? KV_wtof(m_pData->m_String, GetLength()) : 0.0f;
}

// The shared members, compiled here once for every user of the header (after the wide
// string's own specializations above).
template class CKV_StringBase<CKV_WideString, CKV_WideStringC, wchar_t>;
