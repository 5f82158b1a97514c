#pragma once
// Byte strings: the shared copy-on-write CKV_ByteString, its view CKV_ByteStringC, the
// allocator-owned CKV_ByteStringL and the inline CKV_StringBufBase; integer and float
// formatting and the printf-style formatter.
#include "kv_basic.h"
#include "kv_basic_memmgr.h"
#include "kv_basic_strbase.h"

#include <cstdarg>
#include <cstring>

using KV_StringData = KV_StringRecord<char>;

// Non-owning view of bytes; they need not be terminated.
class CKV_ByteStringC : public CKV_StringViewBase<CKV_ByteStringC, CKV_ByteString, KV_BYTE, char>
{
public:
    using CKV_StringViewBase::CKV_StringViewBase;
    CKV_ByteStringC(const KV_BYTE* ptr, KV_STRSIZE len)
        : CKV_StringViewBase(reinterpret_cast<const char*>(ptr), len)
    {
    }

    // The bytes as characters; not necessarily terminated. Null for an empty default view.
    const char* GetCStr() const { return reinterpret_cast<const char*>(m_Ptr); }
    // Up to four bytes from start, first byte most significant, packed into the high bytes.
    KV_DWORD GetID(KV_STRSIZE start = 0) const;
};

// Bytes owned by the caller through an allocator passed to every call (null = default manager).
class CKV_ByteStringL : public CKV_StringLBase<char, CKV_ByteStringC>
{
public:
    // n + 1 bytes, contents unset; null (length 0) when the allocation fails.
    char* AllocBuffer(KV_STRSIZE length, IKV_Allocator* pAllocator);
    KV_STRSIZE Set(const CKV_ByteStringC& src, IKV_Allocator* pAllocator);
};

// Shared, reference-counted copy-on-write byte string; null record = empty. Not thread-safe.
// Allocation failures: see CKV_StringBase.
class CKV_ByteString : public CKV_StringBase<CKV_ByteString, CKV_ByteStringC, char, const CKV_ByteStringC&>
{
public:
    // The base's constructors and assignments stand beside the byte-specific ones below.
    using CKV_StringBase::CKV_StringBase;
    using CKV_StringBase::operator=;

    // A negative length is empty, as is length 0.
    CKV_ByteString(const KV_BYTE* lpsz, KV_STRSIZE len);

    static CKV_ByteString FromUnicode(const wchar_t* ptr, KV_STRSIZE len = -1);
    static CKV_ByteString FromUnicode(const CKV_WideString& str);
    static CKV_ByteString LoadFromFile(const CKV_ByteStringC& fileName);
    // flags: 1 signed, 2 hexadecimal, 4 upper-case hexadecimal digits.
    static CKV_ByteString FormatInteger(int i, KV_DWORD flags = 0);
    // At most six fractional digits; precision is not used.
    static CKV_ByteString FormatFloat(float f, int precision = 0);

    const CKV_ByteString& operator=(const CKV_BinaryBuf& buf);
    void Load(const KV_BYTE* pBuf, KV_STRSIZE len);

    const KV_BYTE* GetPtr() const { return reinterpret_cast<const KV_BYTE*>(GetCStr()); }

    bool EqualNoCase(const CKV_ByteStringC& str) const;
    // -1, 0 or 1, unsigned bytewise, a prefix before the longer string.
    int Compare(const CKV_ByteStringC& str) const;

    KV_STRSIZE ReverseFind(char ch) const;

    // Numbers get the "C" decimal point, on this thread only.
    void Format(const char* lpszFormat, ...) __attribute__((format(printf, 2, 3)));

    void ConvertFrom(const CKV_WideString& str, CKV_CharMap* pCharMap = nullptr);
    CKV_WideString UTF8Decode() const;
    KV_DWORD GetID(KV_STRSIZE start = 0) const;
};

// Defined with the shared algorithms and instantiated in the byte string unit only.
extern template class CKV_StringBase<CKV_ByteString, CKV_ByteStringC, char, const CKV_ByteStringC&>;

CKV_ByteString operator+(const CKV_ByteStringC& str1, const CKV_ByteString& str2);

// A fixed-capacity inline buffer; no terminator is kept. Use CKV_StringBufTemplate<N>.
class CKV_StringBufBase
{
public:
    explicit CKV_StringBufBase(KV_STRSIZE limit) : m_Limit(limit), m_Size(0) {}

    char* GetPtr() { return reinterpret_cast<char*>(this + 1); }
    const char* GetPtr() const { return reinterpret_cast<const char*>(this + 1); }
    KV_STRSIZE GetSize() const { return m_Size; }
    KV_STRSIZE GetLimit() const { return m_Limit; }
    void Empty() { m_Size = 0; }
    CKV_ByteStringC GetStringC() const { return CKV_ByteStringC(GetPtr(), m_Size); }

    void Copy(const CKV_ByteStringC& str);
    void Append(const CKV_ByteStringC& str);
    void Append(int i, KV_DWORD flags = 0);

protected:
    KV_STRSIZE m_Limit;
    KV_STRSIZE m_Size;
};

template <KV_STRSIZE limit> class CKV_StringBufTemplate : public CKV_StringBufBase
{
public:
    CKV_StringBufTemplate() : CKV_StringBufBase(limit) {}
    char m_Buffer[limit];
};

// Writes f with at most six fractional digits (no terminator); returns the length.
// The buffer needs room for 32 characters.
KV_STRSIZE KV_ftoa(float f, char* buf);
// Writes i as FormatInteger does (no terminator); returns the length. Needs 12 characters.
KV_STRSIZE KV_FormatIntegerTo(char* buf, int i, KV_DWORD flags);
