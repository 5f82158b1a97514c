#pragma once
// Wide strings (one 32-bit code point per element): the shared copy-on-write
// CKV_WideString, its view CKV_WideStringC and the allocator-owned CKV_WideStringL.
#include "kv_basic.h"
#include "kv_basic_bstring.h"
#include "kv_basic_memmgr.h"

#include <cstdarg>
#include <cwchar>

using KV_WideStringData = KV_StringRecord<wchar_t>;

class CKV_WideStringC : public CKV_StringViewBase<CKV_WideStringC, wchar_t, wchar_t>
{
public:
    CKV_WideStringC() : CKV_StringViewBase(nullptr, 0) {}
    CKV_WideStringC(const wchar_t* ptr) // NOLINT: views convert implicitly
        : CKV_StringViewBase(ptr, ptr ? KV_STRSIZE(wcslen(ptr)) : 0)
    {
    }
    CKV_WideStringC(const wchar_t* ptr, KV_STRSIZE len) : CKV_StringViewBase(ptr, len) {}
    CKV_WideStringC(const CKV_WideString& src); // NOLINT
};

// Characters owned by the caller through an allocator passed to every call.
class CKV_WideStringL : public CKV_StringLBase<wchar_t, CKV_WideStringC>
{
public:
    // The owner must call Empty(allocator) first; the destructor does not free.
    ~CKV_WideStringL() = default;

    void Empty(IKV_Allocator* pAllocator);
    void Set(const CKV_WideStringC& src, IKV_Allocator* pAllocator);
    int GetInteger() const;
    float GetFloat() const;
    void TrimRight(const wchar_t* lpszTargets);
};

// Shared, reference-counted copy-on-write wide string; null record = empty. Not thread-safe.
// Allocation failures follow the byte string's rule: new values come out empty, edits of an
// existing value leave it as it was.
class CKV_WideString : public CKV_StringBase<CKV_WideString, wchar_t>
{
public:
    // The base's overloads stand beside the wide-specific ones below.
    using CKV_StringBase::Find;
    using CKV_StringBase::operator=;
    using CKV_StringBase::operator+=;
    using CKV_StringBase::TrimLeft;
    using CKV_StringBase::TrimRight;

    CKV_WideString() : m_pData(nullptr) {}
    CKV_WideString(const CKV_WideString& src);
    CKV_WideString(CKV_WideString&& src) noexcept : m_pData(src.m_pData) { src.m_pData = nullptr; }
    explicit CKV_WideString(wchar_t ch);
    // len < 0: wcslen (null pointer -> empty).
    CKV_WideString(const wchar_t* ptr, KV_STRSIZE len = -1); // NOLINT
    CKV_WideString(const CKV_WideStringC& str);              // NOLINT
    CKV_WideString(const CKV_WideStringC& str1, const CKV_WideStringC& str2);
    ~CKV_WideString();

    // Replaces the content with len characters (len < 0: wcslen; null -> empty).
    void InitStr(const wchar_t* ptr, KV_STRSIZE len);

    static CKV_WideString FromLocal(const char* str, KV_STRSIZE len = -1);
    static CKV_WideString FromUTF8(const char* str, KV_STRSIZE len = -1);
    // Each 16-bit unit becomes one character; surrogate pairs are not combined.
    static CKV_WideString FromUTF16LE(const unsigned short* str, KV_STRSIZE len = -1);
    static KV_STRSIZE WStringLength(const unsigned short* str);

    const CKV_WideString& operator=(const CKV_WideStringC& str);
    const CKV_WideString& operator=(const CKV_WideString& src) { return AssignShared(src); }
    const CKV_WideString& operator=(CKV_WideString&& src) noexcept { return AssignMoved(src); }

    const CKV_WideString& operator+=(const CKV_WideStringC& src);

    KV_STRSIZE GetLength() const { return m_pData ? m_pData->m_nDataLength : 0; }
    bool IsEmpty() const { return GetLength() == 0; }
    // The characters, always terminated; L"" for an empty string.
    const wchar_t* GetCStr() const { return m_pData ? m_pData->m_String : L""; }
    wchar_t GetAt(KV_STRSIZE index) const { return m_pData->m_String[index]; }
    wchar_t operator[](KV_STRSIZE index) const { return m_pData->m_String[index]; }

    bool Equal(const CKV_WideStringC& str) const;
    bool operator==(const wchar_t* str) const { return Equal(CKV_WideStringC(str)); }
    bool operator==(const CKV_WideStringC& str) const { return Equal(str); }
    bool operator==(const CKV_WideString& str) const { return Equal(CKV_WideStringC(str)); }
    bool operator!=(const wchar_t* str) const { return !Equal(CKV_WideStringC(str)); }
    bool operator!=(const CKV_WideStringC& str) const { return !Equal(str); }
    bool operator!=(const CKV_WideString& str) const { return !Equal(CKV_WideStringC(str)); }
    bool operator<(const CKV_WideString& str) const { return Compare(str) < 0; }

    // Only the sign is meaningful; an empty string is below any non-empty text.
    int Compare(const wchar_t* lpsz) const;
    int Compare(const CKV_WideString& str) const;
    // ASCII letters fold; the difference of the first differing folded characters.
    int CompareNoCase(const wchar_t* lpsz) const;

    KV_STRSIZE Find(const wchar_t* lpszSub, KV_STRSIZE start = 0) const;

    KV_STRSIZE Replace(const wchar_t* lpszOld, const wchar_t* lpszNew);
    void TrimRight(wchar_t chTarget);
    void TrimRight(const wchar_t* lpszTargets);
    void TrimLeft(wchar_t chTarget);
    void TrimLeft(const wchar_t* lpszTargets);

    void Format(const wchar_t* lpszFormat, ...);
    void FormatV(const wchar_t* lpszFormat, va_list argList);

    CKV_ByteString UTF8Encode() const;
    // Low 16 bits of each character, low byte first; terminate adds two zero bytes.
    CKV_ByteString UTF16LE_Encode(int terminate = 1) const;
    void ConvertFrom(const CKV_ByteString& str, CKV_CharMap* pCharMap = nullptr);

    int GetInteger() const;
    float GetFloat() const;

    // Exposed for tests of sharing and locking.
    const KV_WideStringData* GetData() const { return m_pData; }

protected:
    template <class> friend struct kvstring::Ops;

    KV_WideStringData* m_pData;
};

// Defined with the shared algorithms and instantiated in the wide string unit only.
extern template class CKV_StringBase<CKV_WideString, wchar_t>;

inline bool operator==(const CKV_WideStringC& str1, const CKV_WideString& str2)
{
    return str2 == str1;
}
inline bool operator!=(const CKV_WideStringC& str1, const CKV_WideString& str2)
{
    return str2 != str1;
}
inline bool operator==(const wchar_t* str1, const CKV_WideStringC& str2)
{
    return str2 == str1;
}
inline bool operator!=(const wchar_t* str1, const CKV_WideStringC& str2)
{
    return str2 != str1;
}

CKV_WideString operator+(const CKV_WideString& str1, const wchar_t* str2);
CKV_WideString operator+(const wchar_t* str1, const CKV_WideString& str2);
CKV_WideString operator+(const CKV_WideString& str1, const CKV_WideString& str2);
CKV_WideString operator+(const CKV_WideString& str1, const CKV_WideStringC& str2);
CKV_WideString operator+(const CKV_WideString& str1, wchar_t ch);

// Decimal digits before the first ".", then a single-precision fraction; a sign may lead.
// Characters are not checked to be digits.
float KV_wtof(const wchar_t* str, KV_STRSIZE len);
