// The rules byte and wide strings share (record, sharing, locking, editing, formatting and
// allocation failures), run as typed tests for both kinds. What only one kind has lives in
// test_kv_basic_bstring.cpp and test_kv_basic_wstring.cpp.
#include "kv_basic_bstring.h"
#include "kv_basic_wstring.h"
#include "kv_counting_sysmgr.h"
#include "kv_string_testutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <sys/types.h>
#include <utility>

namespace {

// The literal for the character type: TXT("ab") is "ab" or L"ab".
template <class C> const C* Lit(const char* narrow, const wchar_t* wide);
// Only the char and wchar_t versions have a body, so using another character type does not build.
// The caller passes both spellings and the one not needed is ignored.
template <> const char* Lit<char>(const char* narrow, const wchar_t*)
{
    return narrow;
}
template <> const wchar_t* Lit<wchar_t>(const char*, const wchar_t* wide)
{
    return wide;
}
// L##x pastes the prefix onto the argument, so x has to be a string literal. The macro also
// expects a type named C at the point of use, which is why the tests that use it declare one.
#define TXT(x) Lit<C>(x, L##x)

// The fixture has no state. K supplies the types and the helpers: K::Of gives a string's text and
// K::T turns an expected narrow text into the same form, so one table of narrow literals serves
// both kinds.
template <class K> class StringTest : public ::testing::Test
{
};
using StringKinds = ::testing::Types<ByteKind, WideKind>;
TYPED_TEST_SUITE(StringTest, StringKinds);

} // namespace

TYPED_TEST(StringTest, Construction)
{
    using K = TypeParam;
    using S = typename K::String;
    using V = typename K::View;
    using C = typename K::Char;
    // 0xC4 is above 127 and negative where char is signed. The row that uses it checks that the
    // character is stored unchanged.
    const C high = C(0xC4);
    struct Case
    {
        const char* name;
        S value;
        std::string expected;
        bool hasRecord;
    };
    // The last column tells whether the value has a record. Rows with an empty result expect none,
    // whichever way they were made, so GetData() is null there.
    const Case cases[] = {
        {"null with -1", S(static_cast<const C*>(nullptr), -1), "", false},
        {"null with a length", S(static_cast<const C*>(nullptr), 3), "", false},
        {"abc with length 0", S(TXT("abc"), 0), "", false},
        {"abc terminated", S(TXT("abc")), "abc", true},
        {"prefix by length", S(TXT("abcdef"), 2), "ab", true},
        {"single char", S(C('q')), "q", true},
        {"single high char", S(high), "\xC4", true},
        {"empty view", S(V()), "", false},
        {"view", S(V(TXT("hello"), 4)), "hell", true},
        {"two views", S(V(TXT("ab")), V(TXT("cd"))), "abcd", true},
        {"two empty views", S(V(), V(TXT(""))), "", false},
        {"concat operator", S(TXT("ab")) + TXT("cd"), "abcd", true},
        {"concat text and char", S(TXT("x")) + TXT("y") + C('z'), "xyz", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(K::Of(c.value), K::T(c.expected)) << c.name;
        EXPECT_EQ(c.value.GetLength(), KV_STRSIZE(c.expected.size())) << c.name;
        EXPECT_EQ(c.value.GetData() != nullptr, c.hasRecord) << c.name;
        // GetCStr has to point to a terminated text even when there is no record, so the empty
        // rows read a zero at index 0.
        EXPECT_EQ(c.value.GetCStr()[c.value.GetLength()], 0) << c.name;
    }
}

// Concatenation and comparison take strings, views, text and characters on either side, each
// converted as needed; the results do not depend on which form an operand has.
TYPED_TEST(StringTest, MixedOperandsConvert)
{
    using K = TypeParam;
    using S = typename K::String;
    using V = typename K::View;
    using C = typename K::Char;
    const S ab = K::Make("ab");
    const V cd(TXT("cd"));
    struct Case
    {
        const char* name;
        S got;
        std::string expected;
    };
    const Case cases[] = {
        {"string + text", ab + TXT("cd"), "abcd"}, {"text + string", TXT("cd") + ab, "cdab"},
        {"string + string", ab + ab, "abab"},      {"string + view", ab + cd, "abcd"},
        {"view + string", cd + ab, "cdab"},        {"string + char", ab + C('!'), "ab!"},
        {"empty + empty", S() + S(), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(K::Of(c.got), K::T(c.expected)) << c.name;

    // text has a record of its own and cd looks at a literal with the same characters, so the
    // equalities below hold only if contents are compared, not addresses.
    const S text = K::Make("cd");
    EXPECT_TRUE(cd == text);
    EXPECT_FALSE(cd != text);
    EXPECT_TRUE(V(TXT("ab")) != text);
    EXPECT_TRUE(TXT("cd") == cd);
    EXPECT_TRUE(TXT("ab") != cd);
    EXPECT_TRUE(TXT("cd") == text);
    // Both directions are checked, since an operator that returned true for unequal strings in
    // general would pass the first line alone.
    EXPECT_TRUE(ab < text);
    EXPECT_FALSE(text < ab);
}

TYPED_TEST(StringTest, CopiesShareAndLockedRecordsDoNot)
{
    using K = TypeParam;
    using S = typename K::String;
    S a = K::Make("hello");
    S b(a);
    EXPECT_EQ(a.GetData(), b.GetData());
    // The count is the number of strings that use the record, here a and b.
    EXPECT_EQ(a.GetData()->m_nRefs, 2);

    // Self-assignment and assignment of a copy keep one shared record.
    a = a;
    a = b;
    b = a;
    EXPECT_EQ(a.GetData(), b.GetData());
    EXPECT_EQ(a.GetData()->m_nRefs, 2);
    EXPECT_EQ(K::Of(a), K::T("hello"));

    // A write unshares.
    b.SetAt(0, 'j');
    EXPECT_EQ(K::Of(a), K::T("hello"));
    EXPECT_EQ(K::Of(b), K::T("jello"));
    EXPECT_NE(a.GetData(), b.GetData());
    // b copied the record before writing and gave up its share of the old one, which takes the
    // count from 2 back to 1.
    EXPECT_EQ(a.GetData()->m_nRefs, 1);

    // A locked record is copied, never shared.
    auto* locked = a.LockBuffer();
    EXPECT_EQ(a.GetData()->m_nRefs, -1);
    S c(a);
    EXPECT_NE(c.GetData(), a.GetData());
    c.SetAt(1, 'u');
    EXPECT_EQ(K::Of(a), K::T("hello"));
    EXPECT_EQ(K::Of(c), K::T("hullo"));
    S d;
    // d already exists, so this goes through assignment, where c above used the copy constructor.
    // Both have to respect the lock.
    d = a;
    EXPECT_NE(d.GetData(), a.GetData());
    // Assigning into a locked string copies the characters into its own buffer.
    a = c;
    // The holder of locked still uses that address, so the five characters of "hullo" go into the
    // existing buffer. Switching to c's record would leave the pointer behind.
    EXPECT_EQ(a.GetCStr(), locked);
    EXPECT_EQ(K::Of(a), K::T("hullo"));
    EXPECT_EQ(a.GetData()->m_nRefs, -1);
    // Moving into a locked string copies too, into the same buffer while it fits.
    a = K::Make("jelly");
    EXPECT_EQ(a.GetCStr(), locked);
    EXPECT_EQ(K::Of(a), K::T("jelly"));
    EXPECT_EQ(a.GetData()->m_nRefs, -1);
    // d was copied while a still read "hello", and later changes to a did not reach it. Its record
    // is not locked, and the move must leave d empty.
    S moved(std::move(d));
    EXPECT_EQ(K::Of(moved), K::T("hello"));
    EXPECT_TRUE(d.IsEmpty());
}

TYPED_TEST(StringTest, AssignmentAndAppending)
{
    using K = TypeParam;
    using S = typename K::String;
    using V = typename K::View;
    using C = typename K::Char;
    struct Case
    {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so a row can carry its
        // operation.
        void (*apply)(S&);
        std::string expected;
        bool hasRecord;
    };
    // In two rows the string is its own source. "own sub-view" takes two characters from index 1
    // of "string", giving "tr", and "append itself" reads the text while the string grows. The old
    // characters must stay readable until they have been copied. A null text empties the string
    // when assigned but adds nothing when appended.
    const Case cases[] = {
        {"null pointer empties", [](S& s) { s = static_cast<const C*>(nullptr); }, "", false},
        {"empty text empties", [](S& s) { s = TXT(""); }, "", false},
        {"text", [](S& s) { s = TXT("xyz"); }, "xyz", true},
        {"empty view empties", [](S& s) { s = V(); }, "", false},
        {"view", [](S& s) { s = V(TXT("12345"), 3); }, "123", true},
        {"empty string empties", [](S& s) { s = S(); }, "", false},
        {"own sub-view", [](S& s) { s = V(s).Mid(1, 2); }, "tr", true},
        {"append char", [](S& s) { s += C('X'); }, "stringX", true},
        {"append text", [](S& s) { s += TXT("-more"); }, "string-more", true},
        {"append null text", [](S& s) { s += static_cast<const C*>(nullptr); }, "string", true},
        {"append itself", [](S& s) { s += s; }, "stringstring", true},
        {"append view", [](S& s) { s += V(TXT("++")); }, "string++", true},
        {"append empty view", [](S& s) { s += V(); }, "string", true},
    };
    for (const Case& c : cases) {
        S s = K::Make("string");
        c.apply(s);
        EXPECT_EQ(K::Of(s), K::T(c.expected)) << c.name;
        EXPECT_EQ(s.GetData() != nullptr, c.hasRecord) << c.name;
    }
}

TYPED_TEST(StringTest, GrowthIsExact)
{
    using K = TypeParam;
    using S = typename K::String;
    using C = typename K::Char;
    S s = K::Make("ab");
    s += TXT("cd");
    // 2 + 2 characters give a capacity of exactly 4. No spare room is added, so a further append
    // needs another record.
    EXPECT_EQ(s.GetData()->m_nAllocLength, 4);
    S three = K::Make("ab");
    three += TXT("c");
    EXPECT_EQ(three.GetData()->m_nAllocLength, 3);
    // A capacity of 10 has room for 2 + 4 = 6 characters, so the append below writes in place and
    // the record pointer stays the same.
    S roomy = K::WithCapacity("ab", 10);
    const auto* record = roomy.GetData();
    roomy += TXT("cdef");
    EXPECT_EQ(roomy.GetData(), record);
    EXPECT_EQ(K::Of(roomy), K::T("abcdef"));
    // The record would still hold a seventh character, but it is shared from here on, so the next
    // append must leave it alone. The new record is sized for the 7 characters needed and does not
    // inherit the capacity of 10.
    S shared(roomy);
    roomy += TXT("g");
    EXPECT_NE(roomy.GetData(), shared.GetData());
    EXPECT_EQ(roomy.GetData()->m_nAllocLength, 7);
    EXPECT_EQ(K::Of(shared), K::T("abcdef"));
}

TYPED_TEST(StringTest, BufferControl)
{
    using K = TypeParam;
    using S = typename K::String;
    S empty;
    // With no record and no characters asked for, there is nothing to hand out. Locking an empty
    // string gives null for the same reason.
    EXPECT_EQ(empty.GetBuffer(0), nullptr);
    EXPECT_EQ(empty.LockBuffer(), nullptr);

    S s;
    // This reserves 8 characters but leaves the length at 0. Characters written through buf count
    // as text only after ReleaseBuffer.
    auto* buf = s.GetBuffer(8);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(buf[0], 0);
    buf[0] = 'a';
    buf[1] = 'b';
    buf[2] = 'c';
    buf[3] = 0;
    // Without an argument the length is taken from the first zero, which is why the terminator at
    // index 3 is written first. The result has length 3 and keeps its capacity of 8.
    s.ReleaseBuffer();
    EXPECT_EQ(K::Of(s), K::T("abc"));
    EXPECT_EQ(s.GetData()->m_nAllocLength, 8);

    // A shared record is copied with max(n, length) capacity.
    S t(s);
    // The request for 2 is less than the 3 characters held, so the copy gets room for 3 and loses
    // no text. The source's capacity of 8 is not carried over.
    auto* tb = t.GetBuffer(2);
    EXPECT_NE(tb, s.GetCStr());
    EXPECT_EQ(t.GetData()->m_nAllocLength, 3);
    EXPECT_EQ(K::Of(t), K::T("abc"));

    // An explicit length cuts the text at that point without looking for a zero.
    s.ReleaseBuffer(2);
    EXPECT_EQ(K::Of(s), K::T("ab"));
    // Length 0 gives up the record altogether, whereas trimming a string to nothing keeps one, as
    // the Trimming test shows.
    s.ReleaseBuffer(0);
    EXPECT_EQ(s.GetData(), nullptr);

    S r = K::Make("xy");
    // Reserve raises the capacity only; text and length stay.
    r.Reserve(50);
    EXPECT_EQ(K::Of(r), K::T("xy"));
    EXPECT_EQ(r.GetData()->m_nAllocLength, 50);
}

TYPED_TEST(StringTest, MidLeftRight)
{
    using K = TypeParam;
    using S = typename K::String;
    S hello = K::Make("hello");
    struct Case
    {
        const char* name;
        S result;
        std::string expected;
        bool shares;
    };
    // A negative start counts as 0 without shortening the count, so Mid(-3, 2) gives "he". A count
    // past the end is cut, so Mid(3, 100) gives "lo", and a negative count gives an empty string.
    // When the result is the whole text, it shares the record instead of allocating a new one.
    const Case cases[] = {
        {"Mid(-3, 2)", hello.Mid(-3, 2), "he", false},
        {"Mid(7, 2)", hello.Mid(7, 2), "", false},
        {"Mid(3, 100)", hello.Mid(3, 100), "lo", false},
        {"Mid(0, 5) shares", hello.Mid(0, 5), "hello", true},
        {"Mid(-1, 5) shares", hello.Mid(-1, 5), "hello", true},
        {"Mid(2, -1)", hello.Mid(2, -1), "", false},
        {"Mid(5, 1)", hello.Mid(5, 1), "", false},
        {"Mid(2)", hello.Mid(2), "llo", false},
        {"Mid(0) shares", hello.Mid(0), "hello", true},
        {"Mid(-9) shares", hello.Mid(-9), "hello", true},
        {"Left(-1)", hello.Left(-1), "", false},
        {"Left(2)", hello.Left(2), "he", false},
        {"Left(5) shares", hello.Left(5), "hello", true},
        {"Right(10) shares", hello.Right(10), "hello", true},
        {"Right(2)", hello.Right(2), "lo", false},
        {"Right(3)", hello.Right(3), "llo", false},
        {"Right(0)", hello.Right(0), "", false},
        {"empty Mid", S().Mid(0, 1), "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(K::Of(c.result), K::T(c.expected)) << c.name;
        // Equal text does not tell sharing from copying, so the record pointers are compared.
        EXPECT_EQ(c.result.GetData() == hello.GetData(), c.shares) << c.name;
    }
}

TYPED_TEST(StringTest, FindChar)
{
    using K = TypeParam;
    using S = typename K::String;
    S s = K::Make("abcabc");
    // The explicit length of 5 keeps the characters after the zero, where building from the
    // literal alone would stop at "ab".
    S embedded = K::Make(std::string("ab\0cd", 5));
    struct Case
    {
        const char* name;
        KV_STRSIZE got, expected;
    };
    // The result is an index into the whole string, not relative to the start: 'b' from 2 gives 4.
    // A start below 0 or at the length finds nothing, unlike Mid, which clamps. The search ends at
    // the first zero: in the embedded text 'c' at index 3 is not reached, while the zero at index
    // 2 is itself a match. The terminator after "abcabc" is not part of the text and gives -1.
    const Case cases[] = {
        {"char from 0", s.Find('b'), 1},
        {"char from 2", s.Find('b', 2), 4},
        {"char from 5", s.Find('b', 5), -1},
        {"char at length", s.Find('a', 6), -1},
        {"char negative start", s.Find('a', -1), -1},
        {"char stops at embedded 0", embedded.Find('c'), -1},
        {"zero char is not found past the text", s.Find('\0'), -1},
        {"embedded zero char", embedded.Find('\0'), 2},
        {"empty string", S().Find('a'), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name;
}

TYPED_TEST(StringTest, Editing)
{
    using K = TypeParam;
    using S = typename K::String;
    using C = typename K::Char;
    // The number in a row is the expected return value. Delete and Insert return the resulting
    // length, Remove and Replace the number of matches. Replace continues after the text it has
    // put in, so turning "-" into "--" in "a-b-c" stops at 2 matches, and "aaaa" holds two
    // separate "aa". Positions outside the text are clamped: Delete(-2, 1) removes the first
    // character and Insert(99, 'o') appends.
    const EditCase<S> cases[] = {
        {"Delete(2, 100)", "hello", [](S& s) { return s.Delete(2, 100); }, 2, "he"},
        {"Delete(5, 1)", "hello", [](S& s) { return s.Delete(5, 1); }, 5, "hello"},
        {"Delete(1, 2)", "hello", [](S& s) { return s.Delete(1, 2); }, 3, "hlo"},
        {"Delete(1, 3)", "hello", [](S& s) { return s.Delete(1, 3); }, 2, "ho"},
        {"Delete(-2, 1)", "hello", [](S& s) { return s.Delete(-2, 1); }, 4, "ello"},
        {"Delete(1, 0)", "hello", [](S& s) { return s.Delete(1, 0); }, 5, "hello"},
        {"Delete on empty", "", [](S& s) { return s.Delete(0, 1); }, 0, ""},
        {"Insert middle", "hllo", [](S& s) { return s.Insert(1, 'e'); }, 5, "hello"},
        {"Insert clamped low", "ello", [](S& s) { return s.Insert(-5, 'h'); }, 5, "hello"},
        {"Insert clamped high", "hell", [](S& s) { return s.Insert(99, 'o'); }, 5, "hello"},
        {"Insert into empty", "", [](S& s) { return s.Insert(0, 'x'); }, 1, "x"},
        {"Remove", "banana", [](S& s) { return s.Remove('a'); }, 3, "bnn"},
        {"Remove none", "banana", [](S& s) { return s.Remove('z'); }, 0, "banana"},
        {"Replace with empty", "hello", [](S& s) { return s.Replace(TXT("l"), TXT("")); }, 2, "heo"},
        {"Replace in empty", "", [](S& s) { return s.Replace(TXT("a"), TXT("b")); }, 0, ""},
        {"Replace empty old", "hello", [](S& s) { return s.Replace(TXT(""), TXT("x")); }, 0, "hello"},
        {"Replace none", "hello", [](S& s) { return s.Replace(TXT("z"), TXT("x")); }, 0, "hello"},
        {"Replace non-overlapping", "aaaa", [](S& s) { return s.Replace(TXT("aa"), TXT("b")); }, 2, "bb"},
        {"Replace longer", "a.b.c", [](S& s) { return s.Replace(TXT("."), TXT("::")); }, 2, "a::b::c"},
        {"Replace doubling", "a-b-c", [](S& s) { return s.Replace(TXT("-"), TXT("--")); }, 2, "a--b--c"},
        {"Replace everything", "abab", [](S& s) { return s.Replace(TXT("ab"), TXT("")); }, 2, ""},
        {"MakeUpper", "Hello, World",
         [](S& s) {
             // MakeUpper and MakeLower are called for their effect on the text, so these rows
             // return the length, which a change of case must not alter.
             s.MakeUpper();
             return s.GetLength();
         },
         12, "HELLO, WORLD"},
        {"MakeUpper ASCII only", "abc\xE9",
         [](S& s) {
             s.MakeUpper();
             return s.GetLength();
         },
         4, "ABC\xE9"},
        {"MakeLower", "Hello\xC4",
         [](S& s) {
             s.MakeLower();
             return s.GetLength();
         },
         6, "hello\xC4"},
        {"MakeLower stops at the first 0", "",
         [](S& s) {
             // This row builds its own start text with a zero inside. Lowercasing ends at the
             // zero, so "CD" stays as it is, but the string still has all 5 characters.
             s = K::Make(std::string("AB\0CD", 5));
             s.MakeLower();
             return s.GetLength();
         },
         5, std::string("ab\0CD", 5)},
    };
    ExpectEdits<K>(cases);
}

TYPED_TEST(StringTest, Trimming)
{
    using K = TypeParam;
    using S = typename K::String;
    using C = typename K::Char;
    struct Case
    {
        const char* name;
        const char* start;
        void (*apply)(S&);
        std::string expected;
    };
    // The first row ends in the six characters that the right trim removes by default: space, tab,
    // return, newline, vertical tab and form feed. An empty set trims nothing and does not fall
    // back to the default.
    const Case cases[] = {
        {"right default", "ab \t\r\n\v\f", [](S& s) { s.TrimRight(); }, "ab"},
        {"right space and tab only", " \t", [](S& s) { s.TrimRight(); }, ""},
        {"right char", "abxx", [](S& s) { s.TrimRight(C('x')); }, "ab"},
        {"right set", "ab.,;", [](S& s) { s.TrimRight(TXT(",.;")); }, "ab"},
        {"right empty set", "ab  ", [](S& s) { s.TrimRight(TXT("")); }, "ab  "},
        {"right nothing", "ab", [](S& s) { s.TrimRight(); }, "ab"},
        {"left default", " \t\nab ", [](S& s) { s.TrimLeft(); }, "ab "},
        {"left char", "xxab", [](S& s) { s.TrimLeft(C('x')); }, "ab"},
        {"left everything by char", "xxx", [](S& s) { s.TrimLeft(C('x')); }, ""},
        {"left everything by default", "   ", [](S& s) { s.TrimLeft(); }, ""},
        {"left empty set", "  ab", [](S& s) { s.TrimLeft(TXT("")); }, "  ab"},
    };
    for (const Case& c : cases) {
        S s = K::Make(c.start);
        // A second string on the same record shows whether the trim unshares first. If it edited
        // in place, other would change too.
        S other(s);
        c.apply(s);
        EXPECT_EQ(K::Of(s), K::T(c.expected)) << c.name;
        // The terminator has to move with the new end of the text.
        EXPECT_EQ(s.GetCStr()[s.GetLength()], 0) << c.name;
        EXPECT_EQ(K::Of(other), K::T(c.start)) << c.name;
    }
    // Trimming everything keeps a record of length 0, which is empty.
    S blank = K::Make(" \t");
    blank.TrimRight();
    EXPECT_NE(blank.GetData(), nullptr);
    EXPECT_EQ(blank.GetLength(), 0);
    EXPECT_TRUE(blank.IsEmpty());
}

namespace {

// A null text the compiler cannot see through, to format "%s" of null without a warning.
const char* NullText()
{
    // The pointer itself is volatile, not the characters, so it is read again at run time and
    // cannot be folded into a constant null.
    static const char* volatile text = nullptr;
    return text;
}

// Formats into start (Format replaces what it held) and gives the text.
template <class K, class... A>
typename K::Text Formatted(typename K::String start, const typename K::Char* format, A... args)
{
    // Arguments arrive by value, so string literals have already become pointers, the form a
    // variadic call can take.
    start.Format(format, args...);
    return K::Of(start);
}

} // namespace

TYPED_TEST(StringTest, Format)
{
    using K = TypeParam;
    using S = typename K::String;
    using C = typename K::Char;
    // A width above 131072 yields the text "Bad width" instead of a number: 0x20001 is 131073, one
    // too many, while 131072 gives 131071 spaces and a digit. A negative width from a star is
    // refused too, although printf would read it as left alignment. Precisions are limited in the
    // same way, and 0x30000, which is 196608, is refused.
    struct Case
    {
        const char* name;
        // The text is formatted while the table is built, because the rows differ in number and
        // type of arguments. Rows with a string after a long long, size_t or long double would
        // show a wrong text if the argument before it were read with the wrong size.
        typename K::Text got;
        // The rows with an empty result start from "old", so they also show that the earlier text
        // is gone when the format yields no characters.
        std::string expected;
    };
    // "%s" is a byte string and "%ls" a wide one in both formatters.
    const Case cases[] = {
        {"int", Formatted<K>(S(), TXT("%d"), 5), "5"},
        {"bad width", Formatted<K>(S(), TXT("%500000d"), 1), "Bad width"},
        {"bad width from star", Formatted<K>(S(), TXT("%*d"), 0x20001, 1), "Bad width"},
        {"negative star width", Formatted<K>(S(), TXT("%*d"), -3, 1), "Bad width"},
        {"widest allowed", Formatted<K>(S(), TXT("%131072d"), 1), std::string(131071, ' ') + "1"},
        {"bad precision", Formatted<K>(S(), TXT("%.200000f"), 1.0), "Bad precision"},
        {"bad integer precision", Formatted<K>(S(), TXT("%.300000d"), 1), "Bad precision"},
        {"bad precision from star", Formatted<K>(S(), TXT("%.*s"), 0x30000, "a"), "Bad precision"},
        {"percent", Formatted<K>(S(), TXT("100%%")), "100%"},
        {"percent after a number", Formatted<K>(S(), TXT("%d%%"), 50), "50%"},
        {"strings", Formatted<K>(S(), TXT("[%s|%5s|%-3s|%.2s]"), "ab", "cd", "e", "fgh"),
         "[ab|   cd|e  |fg]"},
        {"null string", Formatted<K>(S(), TXT("%s"), NullText()), "(null)"},
        {"wide string", Formatted<K>(S(), TXT("%ls"), L"wide"), "wide"},
        {"wide and byte strings", Formatted<K>(S(), TXT("%ls/%s/%S"), L"w", "b", L"W"), "w/b/W"},
        {"chars", Formatted<K>(S(), TXT("%c%c"), 'o', 'k'), "ok"},
        {"hex and octal", Formatted<K>(S(), TXT("%#x %X %o"), 255, 255, 8), "0xff FF 10"},
        {"long long then string", Formatted<K>(S(), TXT("%lld %s"), 1LL << 40, "end"), "1099511627776 end"},
        {"long long then wide string", Formatted<K>(S(), TXT("%lld %ls"), 1LL << 40, L"end"),
         "1099511627776 end"},
        {"size_t then string", Formatted<K>(S(), TXT("%zu %s"), size_t(7), "end"), "7 end"},
        {"long double then string", Formatted<K>(S(), TXT("%.1Lf %s"), 2.5L, "end"), "2.5 end"},
        {"float", Formatted<K>(S(), TXT("%.3f"), 3.14159), "3.142"},
        {"float two places", Formatted<K>(S(), TXT("%.2f"), 1.5), "1.50"},
        {"exponent", Formatted<K>(S(), TXT("%e"), 1234.5), "1.234500e+03"},
        {"long text", Formatted<K>(S(), TXT("%s!"), std::string(300, 'x').c_str()),
         std::string(300, 'x') + "!"},
        {"empty result", Formatted<K>(K::Make("old"), TXT("%s"), ""), ""},
        {"empty wide result", Formatted<K>(K::Make("old"), TXT("%ls"), L""), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, K::T(c.expected)) << c.name;
}

TYPED_TEST(StringTest, FormatOfHugeFloatsIsComplete)
{
    using K = TypeParam;
    using S = typename K::String;
    using C = typename K::Char;
    struct Case
    {
        const char* name;
        const char* format;
        // The same format as the field above in the tested character type: Format takes this one
        // and snprintf the narrow one.
        const C* formatC;
        double value;
    };
    // "%f" of 1e300 has over 300 digits; "%.150f" is estimated at width + precision + 128.
    const Case cases[] = {
        {"plain f of 1e300", "%f", TXT("%f"), 1e300},
        {"f with precision 150 of 1e200", "%.150f", TXT("%.150f"), 1e200},
        {"negative huge", "%.2f", TXT("%.2f"), -1e250},
    };
    // With 150 decimals, 1e200 needs about 350 characters, but the estimate is only 0 + 150 + 128
    // = 278. A buffer of the estimated size would cut the number off, so comparing the full text
    // shows whether Format copes with a result longer than its estimate.
    for (const Case& c : cases) {
        S s;
        s.Format(c.formatC, c.value);
        // The longest text here has about 350 characters, so 700 leaves snprintf room to write it
        // in full.
        char expected[700];
        snprintf(expected, sizeof expected, c.format, c.value);
        EXPECT_EQ(K::Of(s), K::T(expected)) << c.name;
    }
}

TYPED_TEST(StringTest, FormatOfItsOwnText)
{
    using K = TypeParam;
    using S = typename K::String;
    using C = typename K::Char;
    // With a capacity of 200 the result would fit in the string's own buffer. Writing it there
    // directly would overwrite "abc" while it is still being read as the argument, so the old text
    // has to stay intact until the result is complete.
    S s = K::WithCapacity("abc", 200);
    // Each formatter reads its own characters: "%s" as bytes, "%ls" as wide characters.
    s.Format(sizeof(C) == 1 ? TXT("<%s>") : TXT("<%ls>"), s.GetCStr());
    EXPECT_EQ(K::Of(s), K::T("<abc>"));
}

TYPED_TEST(StringTest, NoLeaksAndEmptyStringsAllocateNothing)
{
    using K = TypeParam;
    using S = typename K::String;
    using C = typename K::Char;
    CKV_ScopedCountingMgr mem;
    {
        S empty, alsoEmpty(TXT(""), 0), fromNull(static_cast<const C*>(nullptr));
        S copy(empty);
        copy = alsoEmpty;
        // Attempts are counted rather than live blocks, so an allocation that was freed straight
        // away would show up too.
        EXPECT_EQ(mem.sys().Attempts(), 0);
        S a(TXT("abc")), b(a), c;
        c = b;
        // a, b and c all use the one record that holds "abc".
        EXPECT_EQ(mem.sys().LiveBlocks(), 1);
        c += TXT("d");
        b.Format(TXT("%d-%s"), 42, "x");
        b.Replace(TXT("-"), TXT("+"));
        // The strings have gone separate ways: a has "abc", c has "abcd" and b has "42+x". Records
        // used on the way must have been given back by now.
        EXPECT_EQ(mem.sys().LiveBlocks(), 3);
    }
    // The inner scope has destroyed the strings while the counting manager was still in place, so
    // a remaining block would be a leak.
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    EXPECT_EQ(mem.sys().ForeignFrees(), 0);
}

TYPED_TEST(StringTest, FailedAllocationsLeaveStringsIntact)
{
    using K = TypeParam;
    using S = typename K::String;
    using C = typename K::Char;
    struct Case
    {
        const char* name;
        KV_STRSIZE (*apply)(S&);
        // On failure Insert, Remove and Replace return 0 and Delete returns the unchanged length.
        // Operations without a result return the length from their lambda, which is 5 as long as
        // the text has survived.
        KV_STRSIZE failResult;
        std::string afterFailure;
    };
    const Case cases[] = {
        {"append",
         [](S& s) {
             s += TXT("tail");
             return s.GetLength();
         },
         5, "hello"},
        {"append char",
         [](S& s) {
             s += C('x');
             return s.GetLength();
         },
         5, "hello"},
        {"insert", [](S& s) { return s.Insert(0, 'x'); }, 0, "hello"},
        {"insert inside", [](S& s) { return s.Insert(1, 'x'); }, 0, "hello"},
        {"replace growing", [](S& s) { return s.Replace(TXT("l"), TXT("LL")); }, 0, "hello"},
        {"replace same length", [](S& s) { return s.Replace(TXT("l"), TXT("L")); }, 0, "hello"},
        {"set at",
         [](S& s) {
             s.SetAt(0, 'j');
             return s.GetLength();
         },
         5, "hello"},
        {"delete", [](S& s) { return s.Delete(0, 2); }, 5, "hello"},
        {"remove", [](S& s) { return s.Remove('l'); }, 0, "hello"},
        {"upper",
         [](S& s) {
             s.MakeUpper();
             return s.GetLength();
         },
         5, "hello"},
        {"trim right",
         [](S& s) {
             s.TrimRight(C('o'));
             return s.GetLength();
         },
         5, "hello"},
        {"trim left",
         [](S& s) {
             s.TrimLeft(C('h'));
             return s.GetLength();
         },
         5, "hello"},
        {"get buffer", [](S& s) { return s.GetBuffer(100) ? 1 : 0; }, 0, "hello"},
        {"format",
         [](S& s) {
             s.Format(TXT("%d"), 7);
             return s.GetLength();
         },
         5, "hello"},
        // A new value that cannot be stored leaves the string empty.
        {"assign text",
         [](S& s) {
             s = TXT("a longer text");
             return s.GetLength();
         },
         0, ""},
    };
    for (const Case& c : cases) {
        CKV_ScopedCountingMgr mem;
        {
            S s = K::Make("hello");
            // The second owner forces an allocation even where an edit could work in place, as
            // with SetAt or the trims, because a shared record must be copied before it is
            // changed. That is why failing the first allocation hits all the rows.
            S sharer(s);
            mem.sys().FailNth(1);
            EXPECT_EQ(c.apply(s), c.failResult) << c.name;
            EXPECT_EQ(K::Of(s), K::T(c.afterFailure)) << c.name;
            EXPECT_EQ(K::Of(sharer), K::T("hello")) << c.name;
            // One report and one failed request mean that the operation neither tried again nor
            // reported the same shortage twice.
            EXPECT_EQ(mem.OOMReports(), 1) << c.name;
            EXPECT_EQ(mem.sys().Failures(), 1) << c.name;
        }
        EXPECT_EQ(mem.sys().LiveBlocks(), 0) << c.name;
    }
}

TYPED_TEST(StringTest, FailedLockLeavesTheSharedRecordAlone)
{
    using K = TypeParam;
    using S = typename K::String;
    CKV_ScopedCountingMgr mem;
    {
        S a = K::Make("shared");
        S b(a);
        mem.sys().FailNth(1);
        // To lock a shared string, a first needs a record of its own. When that cannot be had, the
        // shared count must stay at 2: setting it to -1 would mark b's record as locked as well.
        EXPECT_EQ(a.LockBuffer(), nullptr);
        EXPECT_EQ(a.GetData(), b.GetData());
        EXPECT_EQ(a.GetData()->m_nRefs, 2);
        // Giving up a's share tests the count once more. If the failed lock had lowered it, this
        // could free the record while b still uses it; if it had raised it, the block would remain
        // at the end.
        a.Empty();
        EXPECT_EQ(K::Of(b), K::T("shared"));
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TYPED_TEST(StringTest, ConstructorsFailToEmpty)
{
    using K = TypeParam;
    using S = typename K::String;
    using V = typename K::View;
    using C = typename K::Char;
    CKV_ScopedCountingMgr mem;
    // FailFrom keeps failing from the first allocation on, unlike FailNth, so all three
    // constructors below run out of memory.
    mem.sys().FailFrom(1);
    S a(TXT("abc"));
    S b(C('x'));
    S c(V(TXT("a")), V(TXT("b")));
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_TRUE(c.IsEmpty());
    // A constructor has no return value, so a failure shows only as an empty string and one report
    // for each.
    EXPECT_EQ(mem.OOMReports(), 3);
    mem.sys().StopFailing();

    // A string too long for the 32-bit limit is refused before the system is asked.
    S big;
    // Failing is switched off by now, so the null comes from the size check. It adds a fourth
    // report, while the manager's count of failed requests stays at 3.
    EXPECT_EQ(big.GetBuffer(KV_MAX_ALLOC_SIZE), nullptr);
    EXPECT_EQ(mem.OOMReports(), 4);
    EXPECT_EQ(mem.sys().Failures(), 3);
}

namespace {

// Formats with Format and with the C library's snprintf and expects the same text; "|%s"
// after a conversion shows whether the estimate consumed exactly that conversion's argument.
template <class K, class... A>
void ExpectLikePrintf(const char* narrowFormat, const typename K::Char* format, A... args)
{
    typename K::String s;
    errno = EDOM; // for "%m"
    s.Format(format, args...);
    // snprintf cuts what does not fit, so formats passed to this helper must give fewer than 512
    // characters.
    char expected[512];
    // Format may have changed errno, so it is set again to make both sides print the same message
    // for "%m".
    errno = EDOM;
    snprintf(expected, sizeof expected, narrowFormat, args...);
    EXPECT_EQ(K::Of(s), K::T(expected)) << narrowFormat;
}

} // namespace

// Both spellings come from one literal, so the narrow and the wide format cannot drift apart. The
// caller needs K and C in scope and must pass at least one argument after the format.
#define EXPECT_LIKE_PRINTF(format, ...) ExpectLikePrintf<K>(format, TXT(format), __VA_ARGS__)

TYPED_TEST(StringTest, EveryConversionConsumesExactlyItsArgument)
{
    using K = TypeParam;
    using C = typename K::Char;
    const char* abc = "abc";
    // Length modifiers.
    EXPECT_LIKE_PRINTF("%hhd|%s", 300, abc);
    // Arguments shorter than int are passed as int and cut by the modifier: 511 prints as 255
    // here, 300 with hhd as 300 - 256 = 44, and 70000 with hd as 70000 - 65536 = 4464.
    EXPECT_LIKE_PRINTF("%hhu|%s", 511, abc);
    EXPECT_LIKE_PRINTF("%hhx|%s", -1, abc);
    EXPECT_LIKE_PRINTF("%hd|%s", 70000, abc);
    EXPECT_LIKE_PRINTF("%hu|%s", 70000, abc);
    // The low 32 bits of 1L << 40 are zero, so a value read at half its size would print as 0.
    EXPECT_LIKE_PRINTF("%ld|%s", 1L << 40, abc);
    EXPECT_LIKE_PRINTF("%lu|%s", ~0UL, abc);
    EXPECT_LIKE_PRINTF("%lld|%s", -(1LL << 50), abc);
    EXPECT_LIKE_PRINTF("%llx|%s", ~0ULL, abc);
    // glibc treats q as another spelling of ll, and Z further down as one of z.
    EXPECT_LIKE_PRINTF("%qd|%s", 1LL << 45, abc);
    EXPECT_LIKE_PRINTF("%jd|%s", -(intmax_t(7) << 40), abc);
    EXPECT_LIKE_PRINTF("%ju|%s", uintmax_t(9) << 40, abc);
    EXPECT_LIKE_PRINTF("%zd|%s", ssize_t(-5), abc);
    EXPECT_LIKE_PRINTF("%zu|%s", size_t(1) << 40, abc);
    EXPECT_LIKE_PRINTF("%Zu|%s", size_t(3) << 40, abc);
    EXPECT_LIKE_PRINTF("%td|%s", -(ptrdiff_t(1) << 40), abc);
    // In front of an integer conversion glibc reads L as long long; in front of a floating one, as
    // in the next lines, it means long double.
    EXPECT_LIKE_PRINTF("%Ld|%s", 1LL << 41, abc);
    EXPECT_LIKE_PRINTF("%Lf|%s", 2.5L, abc);
    EXPECT_LIKE_PRINTF("%Le|%s", 1e300L, abc);
    EXPECT_LIKE_PRINTF("%Lg|%s", 0.125L, abc);
    EXPECT_LIKE_PRINTF("%La|%s", 1.0L, abc);
    EXPECT_LIKE_PRINTF("%lf|%s", 1.25, abc);
    // With a floating conversion glibc takes ll and q as long double, so the arguments carry the L
    // suffix. A long double is passed differently from a double, and reading the wrong one would
    // upset the string after it.
    EXPECT_LIKE_PRINTF("%llf|%s", 3.5L, abc);
    EXPECT_LIKE_PRINTF("%qe|%s", 4.5L, abc);
    // j, z and t do not change a floating conversion: the arguments are still plain doubles.
    EXPECT_LIKE_PRINTF("%jf %zf %tf|%s", 1.0, 2.0, 3.0, abc);
    EXPECT_LIKE_PRINTF("%lc|%s", wint_t(L'w'), abc);
    EXPECT_LIKE_PRINTF("%hs|%s", "narrow", abc);
    EXPECT_LIKE_PRINTF("%ls|%s", L"wide", abc);
    // S and C are other spellings of ls and lc, so they take a wide string and a wint_t.
    EXPECT_LIKE_PRINTF("%S|%s", L"wide", abc);
    EXPECT_LIKE_PRINTF("%C|%s", wint_t(L'W'), abc);
    // Every flag, alone and together.
    EXPECT_LIKE_PRINTF("%'d|%s", 1234567, abc);
    // The apostrophe asks for digit grouping by locale. The "C" locale has none, but the flag must
    // still be skipped without taking an argument.
    EXPECT_LIKE_PRINTF("%'ld|%s", 1234567890123L, abc);
    EXPECT_LIKE_PRINTF("%'.2f|%s", 1234567.891, abc);
    EXPECT_LIKE_PRINTF("%#x|%s", 255, abc);
    EXPECT_LIKE_PRINTF("%#o|%s", 8, abc);
    EXPECT_LIKE_PRINTF("%#g|%s", 1.0, abc);
    EXPECT_LIKE_PRINTF("%-6d|%s", 42, abc);
    EXPECT_LIKE_PRINTF("%+d|%s", 42, abc);
    EXPECT_LIKE_PRINTF("% d|%s", 42, abc);
    EXPECT_LIKE_PRINTF("%08d|%s", -42, abc);
    EXPECT_LIKE_PRINTF("%Id|%s", 42, abc);
    // "I64" is the flag "I" and the width 64 to the C library.
    EXPECT_LIKE_PRINTF("%I64d|%s", 42, abc);
    // The second percent sign ends the first conversion, so the F after it is plain text. Only
    // "%d" and "%s" take an argument, 7 and abc.
    EXPECT_LIKE_PRINTF("%I64t%F|%d|%s", 7, abc);
    EXPECT_LIKE_PRINTF("%-+ #0'12.3f|%s", 31415.9265, abc);
    EXPECT_LIKE_PRINTF("%'-+ #012lld|%s", 123456789LL, abc);
    // Each star takes an int of its own before the value: 9 is the width, 2 the precision, and
    // only then comes the double.
    EXPECT_LIKE_PRINTF("%*.*f|%s", 9, 2, 3.14159, abc);
    EXPECT_LIKE_PRINTF("%-*d|%s", 5, 7, abc);
    EXPECT_LIKE_PRINTF("%.*s|%s", 2, "xyz", abc);
    // Every conversion.
    EXPECT_LIKE_PRINTF("%d %i %u %o %x %X|%s", -1, 2, 3u, 8u, 255u, 255u, abc);
    // Binary integers, which the C library prints from glibc 2.35 on.
    EXPECT_LIKE_PRINTF("%#llb|%B|%s", ~0ULL, 5u, abc);
    EXPECT_LIKE_PRINTF("%e %E %f %F %g %G %a %A|%s", 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, abc);
    EXPECT_LIKE_PRINTF("%F|%d|%s", 2.0, 9, abc);
    EXPECT_LIKE_PRINTF("%c|%s", 'c', abc);
    EXPECT_LIKE_PRINTF("%p|%s", static_cast<const void*>(abc), abc);
    // "%m" prints the message for errno and takes no argument, so abc is the first one used.
    EXPECT_LIKE_PRINTF("%m|%s", abc);
    // A width in front of a percent sign does not make it take an argument.
    EXPECT_LIKE_PRINTF("%5%|%s", abc);
    // Unknown conversions consume nothing, whatever flags and sizes come before them.
    EXPECT_LIKE_PRINTF("%y|%s", abc);
    EXPECT_LIKE_PRINTF("%-5y|%s", abc);
    EXPECT_LIKE_PRINTF("%hhy|%s", abc);
    EXPECT_LIKE_PRINTF("%lly|%s", abc);
    EXPECT_LIKE_PRINTF("%Nd|%s", abc);
    // Arguments are picked by number here, so the second is printed first and the result is
    // "abc|5". Reading them in the order of the conversions would take 5 for a string.
    EXPECT_LIKE_PRINTF("%2$s|%1$d", 5, abc);
}

TYPED_TEST(StringTest, CountConversionsStoreTheCountAndConsumeTheirPointer)
{
    using K = TypeParam;
    using S = typename K::String;
    using C = typename K::Char;
    // The starting values differ from the counts expected below, so a variable that was never
    // written to is noticed.
    int n = -1;
    signed char hh = -1;
    short h = -1;
    long l = -1;
    long long ll = -1;
    size_t z = 0;
    S s;
    // A count conversion stores how many characters have been produced so far: 2 after "ab", then
    // one more for each bar, up to 7. The length modifier names the type pointed to, so a store of
    // the wrong width would leave a wrong value or touch memory beside the variable. The closing
    // "end" appears only if all six pointers were consumed.
    s.Format(TXT("ab%n|%hhn|%hn|%ln|%lln|%zn%s"), &n, &hh, &h, &l, &ll, &z, "end");
    EXPECT_EQ(K::Of(s), K::T("ab|||||end"));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(hh, 3);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(l, 5);
    EXPECT_EQ(ll, 6);
    EXPECT_EQ(z, 7u);
}
