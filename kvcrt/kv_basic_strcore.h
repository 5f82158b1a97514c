#pragma once
// Private to the string units: the copy-on-write record and the editing algorithms shared by
// CKV_ByteString and CKV_WideString, written once on the character type, and the definitions
// of CKV_StringBase's members, which forward to Ops<String>. Only what really differs between
// bytes and wide characters (searching, trimming sets, conversions, the printing of a format)
// stays in the units themselves.
#include "kv_basic_bstring.h"
#include "kv_basic_charmap.h"
#include "kv_basic_format.h"
#include "kv_basic_memmgr.h"
#include "kv_basic_strbase.h"
#include "kv_basic_wstring.h"
#include "kvcrt_sys.h"

#include <cstddef>
#include <cstring>
#include <cwchar>

namespace kvstring {

// Declared without a definition, so using Ops with a string type that has no specialization fails
// to compile.
template <class S> struct Kind;

template <> struct Kind<CKV_ByteString>
{
    using Char = char;
    using Unit = KV_BYTE; // bytes compare unsigned
    using Record = KV_StringData;
    static constexpr KV_INT64 kMaxLength = KV_MAX_ALLOC_SIZE;
    static constexpr const char* kWhiteSpace = "\t\n\v\f\r ";
    using Pattern = const CKV_ByteStringC&;
    static const char* Text(const CKV_ByteStringC& v) { return v.GetCStr(); }
    // The set of the n characters at chars.
    static CKV_ByteStringC Set(const char* chars, KV_STRSIZE n) { return CKV_ByteStringC(chars, n); }
    static void Copy(char* dst, const char* src, size_t n) { memcpy(dst, src, n); }
    static void Move(char* dst, const char* src, size_t n) { memmove(dst, src, n); }
    static bool Same(const char* a, const char* b, size_t n) { return memcmp(a, b, n) == 0; }
    static const char* FindChar(const char* s, char ch) { return strchr(s, ch); }
    static bool Contains(const char* s, char ch, size_t n) { return memchr(s, ch, n) != nullptr; }
    static char* Lower(char* s) { return KVSYS_strlwr(s); }
    static char* Upper(char* s) { return KVSYS_strupr(s); }
};

template <> struct Kind<CKV_WideString>
{
    using Char = wchar_t;
    using Unit = wchar_t;
    using Record = KV_WideStringData;
    // Lengths are counted in characters; the record's bytes must stay within the 32-bit limit.
    static constexpr KV_INT64 kMaxLength = KV_MAX_ALLOC_SIZE / KV_INT64(sizeof(wchar_t));
    static constexpr const wchar_t* kWhiteSpace = L"\t\n\v\f\r ";
    using Pattern = const wchar_t*;
    static const wchar_t* Text(const CKV_WideStringC& v) { return v.GetPtr(); }
    // The set of the n characters at chars, which are terminated.
    static const wchar_t* Set(const wchar_t* chars, KV_STRSIZE) { return chars; }
    static void Copy(wchar_t* dst, const wchar_t* src, size_t n) { wmemcpy(dst, src, n); }
    static void Move(wchar_t* dst, const wchar_t* src, size_t n) { wmemmove(dst, src, n); }
    static bool Same(const wchar_t* a, const wchar_t* b, size_t n) { return wmemcmp(a, b, n) == 0; }
    static const wchar_t* FindChar(const wchar_t* s, wchar_t ch) { return wcschr(s, ch); }
    static bool Contains(const wchar_t* s, wchar_t ch, size_t n) { return wmemchr(s, ch, n) != nullptr; }
    static wchar_t* Lower(wchar_t* s) { return KVSYS_wcslwr(s); }
    static wchar_t* Upper(wchar_t* s) { return KVSYS_wcsupr(s); }
};

// What each kind does its own way: declared once here, defined in the kind's unit (and used
// only there, where the string's base is instantiated).
template <class S> struct Specific
{
    using CharT = typename Kind<S>::Char;
    using Pattern = typename Kind<S>::Pattern;

    static KV_STRSIZE Find(const S& s, Pattern sub, KV_STRSIZE start);
    static KV_STRSIZE Replace(S& s, Pattern oldText, Pattern newText);
    static void TrimRight(S& s, Pattern targets);
    static void TrimLeft(S& s, Pattern targets);
    // Prints format into result, sized from the estimate (false: no memory).
    static bool Print(S& result, const CharT* format, KV_STRSIZE estimate, va_list args);
};

// The map a conversion uses: pMap, or the default one (code page 0) for null.
inline CKV_CharMap* MapOrDefault(CKV_CharMap* pMap)
{
    return pMap ? pMap : CKV_CharMap::GetDefaultMapper(0);
}

// -1, 0 or 1 over the common prefix (compared as U), then the shorter is smaller.
template <typename U> int CompareUnits(const U* a, KV_STRSIZE aLen, const U* b, KV_STRSIZE bLen)
{
    // Stopping at the shorter length keeps both reads inside their texts, whether or not they are
    // terminated.
    KV_STRSIZE minLen = KV_MIN(aLen, bLen);
    for (KV_STRSIZE i = 0; i < minLen; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    if (aLen == bLen)
        return 0;
    // The common prefix is equal here, so length decides: "ab" against "abc" gives -1, and the
    // reverse gives 1.
    return aLen < bLen ? -1 : 1;
}

// The record pointer lives in CKV_StringBase and the mixed operators in an empty base: a
// string is still just that pointer and a view a pointer and a length, as their users expect.
static_assert(sizeof(CKV_ByteString) == sizeof(KV_StringData*), "a byte string is its record pointer");
static_assert(sizeof(CKV_WideString) == sizeof(KV_WideStringData*), "a wide string is its record pointer");
struct PointerAndLength
{
    const void* ptr;
    KV_STRSIZE length;
};
static_assert(sizeof(CKV_ByteStringC) == sizeof(PointerAndLength), "a byte view is a pointer and a length");
static_assert(sizeof(CKV_WideStringC) == sizeof(PointerAndLength), "a wide view is a pointer and a length");

template <class S> struct Ops
{
    using K = Kind<S>;
    using CharT = typename K::Char;
    using Record = typename K::Record;
    // The next occurrence of a pattern in [from, end), or null.
    using Finder = const CharT* (*)(const CharT* from, const CharT* end, const CharT* pat, KV_STRSIZE patLen);

    // A fresh record of capacity len (count 1, length len, terminated), or null for len <= 0
    // and when the manager has no memory.
    static Record* AllocRecord(KV_STRSIZE len)
    {
        // Refusing len <= 0 lets empty results stay a null pointer. A record of length 0 can still
        // arise later, when GetBuffer resets the length or an edit removes the last character.
        if (len <= 0)
            return nullptr;
        // One extra character is reserved for the terminator: len 5 takes the header plus 6 *
        // sizeof(CharT) bytes.
        size_t bytes = offsetof(Record, m_String) + (size_t(len) + 1) * sizeof(CharT);
        Record* pData = static_cast<Record*>(KVMEM_DefaultAlloc2(bytes, 1, 0));
        if (!pData)
            return nullptr;
        pData->m_nRefs = 1;
        pData->m_nDataLength = len;
        // Capacity equals the requested length with no slack, so appending to a freshly copied
        // string needs a new record.
        pData->m_nAllocLength = len;
        // Only the terminator is written; the caller must fill the len characters before it.
        pData->m_String[len] = 0;
        return pData;
    }

    // A record holding a copy of len characters; null for a null source or len <= 0.
    static Record* NewCopy(const CharT* src, KV_STRSIZE len)
    {
        Record* pData = src ? AllocRecord(len) : nullptr;
        if (pData)
            K::Copy(pData->m_String, src, size_t(len));
        return pData;
    }

    static void Release(Record* pData)
    {
        // Frees on the last reference, 1 to 0, and also a locked record, -1 to -2. A count of 3
        // only drops to 2. The pointer may be dangling afterwards, so callers overwrite theirs.
        if (pData && --pData->m_nRefs <= 0)
            KVMEM_DefaultFree(pData, 0);
    }

    // len < 0 means the text is terminated (a null pointer is empty).
    static KV_STRSIZE TextLength(const CharT* p, KV_STRSIZE len)
    {
        if (len < 0)
            return p ? KV_STRSIZE(TerminatedLength(p)) : 0;
        return len;
    }

    // The record a copy of src starts with: shared, or a private copy of a locked one.
    static Record* Share(Record* pData)
    {
        if (pData && pData->m_nRefs < 0)
            return NewCopy(pData->m_String, pData->m_nDataLength);
        if (pData)
            ++pData->m_nRefs;
        return pData;
    }

    // Gives up only this string's reference; others sharing the record keep their text.
    static void Empty(S& s)
    {
        Release(s.m_pData);
        s.m_pData = nullptr;
    }

    // Assignment of len characters: nothing empties, anything else is copied.
    static void AssignText(S& s, const CharT* p, KV_STRSIZE len)
    {
        if (len == 0)
            Empty(s);
        else
            AssignCopy(s, len, p);
    }

    static void Assign(S& s, const S& src)
    {
        // Covers self-assignment, two strings already sharing a record and two null records.
        // Without it, Empty below could free the record about to be taken over.
        if (s.m_pData == src.m_pData)
            return;
        if (src.IsEmpty()) {
            // A lock on either side rules out sharing. A locked target is written in place as long
            // as its capacity suffices; a locked source must keep its record to itself.
            Empty(s);
        } else if ((s.m_pData && s.m_pData->m_nRefs < 0) || src.m_pData->m_nRefs < 0) {
            AssignCopy(s, src.m_pData->m_nDataLength, src.m_pData->m_String);
        } else {
            Empty(s);
            s.m_pData = src.m_pData;
            ++s.m_pData->m_nRefs;
        }
    }

    // Takes over the source's record without touching its count, which leaves src empty. When both
    // already hold the same record, or the target is locked, src keeps its text.
    static void MoveAssign(S& s, S& src)
    {
        if (s.m_pData == src.m_pData)
            return;
        // A locked record keeps its buffer: the characters are copied into it instead.
        if (s.m_pData && s.m_pData->m_nRefs < 0) {
            Assign(s, src);
            return;
        }
        Empty(s);
        s.m_pData = src.m_pData;
        src.m_pData = nullptr;
    }

    static void AppendText(S& s, const CharT* p)
    {
        if (p)
            ConcatInPlace(s, KV_STRSIZE(TerminatedLength(p)), p);
    }

    static void AppendString(S& s, const S& src)
    {
        if (!src.m_pData)
            return;
        // Appending a string to itself: keep the source record alive while this one changes.
        S keep(src);
        // If src is s itself, keep raises the count to 2, which sends ConcatInPlace to a new
        // record instead of writing into the source.
        ConcatInPlace(s, keep.GetLength(), keep.GetCStr());
    }

    // The caller must keep index within the current text, which also means the string may not be
    // empty. Nothing is written when a shared record cannot be copied.
    static void SetAt(S& s, KV_STRSIZE index, CharT ch)
    {
        if (CopyBeforeWrite(s))
            s.m_pData->m_String[index] = ch;
    }

    static int Compare(const S& a, const S& b)
    {
        using Unit = typename K::Unit;
        return CompareUnits(reinterpret_cast<const Unit*>(a.GetCStr()), a.GetLength(),
                            reinterpret_cast<const Unit*>(b.GetCStr()), b.GetLength());
    }

    // Formats into a fresh string, since an argument may point into this string's own buffer;
    // without memory s keeps its old value.
    static void Format(S& s, const CharT* format, va_list args)
    {
        // A format the estimate cannot read is printed as the text of its error instead.
        const CharT* printed = format;
        KV_STRSIZE estimate = kvformat::EstimateLength(printed, args);
        S result;
        if (!Specific<S>::Print(result, printed, estimate, args))
            return;
        result.ReleaseBuffer(-1);
        s = static_cast<S&&>(result);
    }

    // Lengths are compared first, so characters are read only when both sides have the same
    // non-zero length.
    static bool Equal(const S& s, const CharT* p, KV_STRSIZE len)
    {
        // Every empty string equals every empty text, whatever pointer it comes with.
        return s.GetLength() == len && (len == 0 || K::Same(s.m_pData->m_String, p, size_t(len)));
    }

    // Returns room for at least minBufLength characters, keeping the current text. Writing through
    // the pointer does not update the length, so the caller finishes with ReleaseBuffer. Null
    // means that no record could be had, which includes asking an empty string for 0 characters.
    static CharT* GetBuffer(S& s, KV_STRSIZE minBufLength)
    {
        if (!s.m_pData) {
            Record* pData = AllocRecord(minBufLength);
            if (!pData)
                return nullptr;
            // AllocRecord sets the length to the full capacity; the string has no text yet, so
            // both length and terminator are reset.
            pData->m_nDataLength = 0;
            pData->m_String[0] = 0;
            s.m_pData = pData;
            return pData->m_String;
        }
        // A locked record has a negative count and passes this test too, so its buffer stays where
        // it is while it is large enough.
        if (s.m_pData->m_nRefs <= 1 && s.m_pData->m_nAllocLength >= minBufLength)
            return s.m_pData->m_String;
        KV_STRSIZE oldLength = s.m_pData->m_nDataLength;
        // Taking the larger value keeps the text whole: a shared string of 10 characters asked for
        // a buffer of 4 gets capacity 10.
        Record* pData = AllocRecord(KV_MAX(minBufLength, oldLength));
        if (!pData)
            return nullptr;
        K::Copy(pData->m_String, s.m_pData->m_String, size_t(oldLength) + 1);
        pData->m_nDataLength = oldLength;
        Release(s.m_pData);
        s.m_pData = pData;
        return pData->m_String;
    }

    static void ReleaseBuffer(S& s, KV_STRSIZE newLength)
    {
        if (!s.m_pData || !CopyBeforeWrite(s))
            return;
        if (newLength == -1)
            newLength = KV_STRSIZE(TerminatedLength(s.m_pData->m_String));
        if (newLength == 0) {
            Empty(s);
            return;
        }
        s.m_pData->m_nDataLength = newLength;
        s.m_pData->m_String[newLength] = 0;
    }

    static CharT* LockBuffer(S& s)
    {
        // A minimum of 0 accepts a private record as it is and makes a copy of a shared one. An
        // empty string has no record to lock and gives null.
        CharT* p = GetBuffer(s, 0);
        // Without its own record (no memory to unshare) the string must not lock a shared one.
        if (p)
            s.m_pData->m_nRefs = -1;
        return p;
    }

    static void Reserve(S& s, KV_STRSIZE len)
    {
        GetBuffer(s, len);
        ReleaseBuffer(s, s.GetLength());
    }

    // Ensures that the record may be written without other strings noticing. The copy's capacity
    // is just the text length, so spare room in the shared record is not carried over. On false
    // the string is unchanged.
    static bool CopyBeforeWrite(S& s)
    {
        if (!s.m_pData || s.m_pData->m_nRefs <= 1)
            return true;
        Record* pData = NewCopy(s.m_pData->m_String, s.m_pData->m_nDataLength);
        if (!pData)
            return false;
        // The count was above 1, so this cannot be the last reference and a plain decrement is
        // enough.
        --s.m_pData->m_nRefs;
        s.m_pData = pData;
        return true;
    }

    // Makes room for len characters whose old content no longer matters. A reused record still has
    // its old length and a new one has no text, so the caller must write characters, length and
    // terminator.
    static bool AllocBeforeWrite(S& s, KV_STRSIZE len)
    {
        if (s.m_pData && s.m_pData->m_nRefs <= 1 && s.m_pData->m_nAllocLength >= len)
            return true;
        Empty(s);
        s.m_pData = AllocRecord(len);
        return s.m_pData != nullptr;
    }

    static void AssignCopy(S& s, KV_STRSIZE len, const CharT* src)
    {
        // When the record cannot be had the string is left empty: the old value was being
        // replaced anyway, and a half-kept old value would look like a successful assignment.
        if (!AllocBeforeWrite(s, len))
            return;
        // src may be part of this string's own text, for example its tail, so the ranges can
        // overlap.
        K::Move(s.m_pData->m_String, src, size_t(len));
        s.m_pData->m_nDataLength = len;
        s.m_pData->m_String[len] = 0;
    }

    // A record of exactly total characters, or null (reported) beyond the length limit.
    static Record* AllocResult(KV_INT64 total)
    {
        // The check is done on the 64-bit total, before the cast to KV_STRSIZE could cut it down
        // to a wrong, smaller length.
        if (total > K::kMaxLength) {
            KVMEM_ReportOOM(KVMEM_GetDefaultMgr());
            return nullptr;
        }
        return AllocRecord(KV_STRSIZE(total));
    }

    static void ConcatCopy(S& s, KV_STRSIZE len1, const CharT* src1, KV_STRSIZE len2, const CharT* src2)
    {
        // Widening before the addition keeps two long lengths from overflowing before AllocResult
        // checks the sum.
        KV_INT64 total = KV_INT64(len1) + len2;
        if (total == 0)
            return;
        Record* pData = AllocResult(total);
        if (!pData)
            return;
        if (len1)
            K::Copy(pData->m_String, src1, size_t(len1));
        if (len2)
            K::Copy(pData->m_String + len1, src2, size_t(len2));
        // Only now may the old record go: src1 is this string's own text when called from
        // ConcatInPlace, and src2 may point into it too.
        Release(s.m_pData);
        s.m_pData = pData;
    }

    static void ConcatInPlace(S& s, KV_STRSIZE len, const CharT* src)
    {
        if (len <= 0 || !src)
            return;
        Record* pData = s.m_pData;
        if (!pData) {
            s.m_pData = NewCopy(src, len);
            return;
        }
        // Writes in place only if nobody shares the record and the result fits: length 6 plus 3
        // fits capacity 10, while 6 plus 5 goes to ConcatCopy.
        if (pData->m_nRefs <= 1 && KV_INT64(pData->m_nDataLength) + len <= pData->m_nAllocLength) {
            K::Move(pData->m_String + pData->m_nDataLength, src, size_t(len));
            pData->m_nDataLength += len;
            pData->m_String[pData->m_nDataLength] = 0;
            return;
        }
        ConcatCopy(s, pData->m_nDataLength, pData->m_String, len, src);
    }

    // A new string of count characters from index (empty for count <= 0).
    static S Sub(const S& s, KV_STRSIZE index, KV_STRSIZE count)
    {
        S dest;
        // Neither index nor count is checked here; Mid and Edge clamp them first and make sure
        // that the record exists.
        if (count > 0)
            dest.m_pData = NewCopy(s.m_pData->m_String + index, count);
        return dest;
    }

    // Out-of-range arguments are clamped rather than refused. For "abcdef", first 4 and count 5
    // would end at 9, past length 6, so count becomes 2 and the result is "ef". A negative first
    // becomes 0 without shortening count.
    static S Mid(const S& s, KV_STRSIZE first, KV_STRSIZE count)
    {
        if (!s.m_pData)
            return S();
        KV_STRSIZE length = s.m_pData->m_nDataLength;
        if (first < 0)
            first = 0;
        if (count < 0)
            count = 0;
        if (first > length)
            return S();
        if (KV_INT64(first) + count > length)
            count = length - first;
        // The whole string is returned as a copy of s, which avoids duplicating the characters
        // unless s is locked.
        if (first == 0 && count == length)
            return s;
        return Sub(s, first, count);
    }

    static S MidFrom(const S& s, KV_STRSIZE first)
    {
        // With length 6, first 2 leaves 4 characters and first 9 gives -3, which is raised to 0. A
        // negative first gives more than the length, and Mid cuts it back.
        KV_INT64 rest = KV_INT64(s.GetLength()) - first;
        return Mid(s, first, KV_STRSIZE(KV_MAX(KV_INT64(0), KV_MIN(rest, KV_INT64(KV_MAX_ALLOC_SIZE)))));
    }

    // The first (fromEnd false) or last count characters; the whole string is shared.
    static S Edge(const S& s, KV_STRSIZE count, bool fromEnd)
    {
        if (!s.m_pData)
            return S();
        if (count < 0)
            count = 0;
        KV_STRSIZE length = s.m_pData->m_nDataLength;
        if (count >= length)
            return s;
        // The last 2 of 6 characters start at index 4.
        return Sub(s, fromEnd ? length - count : 0, count);
    }

    static KV_STRSIZE Find(const S& s, CharT ch, KV_STRSIZE start)
    {
        KV_STRSIZE length = s.GetLength();
        // An empty string has length 0 and returns here for whatever start, so the record below is
        // not null.
        if (start < 0 || start >= length)
            return -1;
        const CharT* text = s.m_pData->m_String;
        const CharT* found = K::FindChar(text + start, ch);
        // Searching for 0 must not report the terminator as a character of the string.
        if (!found || found - text >= length)
            return -1;
        return KV_STRSIZE(found - text);
    }

    // Returns the new length, or 0 if the string could not grow, in which case it is unchanged. An
    // index outside the text is moved to the nearest end.
    static KV_STRSIZE Insert(S& s, KV_STRSIZE index, CharT ch)
    {
        KV_STRSIZE length = s.GetLength();
        if (index < 0)
            index = 0;
        if (index > length)
            index = length;
        Record* old = s.m_pData;
        if (old && old->m_nRefs <= 1 && old->m_nAllocLength >= length + 1) {
            // The extra character moves the terminator along. Inserting at 1 in "abc" shifts "bc"
            // and its 0, three characters, one place right.
            K::Move(old->m_String + index + 1, old->m_String + index, size_t(length - index) + 1);
            old->m_String[index] = ch;
            old->m_nDataLength = length + 1;
            return length + 1;
        }
        if (length >= K::kMaxLength)
            return 0;
        Record* pData = AllocRecord(length + 1);
        if (!pData)
            return 0;
        if (old) {
            K::Copy(pData->m_String, old->m_String, size_t(index));
            // Leaves a gap of one at index for ch; AllocRecord has already placed the terminator.
            K::Copy(pData->m_String + index + 1, old->m_String + index, size_t(length - index));
        }
        pData->m_String[index] = ch;
        Release(old);
        s.m_pData = pData;
        return length + 1;
    }

    // Returns the length after deletion, which is the old length when nothing was deleted.
    // Deleting everything keeps the record, with length 0.
    static KV_STRSIZE Delete(S& s, KV_STRSIZE index, KV_STRSIZE count)
    {
        if (!s.m_pData)
            return 0;
        if (index < 0)
            index = 0;
        KV_STRSIZE length = s.m_pData->m_nDataLength;
        if (count <= 0 || index >= length || !CopyBeforeWrite(s))
            return length;
        CharT* text = s.m_pData->m_String;
        // Compared in 64 bits because count may be huge. In "abcdef", index 1 and count 2 moves
        // "def" with its terminator to 1, leaving length 4; a count reaching the end just cuts at
        // index.
        if (KV_INT64(index) + count < length) {
            K::Move(text + index, text + index + count, size_t(length - index - count) + 1);
            s.m_pData->m_nDataLength = length - count;
        } else {
            text[index] = 0;
            s.m_pData->m_nDataLength = index;
        }
        return s.m_pData->m_nDataLength;
    }

    static KV_STRSIZE Remove(S& s, CharT ch)
    {
        // Looking first avoids copying a shared record when there is nothing to remove.
        if (!s.m_pData || !K::Contains(s.m_pData->m_String, ch, size_t(s.m_pData->m_nDataLength)))
            return 0;
        if (!CopyBeforeWrite(s))
            return 0;
        CharT* src = s.m_pData->m_String;
        CharT* end = src + s.m_pData->m_nDataLength;
        // dst trails src and advances only for kept characters, so one pass compacts the text in
        // place. Removing 'a' from "banana" writes "bnn"; src ends at 6 and dst at 3, so 3 were
        // removed.
        CharT* dst = src;
        for (; src < end; ++src) {
            if (*src != ch)
                *dst++ = *src;
        }
        *dst = 0;
        KV_STRSIZE removed = KV_STRSIZE(src - dst);
        s.m_pData->m_nDataLength -= removed;
        return removed;
    }

    // In place with mapper (KVSYS_strlwr and its kin: ASCII letters only, up to the first 0).
    static void ChangeCase(S& s, CharT* (*mapper)(CharT*))
    {
        if (!s.m_pData || !CopyBeforeWrite(s))
            return;
        mapper(s.m_pData->m_String);
    }

    // Removes trailing characters for which isTarget holds.
    template <class Pred> static void TrimRight(S& s, Pred isTarget)
    {
        if (!s.m_pData)
            return;
        KV_STRSIZE pos = s.m_pData->m_nDataLength;
        while (pos > 0 && isTarget(s.m_pData->m_String[pos - 1]))
            --pos;
        // The scan only reads, so a shared record is copied only if something is really trimmed.
        if (pos == s.m_pData->m_nDataLength || !CopyBeforeWrite(s))
            return;
        s.m_pData->m_String[pos] = 0;
        s.m_pData->m_nDataLength = pos;
    }

    // Removes leading characters for which isTarget holds; the rest moves to the start.
    template <class Pred> static void TrimLeft(S& s, Pred isTarget)
    {
        if (!s.m_pData)
            return;
        KV_STRSIZE length = s.m_pData->m_nDataLength;
        KV_STRSIZE pos = 0;
        while (pos < length && isTarget(s.m_pData->m_String[pos]))
            ++pos;
        if (pos == 0 || !CopyBeforeWrite(s))
            return;
        KV_STRSIZE remaining = length - pos;
        // Moves the terminator too: "  ab" has pos 2 and remaining 2, so three characters go to
        // the start.
        K::Move(s.m_pData->m_String, s.m_pData->m_String + pos, size_t(remaining) + 1);
        s.m_pData->m_nDataLength = remaining;
    }

    // Replaces the non-overlapping occurrences that find reports, left to right, building a
    // record of exactly the result length. Returns the count (0 when the record cannot be had).
    static KV_STRSIZE Replace(S& s, const CharT* oldText, KV_STRSIZE oldLen, const CharT* newText,
                              KV_STRSIZE newLen, Finder find)
    {
        // The string must have a record and oldLen must be above 0; otherwise the search could
        // report the same place forever.
        const KV_STRSIZE length = s.m_pData->m_nDataLength;
        const CharT* text = s.m_pData->m_String;
        const CharT* end = text + length;
        KV_STRSIZE count = 0;
        for (const CharT* p = text; (p = find(p, end, oldText, oldLen)); p += oldLen)
            ++count;
        if (count == 0)
            return 0;
        // Each replacement changes the length by the same amount: "a-b-c" with "-" replaced by
        // "++" gives 5 + (2 - 1) * 2 = 7.
        KV_INT64 newLength = KV_INT64(length) + KV_INT64(newLen - oldLen) * count;
        if (newLength == 0) {
            Empty(s);
            return count;
        }
        Record* pData = AllocResult(newLength);
        if (!pData)
            return 0;
        CharT* out = pData->m_String;
        const CharT* p = text;
        for (KV_STRSIZE done = 0; done < count; ++done) {
            // The source text has not changed since counting, so the same searches succeed again
            // and found is not null.
            const CharT* found = find(p, end, oldText, oldLen);
            K::Copy(out, p, size_t(found - p));
            out += found - p;
            if (newLen)
                K::Copy(out, newText, size_t(newLen));
            out += newLen;
            p = found + oldLen;
        }
        K::Copy(out, p, size_t(end - p));
        // Released last because the source text, and possibly newText, lies in the old record.
        Release(s.m_pData);
        s.m_pData = pData;
        return count;
    }
};

} // namespace kvstring

// CKV_StringBase's members: each forwards to the shared algorithm for its string type.
// Instantiated once per string in its own unit.

template <class D, class V, class C, class P>
CKV_StringBase<D, V, C, P>::CKV_StringBase(const CKV_StringBase& src)
    : m_pData(kvstring::Ops<D>::Share(src.m_pData))
{
}

template <class D, class V, class C, class P>
CKV_StringBase<D, V, C, P>::CKV_StringBase(C ch) : m_pData(kvstring::Ops<D>::NewCopy(&ch, 1))
{
}

template <class D, class V, class C, class P>
CKV_StringBase<D, V, C, P>::CKV_StringBase(const C* text, KV_STRSIZE len)
    : m_pData(kvstring::Ops<D>::NewCopy(text, kvstring::Ops<D>::TextLength(text, len)))
{
}

template <class D, class V, class C, class P>
CKV_StringBase<D, V, C, P>::CKV_StringBase(const V& src)
    : m_pData(kvstring::Ops<D>::NewCopy(kvstring::Kind<D>::Text(src), src.GetLength()))
{
}

template <class D, class V, class C, class P>
CKV_StringBase<D, V, C, P>::CKV_StringBase(const V& str1, const V& str2) : m_pData(nullptr)
{
    using K = kvstring::Kind<D>;
    ConcatCopy(str1.GetLength(), K::Text(str1), str2.GetLength(), K::Text(str2));
}

template <class D, class V, class C, class P> CKV_StringBase<D, V, C, P>::~CKV_StringBase()
{
    kvstring::Ops<D>::Release(m_pData);
}

template <class D, class V, class C, class P>
CKV_StringBase<D, V, C, P>& CKV_StringBase<D, V, C, P>::operator=(const CKV_StringBase& src)
{
    kvstring::Ops<D>::Assign(Self(), src.Self());
    return *this;
}

template <class D, class V, class C, class P>
CKV_StringBase<D, V, C, P>& CKV_StringBase<D, V, C, P>::operator=(CKV_StringBase&& src) noexcept
{
    kvstring::Ops<D>::MoveAssign(Self(), src.Self());
    return *this;
}

template <class D, class V, class C, class P> const D& CKV_StringBase<D, V, C, P>::operator=(const V& str)
{
    kvstring::Ops<D>::AssignText(Self(), kvstring::Kind<D>::Text(str), str.GetLength());
    return Self();
}

template <class D, class V, class C, class P> const D& CKV_StringBase<D, V, C, P>::operator+=(const V& src)
{
    ConcatInPlace(src.GetLength(), kvstring::Kind<D>::Text(src));
    return Self();
}

template <class D, class V, class C, class P> bool CKV_StringBase<D, V, C, P>::Equal(const V& str) const
{
    return kvstring::Ops<D>::Equal(Self(), kvstring::Kind<D>::Text(str), str.GetLength());
}

template <class D, class V, class C, class P> bool CKV_StringBase<D, V, C, P>::operator<(const D& str) const
{
    return kvstring::Ops<D>::Compare(Self(), str) < 0;
}

template <class D, class V, class C, class P> void CKV_StringBase<D, V, C, P>::Empty()
{
    kvstring::Ops<D>::Empty(Self());
}

template <class D, class V, class C, class P> void CKV_StringBase<D, V, C, P>::SetAt(KV_STRSIZE index, C ch)
{
    kvstring::Ops<D>::SetAt(Self(), index, ch);
}

template <class D, class V, class C, class P> const D& CKV_StringBase<D, V, C, P>::operator=(const C* lpsz)
{
    using Ops = kvstring::Ops<D>;
    Ops::AssignText(Self(), lpsz, Ops::TextLength(lpsz, -1));
    return Self();
}

template <class D, class V, class C, class P> const D& CKV_StringBase<D, V, C, P>::operator+=(C ch)
{
    kvstring::Ops<D>::ConcatInPlace(Self(), 1, &ch);
    return Self();
}

template <class D, class V, class C, class P> const D& CKV_StringBase<D, V, C, P>::operator+=(const C* lpsz)
{
    kvstring::Ops<D>::AppendText(Self(), lpsz);
    return Self();
}

template <class D, class V, class C, class P> const D& CKV_StringBase<D, V, C, P>::operator+=(const D& src)
{
    kvstring::Ops<D>::AppendString(Self(), src);
    return Self();
}

template <class D, class V, class C, class P>
C* CKV_StringBase<D, V, C, P>::GetBuffer(KV_STRSIZE minBufLength)
{
    return kvstring::Ops<D>::GetBuffer(Self(), minBufLength);
}

template <class D, class V, class C, class P>
void CKV_StringBase<D, V, C, P>::ReleaseBuffer(KV_STRSIZE newLength)
{
    kvstring::Ops<D>::ReleaseBuffer(Self(), newLength);
}

template <class D, class V, class C, class P> C* CKV_StringBase<D, V, C, P>::LockBuffer()
{
    return kvstring::Ops<D>::LockBuffer(Self());
}

template <class D, class V, class C, class P> void CKV_StringBase<D, V, C, P>::Reserve(KV_STRSIZE len)
{
    kvstring::Ops<D>::Reserve(Self(), len);
}

template <class D, class V, class C, class P> D CKV_StringBase<D, V, C, P>::Mid(KV_STRSIZE first) const
{
    return kvstring::Ops<D>::MidFrom(Self(), first);
}

template <class D, class V, class C, class P>
D CKV_StringBase<D, V, C, P>::Mid(KV_STRSIZE first, KV_STRSIZE count) const
{
    return kvstring::Ops<D>::Mid(Self(), first, count);
}

template <class D, class V, class C, class P> D CKV_StringBase<D, V, C, P>::Left(KV_STRSIZE count) const
{
    return kvstring::Ops<D>::Edge(Self(), count, false);
}

template <class D, class V, class C, class P> D CKV_StringBase<D, V, C, P>::Right(KV_STRSIZE count) const
{
    return kvstring::Ops<D>::Edge(Self(), count, true);
}

template <class D, class V, class C, class P>
KV_STRSIZE CKV_StringBase<D, V, C, P>::Find(C ch, KV_STRSIZE start) const
{
    return kvstring::Ops<D>::Find(Self(), ch, start);
}

template <class D, class V, class C, class P>
KV_STRSIZE CKV_StringBase<D, V, C, P>::Find(P sub, KV_STRSIZE start) const
{
    return kvstring::Specific<D>::Find(Self(), sub, start);
}

template <class D, class V, class C, class P>
KV_STRSIZE CKV_StringBase<D, V, C, P>::Replace(P oldText, P newText)
{
    return kvstring::Specific<D>::Replace(Self(), oldText, newText);
}

template <class D, class V, class C, class P> void CKV_StringBase<D, V, C, P>::TrimRight(P targets)
{
    kvstring::Specific<D>::TrimRight(Self(), targets);
}

template <class D, class V, class C, class P> void CKV_StringBase<D, V, C, P>::TrimLeft(P targets)
{
    kvstring::Specific<D>::TrimLeft(Self(), targets);
}

// A set of one, terminated for the kinds that take terminated sets.
template <class D, class V, class C, class P> void CKV_StringBase<D, V, C, P>::TrimRight(C target)
{
    const C set[2] = {target, 0};
    TrimRight(kvstring::Kind<D>::Set(set, 1));
}

template <class D, class V, class C, class P> void CKV_StringBase<D, V, C, P>::TrimLeft(C target)
{
    const C set[2] = {target, 0};
    TrimLeft(kvstring::Kind<D>::Set(set, 1));
}

template <class D, class V, class C, class P>
KV_STRSIZE CKV_StringBase<D, V, C, P>::Insert(KV_STRSIZE index, C ch)
{
    return kvstring::Ops<D>::Insert(Self(), index, ch);
}

template <class D, class V, class C, class P>
KV_STRSIZE CKV_StringBase<D, V, C, P>::Delete(KV_STRSIZE index, KV_STRSIZE count)
{
    return kvstring::Ops<D>::Delete(Self(), index, count);
}

template <class D, class V, class C, class P> KV_STRSIZE CKV_StringBase<D, V, C, P>::Remove(C ch)
{
    return kvstring::Ops<D>::Remove(Self(), ch);
}

template <class D, class V, class C, class P> void CKV_StringBase<D, V, C, P>::TrimRight()
{
    TrimRight(kvstring::Kind<D>::kWhiteSpace);
}

template <class D, class V, class C, class P> void CKV_StringBase<D, V, C, P>::TrimLeft()
{
    TrimLeft(kvstring::Kind<D>::kWhiteSpace);
}

template <class D, class V, class C, class P> void CKV_StringBase<D, V, C, P>::MakeLower()
{
    kvstring::Ops<D>::ChangeCase(Self(), kvstring::Kind<D>::Lower);
}

template <class D, class V, class C, class P> void CKV_StringBase<D, V, C, P>::MakeUpper()
{
    kvstring::Ops<D>::ChangeCase(Self(), kvstring::Kind<D>::Upper);
}

template <class D, class V, class C, class P>
void CKV_StringBase<D, V, C, P>::FormatV(const C* lpszFormat, va_list argList)
{
    kvstring::Ops<D>::Format(Self(), lpszFormat, argList);
}

template <class D, class V, class C, class P> bool CKV_StringBase<D, V, C, P>::CopyBeforeWrite()
{
    return kvstring::Ops<D>::CopyBeforeWrite(Self());
}

template <class D, class V, class C, class P>
bool CKV_StringBase<D, V, C, P>::AllocBeforeWrite(KV_STRSIZE len)
{
    return kvstring::Ops<D>::AllocBeforeWrite(Self(), len);
}

template <class D, class V, class C, class P>
void CKV_StringBase<D, V, C, P>::AssignCopy(KV_STRSIZE len, const C* lpszSrcData)
{
    kvstring::Ops<D>::AssignCopy(Self(), len, lpszSrcData);
}

template <class D, class V, class C, class P>
void CKV_StringBase<D, V, C, P>::ConcatCopy(KV_STRSIZE len1, const C* lpszSrc1, KV_STRSIZE len2,
                                            const C* lpszSrc2)
{
    kvstring::Ops<D>::ConcatCopy(Self(), len1, lpszSrc1, len2, lpszSrc2);
}

template <class D, class V, class C, class P>
void CKV_StringBase<D, V, C, P>::ConcatInPlace(KV_STRSIZE len, const C* lpszSrcData)
{
    kvstring::Ops<D>::ConcatInPlace(Self(), len, lpszSrcData);
}
