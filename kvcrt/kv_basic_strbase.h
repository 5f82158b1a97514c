#pragma once
// The members CKV_ByteString and CKV_WideString share word for word, declared once on the
// character type. An empty CRTP base, so each string still holds just its record pointer.
// The definitions live in kv_basic_strcore.h (they need the shared algorithms) and each
// string unit instantiates its base explicitly.
#include "kv_basic.h"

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

    // Copy-on-write primitives. CopyBeforeWrite and AllocBeforeWrite return false when the
    // record they need cannot be allocated.
    bool CopyBeforeWrite();
    bool AllocBeforeWrite(KV_STRSIZE len);
    void AssignCopy(KV_STRSIZE len, const CharT* lpszSrcData);
    void ConcatCopy(KV_STRSIZE len1, const CharT* lpszSrc1, KV_STRSIZE len2, const CharT* lpszSrc2);
    void ConcatInPlace(KV_STRSIZE len, const CharT* lpszSrcData);

protected:
    CKV_StringBase() = default;

    // The bodies of the strings' own copy and move assignments, which must stay in them.
    const Derived& AssignShared(const Derived& src);
    const Derived& AssignMoved(Derived& src);

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
    const Derived& Self() const { return static_cast<const Derived&>(*this); }
};
