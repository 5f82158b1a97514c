#include "kv_basic_bstring.h"

#include "kv_basic_buffer.h"
#include "kv_basic_charmap.h"
#include "kv_basic_format.h"
#include "kv_basic_utf8.h"
#include "kv_basic_wstring.h"

#include <cmath>
#include <cstdio>

namespace {

const char kDefaultTrimTargets[] = "\t\n\v\f\r ";

// A fresh record of capacity len (count 1, length len, terminated), or null for len <= 0
// and when the manager has no memory.
KV_StringData* AllocRecord(KV_STRSIZE len)
{
    if (len <= 0)
        return nullptr;
    size_t bytes = offsetof(KV_StringData, m_String) + size_t(len) + 1;
    KV_StringData* pData = static_cast<KV_StringData*>(KVMEM_DefaultAlloc2(bytes, 1, 0));
    if (!pData)
        return nullptr;
    pData->m_nRefs = 1;
    pData->m_nDataLength = len;
    pData->m_nAllocLength = len;
    pData->m_String[len] = 0;
    return pData;
}

KV_StringData* AllocRecordCopy(const char* src, KV_STRSIZE len)
{
    KV_StringData* pData = AllocRecord(len);
    if (pData)
        memcpy(pData->m_String, src, size_t(len));
    return pData;
}

void ReleaseRecord(KV_StringData* pData)
{
    if (pData && --pData->m_nRefs <= 0)
        KVMEM_DefaultFree(pData, 0);
}

bool InSet(const CKV_ByteStringC& targets, char ch)
{
    for (KV_STRSIZE i = 0; i < targets.GetLength(); ++i) {
        if (targets.GetCStr()[i] == ch)
            return true;
    }
    return false;
}

char FoldAscii(char ch)
{
    return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch;
}

KV_DWORD PackID(const KV_BYTE* p, KV_STRSIZE length, KV_STRSIZE start)
{
    if (length == 0 || start < 0 || start >= length)
        return 0;
    KV_DWORD id = 0;
    KV_STRSIZE n = KV_MIN(length - start, 4);
    for (KV_STRSIZE i = 0; i < n; ++i)
        id = (id << 8) | p[start + i];
    return id << (8 * (4 - n));
}

} // namespace

CKV_ByteStringC::CKV_ByteStringC(const CKV_ByteString& src)
    : m_Ptr(src.GetLength() ? src.GetPtr() : nullptr), m_Length(src.GetLength())
{
}

KV_DWORD CKV_ByteStringC::GetID(KV_STRSIZE start) const
{
    return PackID(m_Ptr, m_Length, start);
}

CKV_ByteStringC CKV_ByteStringC::Mid(KV_STRSIZE index, KV_STRSIZE count) const
{
    if (index < 0)
        index = 0;
    if (index > m_Length)
        return CKV_ByteStringC();
    if (count < 0 || KV_INT64(index) + count > m_Length)
        count = m_Length - index;
    return CKV_ByteStringC(m_Ptr + index, count);
}

CKV_ByteStringC CKV_ByteStringC::Right(KV_STRSIZE count) const
{
    if (count < 0)
        count = 0;
    if (count > m_Length)
        count = m_Length;
    return CKV_ByteStringC(m_Ptr + m_Length - count, count);
}

void CKV_ByteStringL::Empty(IKV_Allocator* pAllocator)
{
    if (m_Ptr)
        KV_AllocatorFree(pAllocator, m_Ptr);
    m_Ptr = nullptr;
    m_Length = 0;
}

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

CKV_ByteString::CKV_ByteString(const CKV_ByteString& src)
{
    if (src.m_pData && src.m_pData->m_nRefs < 0) {
        m_pData = AllocRecordCopy(src.m_pData->m_String, src.m_pData->m_nDataLength);
    } else {
        m_pData = src.m_pData;
        if (m_pData)
            ++m_pData->m_nRefs;
    }
}

CKV_ByteString::CKV_ByteString(char ch) : m_pData(AllocRecordCopy(&ch, 1)) {}

CKV_ByteString::CKV_ByteString(const char* lpsz, KV_STRSIZE len) : m_pData(nullptr)
{
    if (len < 0)
        len = lpsz ? KV_STRSIZE(strlen(lpsz)) : 0;
    if (len > 0 && lpsz)
        m_pData = AllocRecordCopy(lpsz, len);
}

CKV_ByteString::CKV_ByteString(const KV_BYTE* lpsz, KV_STRSIZE len) : m_pData(nullptr)
{
    if (len > 0 && lpsz)
        m_pData = AllocRecordCopy(reinterpret_cast<const char*>(lpsz), len);
}

CKV_ByteString::CKV_ByteString(const CKV_ByteStringC& src) : m_pData(nullptr)
{
    if (!src.IsEmpty())
        m_pData = AllocRecordCopy(src.GetCStr(), src.GetLength());
}

CKV_ByteString::CKV_ByteString(const CKV_ByteStringC& str1, const CKV_ByteStringC& str2) : m_pData(nullptr)
{
    ConcatCopy(str1.GetLength(), str1.GetCStr(), str2.GetLength(), str2.GetCStr());
}

CKV_ByteString::~CKV_ByteString()
{
    ReleaseRecord(m_pData);
}

void CKV_ByteString::Empty()
{
    ReleaseRecord(m_pData);
    m_pData = nullptr;
}

const CKV_ByteString& CKV_ByteString::operator=(const char* lpsz)
{
    if (!lpsz || !*lpsz)
        Empty();
    else
        AssignCopy(KV_STRSIZE(strlen(lpsz)), lpsz);
    return *this;
}

const CKV_ByteString& CKV_ByteString::operator=(const CKV_ByteStringC& str)
{
    if (str.IsEmpty())
        Empty();
    else
        AssignCopy(str.GetLength(), str.GetCStr());
    return *this;
}

const CKV_ByteString& CKV_ByteString::operator=(const CKV_ByteString& src)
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

const CKV_ByteString& CKV_ByteString::operator=(CKV_ByteString&& src) noexcept
{
    if (this == &src || m_pData == src.m_pData)
        return *this;
    // A locked record keeps its buffer: the bytes are copied into it instead.
    if (m_pData && m_pData->m_nRefs < 0)
        return *this = static_cast<const CKV_ByteString&>(src);
    Empty();
    m_pData = src.m_pData;
    src.m_pData = nullptr;
    return *this;
}

const CKV_ByteString& CKV_ByteString::operator=(const CKV_BinaryBuf& buf)
{
    Load(buf.GetBuffer(), buf.GetSize());
    return *this;
}

void CKV_ByteString::Load(const KV_BYTE* pBuf, KV_STRSIZE len)
{
    Empty();
    if (pBuf && len > 0)
        m_pData = AllocRecordCopy(reinterpret_cast<const char*>(pBuf), len);
}

const CKV_ByteString& CKV_ByteString::operator+=(char ch)
{
    ConcatInPlace(1, &ch);
    return *this;
}

const CKV_ByteString& CKV_ByteString::operator+=(const char* lpsz)
{
    if (lpsz)
        ConcatInPlace(KV_STRSIZE(strlen(lpsz)), lpsz);
    return *this;
}

const CKV_ByteString& CKV_ByteString::operator+=(const CKV_ByteString& src)
{
    if (!src.m_pData)
        return *this;
    // Appending a string to itself: keep the source record alive while this one changes.
    CKV_ByteString keep(src);
    ConcatInPlace(keep.GetLength(), keep.GetCStr());
    return *this;
}

const CKV_ByteString& CKV_ByteString::operator+=(const CKV_ByteStringC& src)
{
    if (!src.IsEmpty())
        ConcatInPlace(src.GetLength(), src.GetCStr());
    return *this;
}

void CKV_ByteString::SetAt(KV_STRSIZE index, char ch)
{
    if (CopyBeforeWrite())
        m_pData->m_String[index] = ch;
}

bool CKV_ByteString::Equal(const CKV_ByteStringC& str) const
{
    if (!m_pData)
        return str.IsEmpty();
    return m_pData->m_nDataLength == str.GetLength() &&
           memcmp(m_pData->m_String, str.GetPtr(), size_t(str.GetLength())) == 0;
}

bool CKV_ByteString::EqualNoCase(const CKV_ByteStringC& str) const
{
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

bool CKV_ByteString::operator==(const CKV_ByteString& str) const
{
    if (m_pData == str.m_pData)
        return true;
    if (IsEmpty())
        return str.IsEmpty();
    return str.GetLength() == GetLength() && memcmp(GetCStr(), str.GetCStr(), size_t(GetLength())) == 0;
}

int CKV_ByteString::Compare(const CKV_ByteStringC& str) const
{
    if (!m_pData)
        return str.IsEmpty() ? 0 : -1;
    KV_STRSIZE thisLen = m_pData->m_nDataLength;
    KV_STRSIZE thatLen = str.GetLength();
    KV_STRSIZE minLen = KV_MIN(thisLen, thatLen);
    const KV_BYTE* a = reinterpret_cast<const KV_BYTE*>(m_pData->m_String);
    const KV_BYTE* b = str.GetPtr();
    for (KV_STRSIZE i = 0; i < minLen; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    if (thisLen == thatLen)
        return 0;
    return thisLen < thatLen ? -1 : 1;
}

char* CKV_ByteString::GetBuffer(KV_STRSIZE minBufLength)
{
    if (!m_pData) {
        if (minBufLength <= 0)
            return nullptr;
        KV_StringData* pData = AllocRecord(minBufLength);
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
    KV_StringData* pData = AllocRecord(KV_MAX(minBufLength, oldLength));
    if (!pData)
        return nullptr;
    memcpy(pData->m_String, m_pData->m_String, size_t(oldLength) + 1);
    pData->m_nDataLength = oldLength;
    ReleaseRecord(m_pData);
    m_pData = pData;
    return m_pData->m_String;
}

void CKV_ByteString::ReleaseBuffer(KV_STRSIZE newLength)
{
    if (!m_pData || !CopyBeforeWrite())
        return;
    if (newLength == -1)
        newLength = KV_STRSIZE(strlen(m_pData->m_String));
    if (newLength == 0) {
        Empty();
        return;
    }
    m_pData->m_nDataLength = newLength;
    m_pData->m_String[newLength] = 0;
}

char* CKV_ByteString::LockBuffer()
{
    char* lpsz = GetBuffer(0);
    // Without its own record (no memory to unshare) the string must not lock a shared one.
    if (lpsz)
        m_pData->m_nRefs = -1;
    return lpsz;
}

void CKV_ByteString::Reserve(KV_STRSIZE len)
{
    GetBuffer(len);
    ReleaseBuffer(GetLength());
}

bool CKV_ByteString::CopyBeforeWrite()
{
    if (!m_pData || m_pData->m_nRefs <= 1)
        return true;
    KV_StringData* pData = AllocRecordCopy(m_pData->m_String, m_pData->m_nDataLength);
    if (!pData)
        return false;
    --m_pData->m_nRefs;
    m_pData = pData;
    return true;
}

bool CKV_ByteString::AllocBeforeWrite(KV_STRSIZE len)
{
    if (m_pData && m_pData->m_nRefs <= 1 && m_pData->m_nAllocLength >= len)
        return true;
    Empty();
    m_pData = AllocRecord(len);
    return m_pData != nullptr;
}

void CKV_ByteString::AssignCopy(KV_STRSIZE len, const char* lpszSrcData)
{
    // When the record cannot be had the string is left empty: the old value was being
    // replaced anyway, and a half-kept old value would look like a successful assignment.
    if (!AllocBeforeWrite(len))
        return;
    memmove(m_pData->m_String, lpszSrcData, size_t(len));
    m_pData->m_nDataLength = len;
    m_pData->m_String[len] = 0;
}

void CKV_ByteString::ConcatCopy(KV_STRSIZE len1, const char* lpszSrc1, KV_STRSIZE len2, const char* lpszSrc2)
{
    KV_INT64 total = KV_INT64(len1) + len2;
    if (total == 0)
        return;
    if (total > KV_MAX_ALLOC_SIZE) {
        KVMEM_ReportOOM(KVMEM_GetDefaultMgr());
        return;
    }
    KV_StringData* pData = AllocRecord(KV_STRSIZE(total));
    if (!pData)
        return;
    if (len1)
        memcpy(pData->m_String, lpszSrc1, size_t(len1));
    if (len2)
        memcpy(pData->m_String + len1, lpszSrc2, size_t(len2));
    ReleaseRecord(m_pData);
    m_pData = pData;
}

void CKV_ByteString::ConcatInPlace(KV_STRSIZE len, const char* lpszSrcData)
{
    if (len <= 0 || !lpszSrcData)
        return;
    if (!m_pData) {
        m_pData = AllocRecordCopy(lpszSrcData, len);
        return;
    }
    if (m_pData->m_nRefs <= 1 && KV_INT64(m_pData->m_nDataLength) + len <= m_pData->m_nAllocLength) {
        memmove(m_pData->m_String + m_pData->m_nDataLength, lpszSrcData, size_t(len));
        m_pData->m_nDataLength += len;
        m_pData->m_String[m_pData->m_nDataLength] = 0;
        return;
    }
    ConcatCopy(m_pData->m_nDataLength, m_pData->m_String, len, lpszSrcData);
}

void CKV_ByteString::AllocCopy(CKV_ByteString& dest, KV_STRSIZE copyLen, KV_STRSIZE copyIndex) const
{
    if (copyLen <= 0)
        return;
    dest.m_pData = AllocRecordCopy(m_pData->m_String + copyIndex, copyLen);
}

CKV_ByteString CKV_ByteString::Mid(KV_STRSIZE first) const
{
    if (!m_pData)
        return CKV_ByteString();
    return Mid(first, KV_STRSIZE(KV_MAX(KV_INT64(0), KV_MIN(KV_INT64(m_pData->m_nDataLength) - first,
                                                            KV_INT64(KV_MAX_ALLOC_SIZE)))));
}

CKV_ByteString CKV_ByteString::Mid(KV_STRSIZE first, KV_STRSIZE count) const
{
    if (!m_pData)
        return CKV_ByteString();
    KV_STRSIZE length = m_pData->m_nDataLength;
    if (first < 0)
        first = 0;
    if (count < 0)
        count = 0;
    if (first > length)
        return CKV_ByteString();
    if (KV_INT64(first) + count > length)
        count = length - first;
    if (first == 0 && count == length)
        return *this;
    CKV_ByteString dest;
    AllocCopy(dest, count, first);
    return dest;
}

CKV_ByteString CKV_ByteString::Left(KV_STRSIZE count) const
{
    if (!m_pData)
        return CKV_ByteString();
    if (count < 0)
        count = 0;
    if (count >= m_pData->m_nDataLength)
        return *this;
    CKV_ByteString dest;
    AllocCopy(dest, count, 0);
    return dest;
}

CKV_ByteString CKV_ByteString::Right(KV_STRSIZE count) const
{
    if (!m_pData)
        return CKV_ByteString();
    if (count < 0)
        count = 0;
    if (count >= m_pData->m_nDataLength)
        return *this;
    CKV_ByteString dest;
    AllocCopy(dest, count, m_pData->m_nDataLength - count);
    return dest;
}

KV_STRSIZE CKV_ByteString::Find(const CKV_ByteStringC& sub, KV_STRSIZE start) const
{
    if (!m_pData || start < 0)
        return -1;
    KV_STRSIZE length = m_pData->m_nDataLength;
    KV_STRSIZE subLen = sub.GetLength();
    if (start > length || subLen == 0)
        return -1;
    const char* s = m_pData->m_String;
    const char* p = sub.GetCStr();
    for (KV_STRSIZE i = start; KV_INT64(i) + subLen <= length; ++i) {
        if (memcmp(s + i, p, size_t(subLen)) == 0)
            return i;
    }
    return -1;
}

KV_STRSIZE CKV_ByteString::Find(char ch, KV_STRSIZE start) const
{
    if (!m_pData || start < 0 || start >= m_pData->m_nDataLength)
        return -1;
    const char* found = strchr(m_pData->m_String + start, ch);
    // Searching for 0 must not report the terminator as a character of the string.
    if (!found || found - m_pData->m_String >= m_pData->m_nDataLength)
        return -1;
    return KV_STRSIZE(found - m_pData->m_String);
}

KV_STRSIZE CKV_ByteString::ReverseFind(char ch) const
{
    if (!m_pData)
        return -1;
    for (KV_STRSIZE i = m_pData->m_nDataLength - 1; i >= 0; --i) {
        if (m_pData->m_String[i] == ch)
            return i;
    }
    return -1;
}

KV_STRSIZE CKV_ByteString::Insert(KV_STRSIZE index, char ch)
{
    KV_STRSIZE length = GetLength();
    if (index < 0)
        index = 0;
    if (index > length)
        index = length;
    if (!m_pData || m_pData->m_nRefs > 1 || m_pData->m_nAllocLength < length + 1) {
        if (length >= KV_MAX_ALLOC_SIZE)
            return 0;
        KV_StringData* pData = AllocRecord(length + 1);
        if (!pData)
            return 0;
        if (m_pData) {
            memcpy(pData->m_String, m_pData->m_String, size_t(index));
            memcpy(pData->m_String + index + 1, m_pData->m_String + index, size_t(length - index));
        }
        pData->m_String[index] = ch;
        ReleaseRecord(m_pData);
        m_pData = pData;
        return length + 1;
    }
    memmove(m_pData->m_String + index + 1, m_pData->m_String + index, size_t(length - index) + 1);
    m_pData->m_String[index] = ch;
    m_pData->m_nDataLength = length + 1;
    return length + 1;
}

KV_STRSIZE CKV_ByteString::Delete(KV_STRSIZE index, KV_STRSIZE count)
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
        memmove(m_pData->m_String + index, m_pData->m_String + index + count,
                size_t(length - index - count) + 1);
        m_pData->m_nDataLength = length - count;
    } else {
        m_pData->m_String[index] = 0;
        m_pData->m_nDataLength = index;
    }
    return m_pData->m_nDataLength;
}

KV_STRSIZE CKV_ByteString::Remove(char ch)
{
    if (!m_pData || !memchr(m_pData->m_String, ch, size_t(m_pData->m_nDataLength)))
        return 0;
    if (!CopyBeforeWrite())
        return 0;
    char* src = m_pData->m_String;
    char* end = src + m_pData->m_nDataLength;
    char* dst = src;
    for (; src < end; ++src) {
        if (*src != ch)
            *dst++ = *src;
    }
    *dst = 0;
    KV_STRSIZE removed = KV_STRSIZE(src - dst);
    m_pData->m_nDataLength -= removed;
    return removed;
}

KV_STRSIZE CKV_ByteString::Replace(const CKV_ByteStringC& oldStr, const CKV_ByteStringC& newStr)
{
    if (!m_pData || oldStr.IsEmpty())
        return 0;
    const KV_STRSIZE length = m_pData->m_nDataLength;
    const KV_STRSIZE oldLen = oldStr.GetLength();
    const KV_STRSIZE newLen = newStr.GetLength();
    const char* s = m_pData->m_String;
    KV_STRSIZE count = 0;
    for (KV_STRSIZE i = 0; KV_INT64(i) + oldLen <= length;) {
        if (memcmp(s + i, oldStr.GetCStr(), size_t(oldLen)) == 0) {
            ++count;
            i += oldLen;
        } else {
            ++i;
        }
    }
    if (count == 0)
        return 0;
    KV_INT64 newLength = KV_INT64(length) + KV_INT64(newLen - oldLen) * count;
    if (newLength == 0) {
        Empty();
        return count;
    }
    if (newLength > KV_MAX_ALLOC_SIZE) {
        KVMEM_ReportOOM(KVMEM_GetDefaultMgr());
        return 0;
    }
    KV_StringData* pData = AllocRecord(KV_STRSIZE(newLength));
    if (!pData)
        return 0;
    char* out = pData->m_String;
    for (KV_STRSIZE i = 0; i < length;) {
        if (KV_INT64(i) + oldLen <= length && memcmp(s + i, oldStr.GetCStr(), size_t(oldLen)) == 0) {
            if (newLen)
                memcpy(out, newStr.GetCStr(), size_t(newLen));
            out += newLen;
            i += oldLen;
        } else {
            *out++ = s[i++];
        }
    }
    ReleaseRecord(m_pData);
    m_pData = pData;
    return count;
}

void CKV_ByteString::MakeLower()
{
    if (!m_pData || !CopyBeforeWrite())
        return;
    for (char* p = m_pData->m_String; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z')
            *p = char(*p - 'A' + 'a');
    }
}

void CKV_ByteString::MakeUpper()
{
    if (!m_pData || !CopyBeforeWrite())
        return;
    for (char* p = m_pData->m_String; *p; ++p) {
        if (*p >= 'a' && *p <= 'z')
            *p = char(*p - 'a' + 'A');
    }
}

void CKV_ByteString::TrimRight()
{
    TrimRight(CKV_ByteStringC(kDefaultTrimTargets, 6));
}

void CKV_ByteString::TrimRight(char chTarget)
{
    TrimRight(CKV_ByteStringC(&chTarget, 1));
}

void CKV_ByteString::TrimRight(const CKV_ByteStringC& targets)
{
    if (!m_pData || targets.IsEmpty())
        return;
    KV_STRSIZE pos = m_pData->m_nDataLength;
    while (pos > 0 && InSet(targets, m_pData->m_String[pos - 1]))
        --pos;
    if (pos == m_pData->m_nDataLength || !CopyBeforeWrite())
        return;
    m_pData->m_String[pos] = 0;
    m_pData->m_nDataLength = pos;
}

void CKV_ByteString::TrimLeft()
{
    TrimLeft(CKV_ByteStringC(kDefaultTrimTargets, 6));
}

void CKV_ByteString::TrimLeft(char chTarget)
{
    TrimLeft(CKV_ByteStringC(&chTarget, 1));
}

void CKV_ByteString::TrimLeft(const CKV_ByteStringC& targets)
{
    if (!m_pData || targets.IsEmpty())
        return;
    KV_STRSIZE length = m_pData->m_nDataLength;
    KV_STRSIZE pos = 0;
    while (pos < length && InSet(targets, m_pData->m_String[pos]))
        ++pos;
    if (pos == 0 || !CopyBeforeWrite())
        return;
    KV_STRSIZE remaining = length - pos;
    memmove(m_pData->m_String, m_pData->m_String + pos, size_t(remaining) + 1);
    m_pData->m_nDataLength = remaining;
}

void CKV_ByteString::Format(const char* lpszFormat, ...)
{
    va_list argList;
    va_start(argList, lpszFormat);
    FormatV(lpszFormat, argList);
    va_end(argList);
}

void CKV_ByteString::FormatV(const char* lpszFormat, va_list argList)
{
    // Numbers get the "C" decimal point on this thread only: switching the whole process
    // would disturb every other thread that formats or parses at the same time.
    kvformat::CNumericCLocale numericC;
    va_list estimateArgs;
    va_copy(estimateArgs, argList);
    const char* format = lpszFormat;
    int estimate = kvformat::EstimateLength(format, estimateArgs);
    va_end(estimateArgs);

    // Formatted into a fresh string: an argument may point into this string's own buffer.
    // Without memory this string keeps its old value.
    CKV_ByteString result;
    KV_STRSIZE bufLength = estimate + 32;
    char* buf = result.GetBuffer(bufLength);
    if (!buf)
        return;
    memset(buf, 0, size_t(bufLength) + 1);
    va_list formatArgs;
    va_copy(formatArgs, argList);
    int written = vsnprintf(buf, size_t(bufLength - 1), format, formatArgs);
    va_end(formatArgs);
    // The estimate can fall short (e.g. "%.200f" of a huge value); format again into a
    // buffer of the size the platform asked for rather than cutting the text.
    if (written >= bufLength - 1 && written < KV_MAX_ALLOC_SIZE) {
        buf = result.GetBuffer(written + 1);
        if (!buf)
            return;
        va_copy(formatArgs, argList);
        vsnprintf(buf, size_t(written) + 1, format, formatArgs);
        va_end(formatArgs);
    }
    result.ReleaseBuffer(-1);
    *this = static_cast<CKV_ByteString&&>(result);
}

CKV_ByteString CKV_ByteString::FromUnicode(const wchar_t* ptr, KV_STRSIZE len)
{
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
    if (!pCharMap)
        pCharMap = CKV_CharMap::GetDefaultMapper(0);
    *this = pCharMap->m_GetByteString(pCharMap, str);
}

CKV_WideString CKV_ByteString::UTF8Decode() const
{
    CKV_UTF8Decoder decoder;
    KV_STRSIZE length = GetLength();
    const KV_BYTE* p = GetPtr();
    for (KV_STRSIZE i = 0; i < length; ++i)
        decoder.Input(p[i]);
    return decoder.GetResult();
}

KV_DWORD CKV_ByteString::GetID(KV_STRSIZE start) const
{
    return PackID(GetPtr(), GetLength(), start);
}

CKV_ByteString CKV_ByteString::LoadFromFile(const CKV_ByteStringC& fileName)
{
    CKV_ByteString path(fileName);
    if (path.IsEmpty())
        return CKV_ByteString();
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

KV_STRSIZE KV_FormatIntegerTo(char* buf, int i, KV_DWORD flags)
{
    if (i == 0) {
        buf[0] = '0';
        return 1;
    }
    const char* digits = (flags & 4) ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned base = (flags & 2) ? 16 : 10;
    bool negative = (flags & 1) && i < 0;
    unsigned value = negative ? 0u - unsigned(i) : unsigned(i);
    char tmp[16];
    int n = 0;
    while (value) {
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
    if (!(r < 2147483648.0f) || !(r > -2147483648.0f))
        return 0x7FFFFFFF;
    int result = int(r);
    return result < 0 ? 0x7FFFFFFF : result;
}

} // namespace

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
    while (scaled <= 99999 && multiplications < 6) {
        scale *= 10;
        ++multiplications;
        scaled = RoundToInt(float(scale) * magnitude);
    }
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
    while (fraction) {
        scale /= 10;
        buf[len++] = char('0' + fraction / scale);
        fraction %= scale;
    }
    return len;
}

CKV_ByteString operator+(const CKV_ByteString& str1, const char* str2)
{
    return CKV_ByteString(CKV_ByteStringC(str1), CKV_ByteStringC(str2));
}

CKV_ByteString operator+(const char* str1, const CKV_ByteString& str2)
{
    return CKV_ByteString(CKV_ByteStringC(str1), CKV_ByteStringC(str2));
}

CKV_ByteString operator+(const CKV_ByteString& str1, const CKV_ByteString& str2)
{
    return CKV_ByteString(CKV_ByteStringC(str1), CKV_ByteStringC(str2));
}

CKV_ByteString operator+(const CKV_ByteString& str1, const CKV_ByteStringC& str2)
{
    return CKV_ByteString(CKV_ByteStringC(str1), str2);
}

CKV_ByteString operator+(const CKV_ByteStringC& str1, const CKV_ByteString& str2)
{
    return CKV_ByteString(str1, CKV_ByteStringC(str2));
}

CKV_ByteString operator+(const CKV_ByteString& str1, char ch)
{
    return CKV_ByteString(CKV_ByteStringC(str1), CKV_ByteStringC(&ch, 1));
}

void CKV_StringBufBase::Copy(const CKV_ByteStringC& str)
{
    m_Size = KV_MIN(m_Limit, str.GetLength());
    if (m_Size)
        memcpy(GetPtr(), str.GetPtr(), size_t(m_Size));
}

void CKV_StringBufBase::Append(const CKV_ByteStringC& str)
{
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
    Append(CKV_ByteStringC(buf, len));
}
