#pragma once
// What the byte and wide strings, their views and their allocator-owned forms share word for
// word, written once on the character type. CKV_StringBase holds the string's one record
// pointer; its definitions live in kv_basic_strcore.h (they need the shared algorithms) and
// each string unit instantiates its base explicitly.
#include "kv_basic.h"
#include "kv_basic_memmgr.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>

namespace kvstring {
// The length of terminated text of either kind.
inline size_t TerminatedLength(const char* p)
{
    return strlen(p);
}
inline size_t TerminatedLength(const wchar_t* p)
{
    return wcslen(p);
}

// The record and editing algorithms behind CKV_StringBase, and what each kind does its own way
// (kv_basic_strcore.h).
template <class S> struct Ops;
template <class S> struct Specific;
} // namespace kvstring

// Shared record: header then m_nAllocLength + 1 characters; the one at m_nDataLength is 0.
template <class CharT> struct KV_StringRecord
{
    KV_INT64 m_nRefs; // 1 when fresh, -1 when locked (never shared again)
    KV_STRSIZE m_nDataLength;
    KV_STRSIZE m_nAllocLength;
    CharT m_String[1];
};

// The operators that mix a string with its view or text: concatenation, and a view on the
// left of a comparison with a string. Friends of an empty base of both the string and its
// view, so that lookup finds them from either operand and converts the other one (text or
// view to a string) as it would for plain functions.
template <class String, class View, class CharT> class CKV_StringMixedOps
{
public:
    friend String operator+(const String& a, const CharT* b) { return String(View(a), View(b)); }
    friend String operator+(const CharT* a, const String& b) { return String(View(a), View(b)); }
    friend String operator+(const String& a, const String& b) { return String(View(a), View(b)); }
    friend String operator+(const String& a, const View& b) { return String(View(a), b); }
    friend String operator+(const String& a, CharT ch) { return String(View(a), View(&ch, 1)); }

    friend bool operator==(const View& a, const String& b) { return b == a; }
    friend bool operator!=(const View& a, const String& b) { return b != a; }
};

// The members of the views (CKV_ByteStringC, CKV_WideStringC) that are the same on both. Unit
// is what a view holds (KV_BYTE for bytes), CharT the character of the text it compares with.
template <class View, class String, class Unit, class CharT>
class CKV_StringViewBase : public CKV_StringMixedOps<String, View, CharT>
{
public:
    CKV_StringViewBase() : m_Ptr(nullptr), m_Length(0) {}
    // Terminated text; null is empty.
    CKV_StringViewBase(const CharT* text) // NOLINT: views convert implicitly
        : CKV_StringViewBase(text, text ? KV_STRSIZE(kvstring::TerminatedLength(text)) : 0)
    {
    }
    CKV_StringViewBase(const CharT* text, KV_STRSIZE len)
        : m_Ptr(reinterpret_cast<const Unit*>(text)), m_Length(text ? len : 0)
    {
    }
    // The string's characters; an empty string gives the default view.
    CKV_StringViewBase(const String& src) // NOLINT
        : CKV_StringViewBase(src.GetLength() ? src.GetCStr() : nullptr, src.GetLength())
    {
    }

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
    friend bool operator==(const CharT* a, const View& b) { return b == View(a); }
    friend bool operator!=(const CharT* a, const View& b) { return !(b == View(a)); }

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
    const Unit* m_Ptr;
    KV_STRSIZE m_Length;
};

// The accessors and members of the allocator-owned strings (CKV_ByteStringL, CKV_WideStringL).
template <class CharT, class ViewT> class CKV_StringLBase
{
public:
    // Frees the characters through pAllocator (null = default manager). The owner must call it:
    // the destructor does not free.
    void Empty(IKV_Allocator* pAllocator)
    {
        if (m_Ptr)
            KV_AllocatorFree(pAllocator, m_Ptr);
        m_Ptr = nullptr;
        m_Length = 0;
    }
    const CharT* GetPtr() const { return m_Ptr; }
    KV_STRSIZE GetLength() const { return m_Length; }
    bool IsEmpty() const { return m_Length == 0; }
    operator ViewT() const { return ViewT(m_Ptr, m_Length); } // NOLINT

    CharT* m_Ptr = nullptr;
    KV_STRSIZE m_Length = 0;
};

// The string itself, on its view and character type. Pattern is how search, replace and trim
// patterns are passed: bytes take a view (embedded 0 bytes are part of it), wide strings
// terminated text. The members whose behaviour differs by kind are declared here once and
// forward to what the kind's unit defines.
//
// Allocation failures: constructors and assignments that need a new record leave the string
// empty; edits of an existing string (concatenation, Insert, Replace, Remove, trimming, case
// changes, GetBuffer) leave it, and every string sharing its record, exactly as it was.
// The manager reports the failure in both cases.
template <class Derived, class View, class CharT, class Pattern = const CharT*>
class CKV_StringBase : public CKV_StringMixedOps<Derived, View, CharT>
{
public:
    using Record = KV_StringRecord<CharT>;

    CKV_StringBase() : m_pData(nullptr) {}
    // A copy shares the record (a locked one is copied); a move takes it.
    CKV_StringBase(const CKV_StringBase& src);
    CKV_StringBase(CKV_StringBase&& src) noexcept : m_pData(src.m_pData) { src.m_pData = nullptr; }
    explicit CKV_StringBase(CharT ch);
    // len < 0: the text is terminated (null pointer -> empty); len 0 -> empty.
    CKV_StringBase(const CharT* text, KV_STRSIZE len = -1); // NOLINT
    CKV_StringBase(const View& src);                        // NOLINT
    CKV_StringBase(const View& str1, const View& str2);

    CKV_StringBase& operator=(const CKV_StringBase& src);
    CKV_StringBase& operator=(CKV_StringBase&& src) noexcept;
    const Derived& operator=(const CharT* lpsz);
    const Derived& operator=(const View& str);
    void Empty();
    void SetAt(KV_STRSIZE index, CharT ch);

    const Derived& operator+=(CharT ch);
    const Derived& operator+=(const CharT* lpsz);
    const Derived& operator+=(const Derived& src);
    const Derived& operator+=(const View& src);

    KV_STRSIZE GetLength() const { return m_pData ? m_pData->m_nDataLength : 0; }
    bool IsEmpty() const { return GetLength() == 0; }
    // The characters, always terminated; empty text for an empty string.
    const CharT* GetCStr() const { return m_pData ? m_pData->m_String : kNoText; }
    CharT GetAt(KV_STRSIZE index) const { return m_pData->m_String[index]; }
    CharT operator[](KV_STRSIZE index) const { return m_pData->m_String[index]; }
    // Exposed for tests of sharing and locking.
    const Record* GetData() const { return m_pData; }

    bool Equal(const View& str) const;
    bool operator==(const Derived& str) const { return m_pData == str.m_pData || Equal(str); }
    bool operator==(const View& str) const { return Equal(str); }
    bool operator==(const CharT* str) const { return Equal(View(str)); }
    bool operator!=(const Derived& str) const { return !(*this == str); }
    bool operator!=(const View& str) const { return !Equal(str); }
    bool operator!=(const CharT* str) const { return !Equal(View(str)); }
    // Unit by unit (unsigned for bytes), a prefix before the longer string.
    bool operator<(const Derived& str) const;

    CharT* GetBuffer(KV_STRSIZE minBufLength);
    void ReleaseBuffer(KV_STRSIZE newLength = -1);
    CharT* LockBuffer();
    void Reserve(KV_STRSIZE len);

    Derived Mid(KV_STRSIZE first) const;
    Derived Mid(KV_STRSIZE first, KV_STRSIZE count) const;
    Derived Left(KV_STRSIZE count) const;
    Derived Right(KV_STRSIZE count) const;

    KV_STRSIZE Find(CharT ch, KV_STRSIZE start = 0) const;
    // Bytes: -1 for an empty pattern. Wide: a null pattern is empty and found at start;
    // the text is searched up to its first U+0000.
    KV_STRSIZE Find(Pattern sub, KV_STRSIZE start = 0) const;
    KV_STRSIZE Insert(KV_STRSIZE index, CharT ch);
    KV_STRSIZE Delete(KV_STRSIZE index, KV_STRSIZE count = 1);
    KV_STRSIZE Remove(CharT ch);
    // The non-overlapping occurrences, left to right; the count. Wide strings are searched up
    // to their first U+0000, and a null new text is empty.
    KV_STRSIZE Replace(Pattern oldText, Pattern newText);
    // White space: tab, line feed, vertical tab, form feed, carriage return and space.
    void TrimRight();
    void TrimLeft();
    // Any character of targets (wide: U+0000 counts as one on the right, and ends the left trim).
    void TrimRight(CharT target);
    void TrimRight(Pattern targets);
    void TrimLeft(CharT target);
    void TrimLeft(Pattern targets);
    // ASCII letters only, up to the first 0 character.
    void MakeLower();
    void MakeUpper();

    // printf-style formatting; a format argument may point into this string. Without memory
    // the string keeps its old value.
    void FormatV(const CharT* lpszFormat, va_list argList);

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
    ~CKV_StringBase();

    template <class> friend struct kvstring::Ops;
    template <class> friend struct kvstring::Specific;

    Record* m_pData;

private:
    static constexpr CharT kNoText[1] = {};

    Derived& Self() { return static_cast<Derived&>(*this); }
    const Derived& Self() const { return static_cast<const Derived&>(*this); }
};
