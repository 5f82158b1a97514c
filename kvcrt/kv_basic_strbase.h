#pragma once
// What the byte and wide strings, their views and their allocator-owned forms share word for
// word, written once on the character type. CKV_StringBase is an empty CRTP base, so each
// string still holds just its record pointer; its definitions live in kv_basic_strcore.h (they
// need the shared algorithms) and each string unit instantiates its base explicitly.
#include "kv_basic.h"

#include <cstring>

// Shared record: header then m_nAllocLength + 1 characters; the one at m_nDataLength is 0.
template <class CharT> struct KV_StringRecord
{
    KV_INT64 m_nRefs; // 1 when fresh, -1 when locked (never shared again)
    KV_STRSIZE m_nDataLength;
    KV_STRSIZE m_nAllocLength;
    CharT m_String[1];
};

// The members of the views (CKV_ByteStringC, CKV_WideStringC) that are the same on both. Unit
// is what a view holds (KV_BYTE for bytes), CharT the character of the text it compares with.
template <class View, class Unit, class CharT> class CKV_StringViewBase
{
public:
    const Unit* GetPtr() const { return m_Ptr; }
    KV_STRSIZE GetLength() const { return m_Length; }
    bool IsEmpty() const { return m_Length == 0; }
    Unit GetAt(KV_STRSIZE index) const { return m_Ptr[index]; }
    Unit operator[](KV_STRSIZE index) const { return m_Ptr[index]; }

    // Friends rather than members, so that a view on the left matches them exactly.
    friend bool operator==(const View& a, const View& b)
    {
        return a.m_Length == b.m_Length &&
               (a.m_Length == 0 || memcmp(a.m_Ptr, b.m_Ptr, size_t(a.m_Length) * sizeof(Unit)) == 0);
    }
    friend bool operator!=(const View& a, const View& b) { return !(a == b); }
    friend bool operator==(const View& a, const CharT* b) { return a == View(b); }
    friend bool operator!=(const View& a, const CharT* b) { return !(a == View(b)); }

    // Clamped sub-views.
    View Mid(KV_STRSIZE index, KV_STRSIZE count = -1) const
    {
        if (index < 0)
            index = 0;
        if (index > m_Length)
            return View();
        if (count < 0 || KV_INT64(index) + count > m_Length)
            count = m_Length - index;
        return View(m_Ptr + index, count);
    }
    View Left(KV_STRSIZE count) const { return Mid(0, count); }
    View Right(KV_STRSIZE count) const
    {
        if (count < 0)
            count = 0;
        if (count > m_Length)
            count = m_Length;
        return View(m_Ptr + m_Length - count, count);
    }

protected:
    CKV_StringViewBase(const Unit* ptr, KV_STRSIZE len) : m_Ptr(ptr), m_Length(ptr ? len : 0) {}

    const Unit* m_Ptr;
    KV_STRSIZE m_Length;
};

// The accessors and members of the allocator-owned strings (CKV_ByteStringL, CKV_WideStringL).
template <class CharT, class ViewT> class CKV_StringLBase
{
public:
    const CharT* GetPtr() const { return m_Ptr; }
    KV_STRSIZE GetLength() const { return m_Length; }
    bool IsEmpty() const { return m_Length == 0; }
    operator ViewT() const { return ViewT(m_Ptr, m_Length); } // NOLINT

    CharT* m_Ptr = nullptr;
    KV_STRSIZE m_Length = 0;
};

template <class Derived, class CharT> class CKV_StringBase
{
public:
    void Empty();
    void SetAt(KV_STRSIZE index, CharT ch);

    const Derived& operator=(const CharT* lpsz);
    const Derived& operator+=(CharT ch);
    const Derived& operator+=(const CharT* lpsz);
    const Derived& operator+=(const Derived& src);

    CharT* GetBuffer(KV_STRSIZE minBufLength);
    void ReleaseBuffer(KV_STRSIZE newLength = -1);
    CharT* LockBuffer();
    void Reserve(KV_STRSIZE len);

    Derived Mid(KV_STRSIZE first) const;
    Derived Mid(KV_STRSIZE first, KV_STRSIZE count) const;
    Derived Left(KV_STRSIZE count) const;
    Derived Right(KV_STRSIZE count) const;

    KV_STRSIZE Find(CharT ch, KV_STRSIZE start = 0) const;
    KV_STRSIZE Insert(KV_STRSIZE index, CharT ch);
    KV_STRSIZE Delete(KV_STRSIZE index, KV_STRSIZE count = 1);
    KV_STRSIZE Remove(CharT ch);
    // White space: tab, line feed, vertical tab, form feed, carriage return and space.
    void TrimRight();
    void TrimLeft();
    // ASCII letters only, up to the first 0 character.
    void MakeLower();
    void MakeUpper();

    // Copy-on-write primitives. CopyBeforeWrite and AllocBeforeWrite return false when the
    // record they need cannot be allocated.
    bool CopyBeforeWrite();
    bool AllocBeforeWrite(KV_STRSIZE len);
    void AssignCopy(KV_STRSIZE len, const CharT* lpszSrcData);
    void ConcatCopy(KV_STRSIZE len1, const CharT* lpszSrc1, KV_STRSIZE len2, const CharT* lpszSrc2);
    void ConcatInPlace(KV_STRSIZE len, const CharT* lpszSrcData);

    // Text on the left of a comparison; found through the string on the right.
    friend bool operator==(const CharT* str1, const Derived& str2) { return str2 == str1; }
    friend bool operator!=(const CharT* str1, const Derived& str2) { return str2 != str1; }

protected:
    CKV_StringBase() = default;

    // The bodies of the strings' own copy and move assignments, which must stay in them.
    const Derived& AssignShared(const Derived& src);
    const Derived& AssignMoved(Derived& src);

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
    const Derived& Self() const { return static_cast<const Derived&>(*this); }
};
