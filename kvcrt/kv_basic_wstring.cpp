#include "kv_basic_wstring.h"

#include "kv_basic_charmap.h"
#include "kv_basic_format.h"
#include "kv_basic_utf8.h"

namespace {

const wchar_t kDefaultTrimTargets[] = L"\t\n\v\f\r ";

KV_WideStringData* AllocRecord(KV_STRSIZE len)
{
    if (len <= 0)
        return nullptr;
    size_t bytes = offsetof(KV_WideStringData, m_String) + (size_t(len) + 1) * sizeof(wchar_t);
    KV_WideStringData* pData = static_cast<KV_WideStringData*>(KVMEM_DefaultAlloc2(bytes, 1, 0));
    if (!pData)
        return nullptr;
    pData->m_nRefs = 1;
    pData->m_nDataLength = len;
    pData->m_nAllocLength = len;
    pData->m_String[len] = 0;
    return pData;
}

KV_WideStringData* AllocRecordCopy(const wchar_t* src, KV_STRSIZE len)
{
    KV_WideStringData* pData = AllocRecord(len);
    if (pData)
        wmemcpy(pData->m_String, src, size_t(len));
    return pData;
}

void ReleaseRecord(KV_WideStringData* pData)
{
    if (pData && --pData->m_nRefs <= 0)
        KVMEM_DefaultFree(pData, 0);
}

// Membership as wcschr sees it: the terminator always matches, so U+0000 counts as a target.
bool InTargets(const wchar_t* targets, wchar_t ch)
{
    return wcschr(targets, ch) != nullptr;
}

wchar_t FoldAscii(wchar_t ch)
{
    return ch >= 'A' && ch <= 'Z' ? wchar_t(ch - 'A' + 'a') : ch;
}

int ParseInteger(const wchar_t* p, KV_STRSIZE len)
{
    if (!p || len <= 0)
        return 0;
    KV_STRSIZE i = 0;
    bool negative = false;
    if (p[0] == '-') {
        negative = true;
        i = 1;
    }
    // Wraps like 32-bit arithmetic instead of overflowing.
    KV_DWORD value = 0;
    for (; i < len && p[i] >= '0' && p[i] <= '9'; ++i)
        value = value * 10 + KV_DWORD(p[i] - '0');
    return int(negative ? 0u - value : value);
}

} // namespace

float KV_wtof(const wchar_t* str, KV_STRSIZE len)
{
    if (!str || len <= 0)
        return 0.0f;
    KV_STRSIZE i = 0;
    bool negative = false;
    if (str[0] == '+' || str[0] == '-') {
        negative = str[0] == '-';
        i = 1;
    }
    KV_DWORD integer = 0;
    for (; i < len && str[i] != '.'; ++i)
        integer = integer * 10 + KV_DWORD(str[i] - '0');
    // The fraction is summed on its own and the integer part added last: adding each digit
    // to the integer part would round at every step and give other single-precision values.
    float fraction = 0.0f;
    if (i < len && str[i] == '.') {
        ++i;
        float scale = 0.1f;
        for (; i < len; ++i) {
            fraction += float(int(str[i] - '0')) * scale;
            scale *= 0.1f;
        }
    }
    float value = fraction + float(int(integer));
    return negative ? -value : value;
}

CKV_WideStringC::CKV_WideStringC(const CKV_WideString& src)
    : m_Ptr(src.GetLength() ? src.GetCStr() : nullptr), m_Length(src.GetLength())
{
}

CKV_WideStringC CKV_WideStringC::Mid(KV_STRSIZE index, KV_STRSIZE count) const
{
    if (index < 0)
        index = 0;
    if (index > m_Length)
        return CKV_WideStringC();
    if (count < 0 || KV_INT64(index) + count > m_Length)
        count = m_Length - index;
    return CKV_WideStringC(m_Ptr + index, count);
}

CKV_WideStringC CKV_WideStringC::Right(KV_STRSIZE count) const
{
    if (count < 0)
        count = 0;
    if (count > m_Length)
        count = m_Length;
    return CKV_WideStringC(m_Ptr + m_Length - count, count);
}

void CKV_WideStringL::Empty(IKV_Allocator* pAllocator)
{
    if (m_Ptr)
        KV_AllocatorFree(pAllocator, m_Ptr);
    m_Ptr = nullptr;
    m_Length = 0;
}

void CKV_WideStringL::Set(const CKV_WideStringC& src, IKV_Allocator* pAllocator)
{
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
    if (!lpszTargets || !*lpszTargets || !m_Ptr || m_Length <= 0)
        return;
    KV_STRSIZE pos = m_Length;
    while (pos > 0 && InTargets(lpszTargets, m_Ptr[pos - 1]))
        --pos;
    m_Length = pos;
    m_Ptr[pos] = 0;
}

CKV_WideString::CKV_WideString(const CKV_WideString& src)
{
    if (src.m_pData && src.m_pData->m_nRefs < 0) {
        m_pData = AllocRecordCopy(src.m_pData->m_String, src.m_pData->m_nDataLength);
    } else {
        m_pData = src.m_pData;
        if (m_pData)
            ++m_pData->m_nRefs;
    }
}

CKV_WideString::CKV_WideString(wchar_t ch) : m_pData(AllocRecordCopy(&ch, 1)) {}

CKV_WideString::CKV_WideString(const wchar_t* ptr, KV_STRSIZE len) : m_pData(nullptr)
{
    InitStr(ptr, len);
}

CKV_WideString::CKV_WideString(const CKV_WideStringC& str) : m_pData(nullptr)
{
    if (!str.IsEmpty())
        m_pData = AllocRecordCopy(str.GetPtr(), str.GetLength());
}

CKV_WideString::CKV_WideString(const CKV_WideStringC& str1, const CKV_WideStringC& str2) : m_pData(nullptr)
{
    ConcatCopy(str1.GetLength(), str1.GetPtr(), str2.GetLength(), str2.GetPtr());
}

CKV_WideString::~CKV_WideString()
{
    ReleaseRecord(m_pData);
}

void CKV_WideString::InitStr(const wchar_t* ptr, KV_STRSIZE len)
{
    if (len < 0)
        len = ptr ? KV_STRSIZE(wcslen(ptr)) : 0;
    KV_WideStringData* pData = ptr && len > 0 ? AllocRecordCopy(ptr, len) : nullptr;
    ReleaseRecord(m_pData);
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
    CKV_UTF8Decoder decoder;
    for (KV_STRSIZE i = 0; i < len; ++i)
        decoder.Input(KV_BYTE(str[i]));
    return CKV_WideString(decoder.GetResult());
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
    for (KV_STRSIZE i = 0; i < len; ++i)
        buf[i] = wchar_t(str[i]);
    result.ReleaseBuffer(len);
    return result;
}

void CKV_WideString::Empty()
{
    ReleaseRecord(m_pData);
    m_pData = nullptr;
}

const CKV_WideString& CKV_WideString::operator=(const wchar_t* lpsz)
{
    if (!lpsz || !*lpsz)
        Empty();
    else
        AssignCopy(KV_STRSIZE(wcslen(lpsz)), lpsz);
    return *this;
}

const CKV_WideString& CKV_WideString::operator=(const CKV_WideStringC& str)
{
    if (str.IsEmpty())
        Empty();
    else
        AssignCopy(str.GetLength(), str.GetPtr());
    return *this;
}

const CKV_WideString& CKV_WideString::operator=(const CKV_WideString& src)
{
    if (m_pData == src.m_pData)
        return *this;
    if (src.IsEmpty()) {
        Empty();
    } else if ((m_pData && m_pData->m_nRefs < 0) || src.m_pData->m_nRefs < 0) {
        AssignCopy(src.m_pData->m_nDataLength, src.m_pData->m_String);
    } else {
        Empty();
        m_pData = src.m_pData;
        ++m_pData->m_nRefs;
    }
    return *this;
}

const CKV_WideString& CKV_WideString::operator=(CKV_WideString&& src) noexcept
{
    if (this == &src || m_pData == src.m_pData)
        return *this;
    if (m_pData && m_pData->m_nRefs < 0)
        return *this = static_cast<const CKV_WideString&>(src);
    Empty();
    m_pData = src.m_pData;
    src.m_pData = nullptr;
    return *this;
}

const CKV_WideString& CKV_WideString::operator+=(wchar_t ch)
{
    ConcatInPlace(1, &ch);
    return *this;
}

const CKV_WideString& CKV_WideString::operator+=(const wchar_t* lpsz)
{
    if (lpsz)
        ConcatInPlace(KV_STRSIZE(wcslen(lpsz)), lpsz);
    return *this;
}

const CKV_WideString& CKV_WideString::operator+=(const CKV_WideString& src)
{
    if (!src.m_pData)
        return *this;
    CKV_WideString keep(src);
    ConcatInPlace(keep.GetLength(), keep.GetCStr());
    return *this;
}

const CKV_WideString& CKV_WideString::operator+=(const CKV_WideStringC& src)
{
    if (!src.IsEmpty())
        ConcatInPlace(src.GetLength(), src.GetPtr());
    return *this;
}

void CKV_WideString::SetAt(KV_STRSIZE index, wchar_t ch)
{
    if (CopyBeforeWrite())
        m_pData->m_String[index] = ch;
}

bool CKV_WideString::Equal(const CKV_WideStringC& str) const
{
    if (!m_pData)
        return str.IsEmpty();
    return m_pData->m_nDataLength == str.GetLength() &&
           wmemcmp(m_pData->m_String, str.GetPtr(), size_t(str.GetLength())) == 0;
}

int CKV_WideString::Compare(const wchar_t* lpsz) const
{
    if (!lpsz)
        lpsz = L"";
    if (!m_pData)
        return *lpsz ? -1 : 0;
    return wcscmp(m_pData->m_String, lpsz);
}

int CKV_WideString::Compare(const CKV_WideString& str) const
{
    KV_STRSIZE thisLen = GetLength();
    KV_STRSIZE thatLen = str.GetLength();
    KV_STRSIZE minLen = KV_MIN(thisLen, thatLen);
    const wchar_t* a = GetCStr();
    const wchar_t* b = str.GetCStr();
    for (KV_STRSIZE i = 0; i < minLen; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    if (thisLen == thatLen)
        return 0;
    return thisLen < thatLen ? -1 : 1;
}

int CKV_WideString::CompareNoCase(const wchar_t* lpsz) const
{
    if (!lpsz)
        lpsz = L"";
    if (!m_pData)
        return *lpsz ? -1 : 0;
    const wchar_t* a = m_pData->m_String;
    for (;; ++a, ++lpsz) {
        wchar_t ca = FoldAscii(*a), cb = FoldAscii(*lpsz);
        if (ca != cb || ca == 0) {
            KV_INT64 diff = KV_INT64(ca) - KV_INT64(cb);
            if (diff > 0x7FFFFFFF)
                return 0x7FFFFFFF;
            if (diff < -0x7FFFFFFF)
                return -0x7FFFFFFF;
            return int(diff);
        }
    }
}

wchar_t* CKV_WideString::GetBuffer(KV_STRSIZE minBufLength)
{
    if (!m_pData) {
        if (minBufLength <= 0)
            return nullptr;
        KV_WideStringData* pData = AllocRecord(minBufLength);
        if (!pData)
            return nullptr;
        pData->m_nDataLength = 0;
        pData->m_String[0] = 0;
        m_pData = pData;
        return m_pData->m_String;
    }
    if (m_pData->m_nRefs <= 1 && m_pData->m_nAllocLength >= minBufLength)
        return m_pData->m_String;
    KV_STRSIZE oldLength = m_pData->m_nDataLength;
    KV_WideStringData* pData = AllocRecord(KV_MAX(minBufLength, oldLength));
    if (!pData)
        return nullptr;
    wmemcpy(pData->m_String, m_pData->m_String, size_t(oldLength) + 1);
    pData->m_nDataLength = oldLength;
    ReleaseRecord(m_pData);
    m_pData = pData;
    return m_pData->m_String;
}

void CKV_WideString::ReleaseBuffer(KV_STRSIZE newLength)
{
    if (!m_pData || !CopyBeforeWrite())
        return;
    if (newLength == -1)
        newLength = KV_STRSIZE(wcslen(m_pData->m_String));
    if (newLength == 0) {
        Empty();
        return;
    }
    m_pData->m_nDataLength = newLength;
    m_pData->m_String[newLength] = 0;
}

wchar_t* CKV_WideString::LockBuffer()
{
    wchar_t* lpsz = GetBuffer(0);
    // Without its own record (no memory to unshare) the string must not lock a shared one.
    if (lpsz)
        m_pData->m_nRefs = -1;
    return lpsz;
}

void CKV_WideString::Reserve(KV_STRSIZE len)
{
    GetBuffer(len);
    ReleaseBuffer(GetLength());
}

bool CKV_WideString::CopyBeforeWrite()
{
    if (!m_pData || m_pData->m_nRefs <= 1)
        return true;
    KV_WideStringData* pData = AllocRecordCopy(m_pData->m_String, m_pData->m_nDataLength);
    if (!pData)
        return false;
    --m_pData->m_nRefs;
    m_pData = pData;
    return true;
}

bool CKV_WideString::AllocBeforeWrite(KV_STRSIZE len)
{
    if (m_pData && m_pData->m_nRefs <= 1 && m_pData->m_nAllocLength >= len)
        return true;
    Empty();
    m_pData = AllocRecord(len);
    return m_pData != nullptr;
}

void CKV_WideString::AssignCopy(KV_STRSIZE len, const wchar_t* lpszSrcData)
{
    // As for byte strings: without memory the string is left empty.
    if (!AllocBeforeWrite(len))
        return;
    wmemmove(m_pData->m_String, lpszSrcData, size_t(len));
    m_pData->m_nDataLength = len;
    m_pData->m_String[len] = 0;
}

void CKV_WideString::ConcatCopy(KV_STRSIZE len1, const wchar_t* lpszSrc1, KV_STRSIZE len2,
                                const wchar_t* lpszSrc2)
{
    KV_INT64 total = KV_INT64(len1) + len2;
    if (total == 0)
        return;
    if (total > KV_MAX_ALLOC_SIZE / KV_INT64(sizeof(wchar_t))) {
        KVMEM_ReportOOM(KVMEM_GetDefaultMgr());
        return;
    }
    KV_WideStringData* pData = AllocRecord(KV_STRSIZE(total));
    if (!pData)
        return;
    if (len1)
        wmemcpy(pData->m_String, lpszSrc1, size_t(len1));
    if (len2)
        wmemcpy(pData->m_String + len1, lpszSrc2, size_t(len2));
    ReleaseRecord(m_pData);
    m_pData = pData;
}

void CKV_WideString::ConcatInPlace(KV_STRSIZE len, const wchar_t* lpszSrcData)
{
    if (len <= 0 || !lpszSrcData)
        return;
    if (!m_pData) {
        m_pData = AllocRecordCopy(lpszSrcData, len);
        return;
    }
    if (m_pData->m_nRefs <= 1 && KV_INT64(m_pData->m_nDataLength) + len <= m_pData->m_nAllocLength) {
        wmemmove(m_pData->m_String + m_pData->m_nDataLength, lpszSrcData, size_t(len));
        m_pData->m_nDataLength += len;
        m_pData->m_String[m_pData->m_nDataLength] = 0;
        return;
    }
    ConcatCopy(m_pData->m_nDataLength, m_pData->m_String, len, lpszSrcData);
}

void CKV_WideString::AllocCopy(CKV_WideString& dest, KV_STRSIZE copyLen, KV_STRSIZE copyIndex) const
{
    if (copyLen <= 0)
        return;
    dest.m_pData = AllocRecordCopy(m_pData->m_String + copyIndex, copyLen);
}

CKV_WideString CKV_WideString::Mid(KV_STRSIZE first) const
{
    if (!m_pData)
        return CKV_WideString();
    return Mid(first, KV_STRSIZE(KV_MAX(KV_INT64(0), KV_MIN(KV_INT64(m_pData->m_nDataLength) - first,
                                                            KV_INT64(KV_MAX_ALLOC_SIZE)))));
}

CKV_WideString CKV_WideString::Mid(KV_STRSIZE first, KV_STRSIZE count) const
{
    if (!m_pData)
        return CKV_WideString();
    KV_STRSIZE length = m_pData->m_nDataLength;
    if (first < 0)
        first = 0;
    if (count < 0)
        count = 0;
    if (first > length)
        return CKV_WideString();
    if (KV_INT64(first) + count > length)
        count = length - first;
    if (first == 0 && count == length)
        return *this;
    CKV_WideString dest;
    AllocCopy(dest, count, first);
    return dest;
}

CKV_WideString CKV_WideString::Left(KV_STRSIZE count) const
{
    if (!m_pData)
        return CKV_WideString();
    if (count < 0)
        count = 0;
    if (count >= m_pData->m_nDataLength)
        return *this;
    CKV_WideString dest;
    AllocCopy(dest, count, 0);
    return dest;
}

CKV_WideString CKV_WideString::Right(KV_STRSIZE count) const
{
    if (!m_pData)
        return CKV_WideString();
    if (count < 0)
        count = 0;
    if (count >= m_pData->m_nDataLength)
        return *this;
    CKV_WideString dest;
    AllocCopy(dest, count, m_pData->m_nDataLength - count);
    return dest;
}

KV_STRSIZE CKV_WideString::Find(const wchar_t* lpszSub, KV_STRSIZE start) const
{
    KV_STRSIZE length = GetLength();
    if (length <= 0 || start < 0 || start > length)
        return -1;
    if (!lpszSub)
        lpszSub = L"";
    const wchar_t* found = wcsstr(m_pData->m_String + start, lpszSub);
    return found ? KV_STRSIZE(found - m_pData->m_String) : -1;
}

KV_STRSIZE CKV_WideString::Find(wchar_t ch, KV_STRSIZE start) const
{
    KV_STRSIZE length = GetLength();
    if (start < 0 || start >= length)
        return -1;
    const wchar_t* found = wcschr(m_pData->m_String + start, ch);
    // Searching for 0 must not report the terminator as a character of the string.
    if (!found || found - m_pData->m_String >= length)
        return -1;
    return KV_STRSIZE(found - m_pData->m_String);
}

KV_STRSIZE CKV_WideString::Insert(KV_STRSIZE index, wchar_t ch)
{
    KV_STRSIZE length = GetLength();
    if (index < 0)
        index = 0;
    if (index > length)
        index = length;
    if (!m_pData || m_pData->m_nRefs > 1 || m_pData->m_nAllocLength < length + 1) {
        if (length >= KV_MAX_ALLOC_SIZE / KV_STRSIZE(sizeof(wchar_t)))
            return 0;
        KV_WideStringData* pData = AllocRecord(length + 1);
        if (!pData)
            return 0;
        if (m_pData) {
            wmemcpy(pData->m_String, m_pData->m_String, size_t(index));
            wmemcpy(pData->m_String + index + 1, m_pData->m_String + index, size_t(length - index));
        }
        pData->m_String[index] = ch;
        ReleaseRecord(m_pData);
        m_pData = pData;
        return length + 1;
    }
    wmemmove(m_pData->m_String + index + 1, m_pData->m_String + index, size_t(length - index) + 1);
    m_pData->m_String[index] = ch;
    m_pData->m_nDataLength = length + 1;
    return length + 1;
}

KV_STRSIZE CKV_WideString::Delete(KV_STRSIZE index, KV_STRSIZE count)
{
    if (!m_pData)
        return 0;
    if (index < 0)
        index = 0;
    KV_STRSIZE length = m_pData->m_nDataLength;
    if (count <= 0 || index >= length)
        return length;
    if (!CopyBeforeWrite())
        return length;
    if (KV_INT64(index) + count < length) {
        wmemmove(m_pData->m_String + index, m_pData->m_String + index + count,
                 size_t(length - index - count) + 1);
        m_pData->m_nDataLength = length - count;
    } else {
        m_pData->m_String[index] = 0;
        m_pData->m_nDataLength = index;
    }
    return m_pData->m_nDataLength;
}

KV_STRSIZE CKV_WideString::Remove(wchar_t ch)
{
    if (!m_pData || !wmemchr(m_pData->m_String, ch, size_t(m_pData->m_nDataLength)))
        return 0;
    if (!CopyBeforeWrite())
        return 0;
    wchar_t* src = m_pData->m_String;
    wchar_t* end = src + m_pData->m_nDataLength;
    wchar_t* dst = src;
    for (; src < end; ++src) {
        if (*src != ch)
            *dst++ = *src;
    }
    *dst = 0;
    KV_STRSIZE removed = KV_STRSIZE(src - dst);
    m_pData->m_nDataLength -= removed;
    return removed;
}

KV_STRSIZE CKV_WideString::Replace(const wchar_t* lpszOld, const wchar_t* lpszNew)
{
    if (!m_pData || !lpszOld || !*lpszOld)
        return 0;
    if (!lpszNew)
        lpszNew = L"";
    const KV_STRSIZE oldLen = KV_STRSIZE(wcslen(lpszOld));
    const KV_STRSIZE newLen = KV_STRSIZE(wcslen(lpszNew));
    const KV_STRSIZE length = m_pData->m_nDataLength;
    const wchar_t* text = m_pData->m_String;
    const wchar_t* end = text + length;
    // wcsstr stops at an embedded 0: occurrences after it are left alone.
    KV_STRSIZE count = 0;
    for (const wchar_t* p = text; (p = wcsstr(p, lpszOld)) && p < end; p += oldLen)
        ++count;
    if (count == 0)
        return 0;
    KV_INT64 newLength = KV_INT64(length) + KV_INT64(newLen - oldLen) * count;
    if (newLength == 0) {
        Empty();
        return count;
    }
    if (newLength > KV_MAX_ALLOC_SIZE / KV_INT64(sizeof(wchar_t))) {
        KVMEM_ReportOOM(KVMEM_GetDefaultMgr());
        return 0;
    }
    KV_WideStringData* pData = AllocRecord(KV_STRSIZE(newLength));
    if (!pData)
        return 0;
    wchar_t* out = pData->m_String;
    const wchar_t* p = text;
    for (KV_STRSIZE done = 0; done < count; ++done) {
        const wchar_t* found = wcsstr(p, lpszOld);
        wmemcpy(out, p, size_t(found - p));
        out += found - p;
        wmemcpy(out, lpszNew, size_t(newLen));
        out += newLen;
        p = found + oldLen;
    }
    wmemcpy(out, p, size_t(end - p));
    ReleaseRecord(m_pData);
    m_pData = pData;
    return count;
}

void CKV_WideString::MakeLower()
{
    if (!m_pData || !CopyBeforeWrite())
        return;
    for (wchar_t* p = m_pData->m_String; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z')
            *p = wchar_t(*p - 'A' + 'a');
    }
}

void CKV_WideString::MakeUpper()
{
    if (!m_pData || !CopyBeforeWrite())
        return;
    for (wchar_t* p = m_pData->m_String; *p; ++p) {
        if (*p >= 'a' && *p <= 'z')
            *p = wchar_t(*p - 'a' + 'A');
    }
}

void CKV_WideString::TrimRight()
{
    TrimRight(kDefaultTrimTargets);
}

void CKV_WideString::TrimRight(wchar_t chTarget)
{
    wchar_t targets[2] = {chTarget, 0};
    TrimRight(targets);
}

void CKV_WideString::TrimRight(const wchar_t* lpszTargets)
{
    if (!m_pData || !lpszTargets || !*lpszTargets)
        return;
    KV_STRSIZE pos = m_pData->m_nDataLength;
    while (pos > 0 && InTargets(lpszTargets, m_pData->m_String[pos - 1]))
        --pos;
    if (pos == m_pData->m_nDataLength || !CopyBeforeWrite())
        return;
    m_pData->m_String[pos] = 0;
    m_pData->m_nDataLength = pos;
}

void CKV_WideString::TrimLeft()
{
    TrimLeft(kDefaultTrimTargets);
}

void CKV_WideString::TrimLeft(wchar_t chTarget)
{
    wchar_t targets[2] = {chTarget, 0};
    TrimLeft(targets);
}

void CKV_WideString::TrimLeft(const wchar_t* lpszTargets)
{
    if (!m_pData || !lpszTargets || !*lpszTargets)
        return;
    KV_STRSIZE length = m_pData->m_nDataLength;
    KV_STRSIZE pos = 0;
    while (pos < length && m_pData->m_String[pos] && InTargets(lpszTargets, m_pData->m_String[pos]))
        ++pos;
    if (pos == 0 || !CopyBeforeWrite())
        return;
    KV_STRSIZE remaining = length - pos;
    wmemmove(m_pData->m_String, m_pData->m_String + pos, size_t(remaining) + 1);
    m_pData->m_nDataLength = remaining;
}

void CKV_WideString::Format(const wchar_t* lpszFormat, ...)
{
    va_list argList;
    va_start(argList, lpszFormat);
    FormatV(lpszFormat, argList);
    va_end(argList);
}

void CKV_WideString::FormatV(const wchar_t* lpszFormat, va_list argList)
{
    va_list estimateArgs;
    va_copy(estimateArgs, argList);
    const wchar_t* format = lpszFormat;
    KV_STRSIZE estimate = kvformat::EstimateLength(format, estimateArgs);
    va_end(estimateArgs);

    // Formatted into a fresh string (an argument may point into this one); without memory
    // this string keeps its old value.
    CKV_WideString result;
    KV_STRSIZE bufLength = estimate;
    // vswprintf reports -1 for output that does not fit without saying how much would;
    // an estimate that fell short gets a few doublings before the text is given up on.
    for (int attempt = 0; attempt < 5; ++attempt) {
        wchar_t* buf = result.GetBuffer(KV_MAX(bufLength, 1));
        if (!buf)
            return;
        KV_STRSIZE capacity = result.m_pData->m_nAllocLength;
        wmemset(buf, 0, size_t(capacity) + 1);
        va_list formatArgs;
        va_copy(formatArgs, argList);
        int written = vswprintf(buf, size_t(capacity) + 1, format, formatArgs);
        va_end(formatArgs);
        if (written >= 0)
            break;
        buf[0] = 0;
        if (bufLength > KV_MAX_ALLOC_SIZE / 8)
            break;
        bufLength = KV_MAX(bufLength, 64) * 2;
    }
    result.ReleaseBuffer(-1);
    *this = static_cast<CKV_WideString&&>(result);
}

CKV_ByteString CKV_WideString::UTF8Encode() const
{
    return KV_UTF8Encode(GetCStr(), GetLength());
}

CKV_ByteString CKV_WideString::UTF16LE_Encode(int terminate) const
{
    KV_STRSIZE length = GetLength();
    if (length == 0)
        return terminate ? CKV_ByteString("\0\0", 2) : CKV_ByteString();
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
        buf[2 * i] = char(KV_DWORD(s[i]) & 0xFF);
        buf[2 * i + 1] = char((KV_DWORD(s[i]) >> 8) & 0xFF);
    }
    if (terminate) {
        buf[2 * length] = 0;
        buf[2 * length + 1] = 0;
    }
    result.ReleaseBuffer(bytes);
    return result;
}

void CKV_WideString::ConvertFrom(const CKV_ByteString& str, CKV_CharMap* pCharMap)
{
    if (!pCharMap)
        pCharMap = CKV_CharMap::GetDefaultMapper(0);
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

CKV_WideString operator+(const CKV_WideString& str1, const wchar_t* str2)
{
    return CKV_WideString(CKV_WideStringC(str1), CKV_WideStringC(str2));
}

CKV_WideString operator+(const wchar_t* str1, const CKV_WideString& str2)
{
    return CKV_WideString(CKV_WideStringC(str1), CKV_WideStringC(str2));
}

CKV_WideString operator+(const CKV_WideString& str1, const CKV_WideString& str2)
{
    return CKV_WideString(CKV_WideStringC(str1), CKV_WideStringC(str2));
}

CKV_WideString operator+(const CKV_WideString& str1, const CKV_WideStringC& str2)
{
    return CKV_WideString(CKV_WideStringC(str1), str2);
}

CKV_WideString operator+(const CKV_WideString& str1, wchar_t ch)
{
    return CKV_WideString(CKV_WideStringC(str1), CKV_WideStringC(&ch, 1));
}
