#pragma once
// Wide strings (one 32-bit code point per element): the shared copy-on-write
// CKV_WideString, its view CKV_WideStringC and the allocator-owned CKV_WideStringL.
#include "kv_basic.h"
#include "kv_basic_bstring.h"
#include "kv_basic_memmgr.h"

#include <cstdarg>
#include <cwchar>

using KV_WideStringData = KV_StringRecord<wchar_t>;

// Non-owning view of characters; they need not be terminated.
class CKV_WideStringC : public CKV_StringViewBase<CKV_WideStringC, CKV_WideString, wchar_t, wchar_t>
{
public:
    using CKV_StringViewBase::CKV_StringViewBase;
};

// Characters owned by the caller through an allocator passed to every call.
class CKV_WideStringL : public CKV_StringLBase<wchar_t, CKV_WideStringC>
{
public:
    void Set(const CKV_WideStringC& src, IKV_Allocator* pAllocator);
    int GetInteger() const;
    float GetFloat() const;
    void TrimRight(const wchar_t* lpszTargets);
};

// Shared, reference-counted copy-on-write wide string; null record = empty. Not thread-safe.
// Allocation failures: see CKV_StringBase.
class CKV_WideString : public CKV_StringBase<CKV_WideString, CKV_WideStringC, wchar_t>
{
public:
    // The base's constructors and assignments.
    using CKV_StringBase::CKV_StringBase;
    using CKV_StringBase::operator=;

    // Replaces the content with len characters (len < 0: wcslen; null -> empty).
    void InitStr(const wchar_t* ptr, KV_STRSIZE len);

    static CKV_WideString FromLocal(const char* str, KV_STRSIZE len = -1);
    static CKV_WideString FromUTF8(const char* str, KV_STRSIZE len = -1);
    // Each 16-bit unit becomes one character; surrogate pairs are not combined.
    static CKV_WideString FromUTF16LE(const unsigned short* str, KV_STRSIZE len = -1);
    static KV_STRSIZE WStringLength(const unsigned short* str);

    // Only the sign is meaningful; an empty string is below any non-empty text.
    int Compare(const wchar_t* lpsz) const;
    int Compare(const CKV_WideString& str) const;
    // ASCII letters fold; the difference of the first differing folded characters.
    int CompareNoCase(const wchar_t* lpsz) const;

    void Format(const wchar_t* lpszFormat, ...);

    CKV_ByteString UTF8Encode() const;
    // Low 16 bits of each character, low byte first; terminate adds two zero bytes.
    CKV_ByteString UTF16LE_Encode(int terminate = 1) const;
    void ConvertFrom(const CKV_ByteString& str, CKV_CharMap* pCharMap = nullptr);

    int GetInteger() const;
    float GetFloat() const;
};

// Defined with the shared algorithms and instantiated in the wide string unit only.
extern template class CKV_StringBase<CKV_WideString, CKV_WideStringC, wchar_t>;

// Decimal digits before the first ".", then a single-precision fraction; a sign may lead.
// Characters are not checked to be digits.
float KV_wtof(const wchar_t* str, KV_STRSIZE len);
