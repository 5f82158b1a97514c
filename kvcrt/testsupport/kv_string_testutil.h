// Test helpers for the byte and wide strings: a small traits struct per kind (its string, view
// and character, and conversions from narrow test text), and a runner for tables of edits.
#pragma once

#include "kv_basic_bstring.h"
#include "kv_basic_wstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

template <class S, class V, class C> struct StringKind
{
    using String = S;
    using View = V;
    using Char = C;
    using Text = std::basic_string<C>;

    // Each byte of s widened to one character (so "\xE9" is U+00E9 in a wide string).
    static Text T(const std::string& s)
    {
        Text t;
        for (unsigned char ch : s)
            t.push_back(C(ch));
        return t;
    }
    static String Make(const std::string& s)
    {
        Text t = T(s);
        return String(View(t.data(), KV_STRSIZE(t.size())));
    }
    static Text Of(const String& s) { return Text(s.GetCStr(), size_t(s.GetLength())); }
    // A string whose record has the given capacity and content.
    static String WithCapacity(const std::string& text, KV_STRSIZE capacity)
    {
        String s;
        C* buf = s.GetBuffer(capacity);
        Text t = T(text);
        std::copy(t.begin(), t.end(), buf);
        buf[t.size()] = 0;
        s.ReleaseBuffer(-1);
        return s;
    }
};

using ByteKind = StringKind<CKV_ByteString, CKV_ByteStringC, char>;
using WideKind = StringKind<CKV_WideString, CKV_WideStringC, wchar_t>;

// One edit of a string made from start: what apply returns and the text it leaves.
template <class S> struct EditCase
{
    const char* name;
    const char* start;
    KV_STRSIZE (*apply)(S&);
    KV_STRSIZE result;
    std::string expected;
};

// Runs each edit on a string that shares its record with a copy; the copy must not change.
template <class K, size_t N> void ExpectEdits(const EditCase<typename K::String> (&cases)[N])
{
    for (const EditCase<typename K::String>& c : cases) {
        typename K::String s = K::Make(c.start);
        typename K::String other(s);
        EXPECT_EQ(c.apply(s), c.result) << c.name;
        EXPECT_EQ(K::Of(s), K::T(c.expected)) << c.name;
        EXPECT_EQ(K::Of(other), K::T(c.start)) << c.name << ": a sharing copy must not change";
    }
}

// Characters at both edges of every length of sequence the UTF-8 encoder writes (one to six
// bytes), and values it writes nothing for.
inline std::vector<wchar_t> UTF8LengthEdges()
{
    return {0,
            0x7F,
            0x80,
            0x7FF,
            0x800,
            0xFFFF,
            0x10000,
            0x1FFFFF,
            0x200000,
            0x3FFFFFF,
            0x4000000,
            0x7FFFFFFF,
            wchar_t(-1),
            wchar_t(0x80000000u),
            wchar_t(-0x80)};
}
