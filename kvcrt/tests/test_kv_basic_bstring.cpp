#include "kv_basic_bstring.h"
#include "kv_basic_buffer.h"
#include "kv_basic_wstring.h"
#include "kv_counting_sysmgr.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Str(const CKV_ByteString& s)
{
    return std::string(s.GetCStr(), size_t(s.GetLength()));
}

// Makes a string whose record has the given capacity and content.
CKV_ByteString WithCapacity(const char* text, KV_STRSIZE capacity)
{
    CKV_ByteString s;
    char* buf = s.GetBuffer(capacity);
    strcpy(buf, text);
    s.ReleaseBuffer(-1);
    return s;
}

// A fresh private directory under TMPDIR (or /tmp); empty on failure.
std::string MakeTempDir(const char* prefix)
{
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// A null text the compiler cannot see through, to format "%s" of null without a warning.
const char* NullText()
{
    static const char* volatile text = nullptr;
    return text;
}

} // namespace

TEST(ByteString, Construction)
{
    struct Case
    {
        const char* name;
        CKV_ByteString value;
        std::string expected;
        bool hasRecord;
    };
    const KV_BYTE bytes[] = {'x', 0, 'y'};
    const Case cases[] = {
        {"null with -1", CKV_ByteString(static_cast<const char*>(nullptr), -1), "", false},
        {"abc with length 0", CKV_ByteString("abc", 0), "", false},
        {"abc with strlen", CKV_ByteString("abc"), "abc", true},
        {"prefix by length", CKV_ByteString("abcdef", 2), "ab", true},
        {"bytes with embedded zero", CKV_ByteString(bytes, 3), std::string("x\0y", 3), true},
        {"bytes with length 0", CKV_ByteString(bytes, 0), "", false},
        {"bytes with negative length", CKV_ByteString(bytes, -1), "", false},
        {"single char", CKV_ByteString('q'), "q", true},
        {"empty view", CKV_ByteString(CKV_ByteStringC()), "", false},
        {"view", CKV_ByteString(CKV_ByteStringC("hello", 4)), "hell", true},
        {"two views", CKV_ByteString(CKV_ByteStringC("ab"), CKV_ByteStringC("cd")), "abcd", true},
        {"two empty views", CKV_ByteString(CKV_ByteStringC(), CKV_ByteStringC("")), "", false},
        {"concat operator", CKV_ByteString("ab") + "cd", "abcd", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Str(c.value), c.expected) << c.name;
        EXPECT_EQ(c.value.GetLength(), KV_STRSIZE(c.expected.size())) << c.name;
        EXPECT_EQ(c.value.GetData() != nullptr, c.hasRecord) << c.name;
        EXPECT_EQ(c.value.GetCStr()[c.value.GetLength()], 0) << c.name;
    }
}

TEST(ByteString, CopiesShareAndLockedRecordsDoNot)
{
    CKV_ByteString a("hello");
    CKV_ByteString b(a);
    EXPECT_EQ(a.GetData(), b.GetData());
    EXPECT_EQ(a.GetData()->m_nRefs, 2);

    // Self-assignment and assignment of a copy keep one shared record.
    a = a;
    a = b;
    EXPECT_EQ(a.GetData(), b.GetData());
    EXPECT_EQ(a.GetData()->m_nRefs, 2);
    EXPECT_EQ(Str(a), "hello");

    // A write unshares.
    b.SetAt(0, 'j');
    EXPECT_EQ(Str(a), "hello");
    EXPECT_EQ(Str(b), "jello");
    EXPECT_NE(a.GetData(), b.GetData());
    EXPECT_EQ(a.GetData()->m_nRefs, 1);

    // A locked record is copied, never shared.
    char* locked = a.LockBuffer();
    EXPECT_EQ(a.GetData()->m_nRefs, -1);
    CKV_ByteString c(a);
    EXPECT_NE(c.GetData(), a.GetData());
    c.SetAt(1, 'u');
    EXPECT_EQ(Str(a), "hello");
    EXPECT_EQ(Str(c), "hullo");
    CKV_ByteString d;
    d = a;
    EXPECT_NE(d.GetData(), a.GetData());
    // Assigning into a locked string copies the bytes into its own buffer.
    a = c;
    EXPECT_EQ(a.GetCStr(), locked);
    EXPECT_EQ(Str(a), "hullo");
    EXPECT_EQ(a.GetData()->m_nRefs, -1);
    CKV_ByteString moved(std::move(d));
    EXPECT_EQ(Str(moved), "hello");
    EXPECT_TRUE(d.IsEmpty());
}

TEST(ByteString, AssignmentForms)
{
    struct Case
    {
        const char* name;
        void (*apply)(CKV_ByteString&);
        std::string expected;
        bool hasRecord;
    };
    const Case cases[] = {
        {"null pointer empties", [](CKV_ByteString& s) { s = static_cast<const char*>(nullptr); }, "", false},
        {"empty text empties", [](CKV_ByteString& s) { s = ""; }, "", false},
        {"text", [](CKV_ByteString& s) { s = "xyz"; }, "xyz", true},
        {"empty view empties", [](CKV_ByteString& s) { s = CKV_ByteStringC(); }, "", false},
        {"view", [](CKV_ByteString& s) { s = CKV_ByteStringC("12345", 3); }, "123", true},
        {"empty string empties", [](CKV_ByteString& s) { s = CKV_ByteString(); }, "", false},
        {"load bytes", [](CKV_ByteString& s) { s.Load(reinterpret_cast<const KV_BYTE*>("qrs"), 2); }, "qr",
         true},
        {"load nothing", [](CKV_ByteString& s) { s.Load(reinterpret_cast<const KV_BYTE*>("qrs"), 0); }, "",
         false},
        {"binary buffer",
         [](CKV_ByteString& s) {
             CKV_BinaryBuf buf;
             buf.AppendBlock("buf", 3);
             s = buf;
         },
         "buf", true},
        {"own sub-view", [](CKV_ByteString& s) { s = CKV_ByteStringC(s).Mid(1, 2); }, "tr", true},
        {"append char", [](CKV_ByteString& s) { s += 'X'; }, "stringX", true},
        {"append null text", [](CKV_ByteString& s) { s += static_cast<const char*>(nullptr); }, "string",
         true},
        {"append itself", [](CKV_ByteString& s) { s += s; }, "stringstring", true},
        {"append view", [](CKV_ByteString& s) { s += CKV_ByteStringC("++"); }, "string++", true},
    };
    for (const Case& c : cases) {
        CKV_ByteString s("string");
        c.apply(s);
        EXPECT_EQ(Str(s), c.expected) << c.name;
        EXPECT_EQ(s.GetData() != nullptr, c.hasRecord) << c.name;
    }
}

TEST(ByteString, GrowthIsExact)
{
    CKV_ByteString s("ab");
    s += "cd";
    EXPECT_EQ(s.GetData()->m_nAllocLength, 4);
    CKV_ByteString roomy = WithCapacity("ab", 10);
    const KV_StringData* record = roomy.GetData();
    roomy += "cdef";
    EXPECT_EQ(roomy.GetData(), record);
    EXPECT_EQ(Str(roomy), "abcdef");
    CKV_ByteString shared(roomy);
    roomy += "g";
    EXPECT_NE(roomy.GetData(), shared.GetData());
    EXPECT_EQ(roomy.GetData()->m_nAllocLength, 7);
    EXPECT_EQ(Str(shared), "abcdef");
}

TEST(ByteString, BufferControl)
{
    CKV_ByteString empty;
    EXPECT_EQ(empty.GetBuffer(0), nullptr);
    EXPECT_EQ(empty.LockBuffer(), nullptr);

    CKV_ByteString s;
    char* buf = s.GetBuffer(8);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(buf[0], 0);
    strcpy(buf, "abc");
    s.ReleaseBuffer();
    EXPECT_EQ(Str(s), "abc");
    EXPECT_EQ(s.GetData()->m_nAllocLength, 8);

    // A shared record is copied with max(n, length) capacity.
    CKV_ByteString t(s);
    char* tb = t.GetBuffer(2);
    EXPECT_NE(tb, s.GetCStr());
    EXPECT_EQ(t.GetData()->m_nAllocLength, 3);
    EXPECT_EQ(Str(t), "abc");

    s.ReleaseBuffer(2);
    EXPECT_EQ(Str(s), "ab");
    s.ReleaseBuffer(0);
    EXPECT_EQ(s.GetData(), nullptr);

    CKV_ByteString r("xy");
    r.Reserve(50);
    EXPECT_EQ(Str(r), "xy");
    EXPECT_EQ(r.GetData()->m_nAllocLength, 50);
}

TEST(ByteString, MidLeftRight)
{
    CKV_ByteString hello("hello");
    struct Case
    {
        const char* name;
        CKV_ByteString result;
        std::string expected;
        bool shares;
    };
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
        {"Right(0)", hello.Right(0), "", false},
        {"empty Mid", CKV_ByteString().Mid(0, 1), "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Str(c.result), c.expected) << c.name;
        EXPECT_EQ(c.result.GetData() == hello.GetData(), c.shares) << c.name;
    }
}

TEST(ByteString, FindAndCompare)
{
    CKV_ByteString s("abcabc");
    CKV_ByteString embedded(CKV_ByteStringC("ab\0cd", 5));
    struct Case
    {
        const char* name;
        KV_STRSIZE got, expected;
    };
    const Case cases[] = {
        {"char from 0", s.Find('b'), 1},
        {"char from 2", s.Find('b', 2), 4},
        {"char at length", s.Find('a', 6), -1},
        {"char negative start", s.Find('a', -1), -1},
        {"char stops at embedded 0", embedded.Find('c'), -1},
        {"zero char is not found past the text", s.Find('\0'), -1},
        {"reverse", s.ReverseFind('a'), 3},
        {"reverse missing", s.ReverseFind('z'), -1},
        {"reverse over embedded 0", embedded.ReverseFind('d'), 4},
        {"sub from 0", s.Find("bc"), 1},
        {"sub from 2", s.Find("bc", 2), 4},
        {"sub at length", s.Find("c", 6), -1},
        {"sub beyond length", s.Find("c", 7), -1},
        {"empty pattern", s.Find(""), -1},
        {"pattern too long", s.Find("abcabcd"), -1},
        {"sub across embedded 0", embedded.Find(CKV_ByteStringC("\0c", 2)), 2},
        {"empty string", CKV_ByteString().Find("a"), -1},
        {"compare equal", s.Compare("abcabc"), 0},
        {"compare less", s.Compare("abd"), -1},
        {"compare greater unsigned", CKV_ByteString("\xff").Compare("a"), 1},
        {"compare prefix", s.Compare("abcabcx"), -1},
        {"compare longer", s.Compare("abc"), 1},
        {"compare empty vs text", CKV_ByteString().Compare("a"), -1},
        {"compare empty vs empty", CKV_ByteString().Compare(""), 0},
        {"compare text vs empty", s.Compare(""), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name;

    EXPECT_TRUE(CKV_ByteString().Equal(CKV_ByteStringC()));
    EXPECT_TRUE(s.Equal("abcabc"));
    EXPECT_FALSE(s.Equal("abcab"));
    EXPECT_TRUE(s.EqualNoCase("ABCabc"));
    EXPECT_FALSE(s.EqualNoCase("ABCab"));
    EXPECT_TRUE(CKV_ByteString() == CKV_ByteString(""));
    EXPECT_TRUE(CKV_ByteString(CKV_ByteStringC("")) == CKV_ByteString());
    CKV_ByteString zeroLength("x");
    zeroLength.Delete(0);
    EXPECT_TRUE(zeroLength == CKV_ByteString());
    EXPECT_TRUE(s == "abcabc");
    EXPECT_TRUE("abcabc" == s);
    EXPECT_TRUE(s != "abc");
}

TEST(ByteString, GetID)
{
    struct Case
    {
        const char* name;
        const char* text;
        KV_STRSIZE start;
        KV_DWORD expected;
    };
    const Case cases[] = {
        {"two bytes", "AB", 0, 0x41420000},
        {"five bytes", "ABCDE", 0, 0x41424344},
        {"from 1", "ABCDE", 1, 0x42434445},
        {"last byte", "ABCDE", 4, 0x45000000},
        {"start at length", "ABCDE", 5, 0},
        {"negative start", "ABCDE", -1, 0},
        {"empty", "", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CKV_ByteString(c.text).GetID(c.start), c.expected) << c.name;
        EXPECT_EQ(CKV_ByteStringC(c.text).GetID(c.start), c.expected) << c.name;
    }
}

TEST(ByteString, Editing)
{
    struct Case
    {
        const char* name;
        const char* start;
        KV_STRSIZE (*apply)(CKV_ByteString&);
        KV_STRSIZE result;
        std::string expected;
    };
    const Case cases[] = {
        {"Delete(2, 100)", "hello", [](CKV_ByteString& s) { return s.Delete(2, 100); }, 2, "he"},
        {"Delete(5, 1)", "hello", [](CKV_ByteString& s) { return s.Delete(5, 1); }, 5, "hello"},
        {"Delete(1, 2)", "hello", [](CKV_ByteString& s) { return s.Delete(1, 2); }, 3, "hlo"},
        {"Delete(-2, 1)", "hello", [](CKV_ByteString& s) { return s.Delete(-2, 1); }, 4, "ello"},
        {"Delete(1, 0)", "hello", [](CKV_ByteString& s) { return s.Delete(1, 0); }, 5, "hello"},
        {"Delete on empty", "", [](CKV_ByteString& s) { return s.Delete(0, 1); }, 0, ""},
        {"Insert middle", "hllo", [](CKV_ByteString& s) { return s.Insert(1, 'e'); }, 5, "hello"},
        {"Insert clamped low", "ello", [](CKV_ByteString& s) { return s.Insert(-5, 'h'); }, 5, "hello"},
        {"Insert clamped high", "hell", [](CKV_ByteString& s) { return s.Insert(99, 'o'); }, 5, "hello"},
        {"Insert into empty", "", [](CKV_ByteString& s) { return s.Insert(0, 'x'); }, 1, "x"},
        {"Remove", "banana", [](CKV_ByteString& s) { return s.Remove('a'); }, 3, "bnn"},
        {"Remove none", "banana", [](CKV_ByteString& s) { return s.Remove('z'); }, 0, "banana"},
        {"Replace with empty", "hello", [](CKV_ByteString& s) { return s.Replace("l", ""); }, 2, "heo"},
        {"Replace in empty", "", [](CKV_ByteString& s) { return s.Replace("a", "b"); }, 0, ""},
        {"Replace empty old", "hello", [](CKV_ByteString& s) { return s.Replace("", "x"); }, 0, "hello"},
        {"Replace none", "hello", [](CKV_ByteString& s) { return s.Replace("z", "x"); }, 0, "hello"},
        {"Replace non-overlapping", "aaaa", [](CKV_ByteString& s) { return s.Replace("aa", "b"); }, 2, "bb"},
        {"Replace longer", "a.b.c", [](CKV_ByteString& s) { return s.Replace(".", "::"); }, 2, "a::b::c"},
        {"Replace everything", "abab", [](CKV_ByteString& s) { return s.Replace("ab", ""); }, 2, ""},
        {"Replace across zero bytes", "",
         [](CKV_ByteString& s) {
             s = CKV_ByteStringC("a\0a", 3);
             return s.Replace(CKV_ByteStringC("a"), CKV_ByteStringC("bc"));
         },
         2, std::string("bc\0bc", 5)},
        {"MakeUpper", "Hello, World",
         [](CKV_ByteString& s) {
             s.MakeUpper();
             return s.GetLength();
         },
         12, "HELLO, WORLD"},
        {"MakeLower", "Hello\xC4",
         [](CKV_ByteString& s) {
             s.MakeLower();
             return s.GetLength();
         },
         6, "hello\xC4"},
    };
    for (const Case& c : cases) {
        CKV_ByteString s(c.start);
        CKV_ByteString other(s);
        EXPECT_EQ(c.apply(s), c.result) << c.name;
        EXPECT_EQ(Str(s), c.expected) << c.name;
        EXPECT_EQ(Str(other), c.start) << c.name << ": a sharing copy must not change";
    }
}

TEST(ByteString, Trimming)
{
    struct Case
    {
        const char* name;
        const char* start;
        void (*apply)(CKV_ByteString&);
        std::string expected;
    };
    const Case cases[] = {
        {"right default", "ab \t\r\n\v\f", [](CKV_ByteString& s) { s.TrimRight(); }, "ab"},
        {"right space and tab only", " \t", [](CKV_ByteString& s) { s.TrimRight(); }, ""},
        {"right char", "abxx", [](CKV_ByteString& s) { s.TrimRight('x'); }, "ab"},
        {"right set", "ab.,;", [](CKV_ByteString& s) { s.TrimRight(CKV_ByteStringC(",.;")); }, "ab"},
        {"right empty set", "ab  ", [](CKV_ByteString& s) { s.TrimRight(CKV_ByteStringC()); }, "ab  "},
        {"right nothing", "ab", [](CKV_ByteString& s) { s.TrimRight(); }, "ab"},
        {"left default", " \t\nab ", [](CKV_ByteString& s) { s.TrimLeft(); }, "ab "},
        {"left char", "xxab", [](CKV_ByteString& s) { s.TrimLeft('x'); }, "ab"},
        {"left everything", "xxx", [](CKV_ByteString& s) { s.TrimLeft('x'); }, ""},
        {"left empty set", "  ab", [](CKV_ByteString& s) { s.TrimLeft(CKV_ByteStringC("")); }, "  ab"},
    };
    for (const Case& c : cases) {
        CKV_ByteString s(c.start);
        CKV_ByteString other(s);
        c.apply(s);
        EXPECT_EQ(Str(s), c.expected) << c.name;
        EXPECT_EQ(s.GetCStr()[s.GetLength()], 0) << c.name;
        EXPECT_EQ(Str(other), c.start) << c.name;
    }
    // Trimming everything keeps a record of length 0, which is empty.
    CKV_ByteString blank(" \t");
    blank.TrimRight();
    EXPECT_NE(blank.GetData(), nullptr);
    EXPECT_EQ(blank.GetLength(), 0);
    EXPECT_TRUE(blank.IsEmpty());
}

TEST(ByteString, FormatInteger)
{
    struct Case
    {
        const char* name;
        int value;
        KV_DWORD flags;
        const char* expected;
    };
    const Case cases[] = {
        {"zero", 0, 0, "0"},
        {"zero hex", 0, 2, "0"},
        {"unsigned -1", -1, 0, "4294967295"},
        {"signed -1", -1, 1, "-1"},
        {"hex upper", 255, 6, "FF"},
        {"hex lower", 255, 2, "ff"},
        {"signed positive", 12345, 1, "12345"},
        {"signed minimum", int(0x80000000u), 1, "-2147483648"},
        {"unsigned minimum", int(0x80000000u), 0, "2147483648"},
        {"signed negative hex", -255, 3, "-ff"},
        {"unsigned negative hex", -1, 6, "FFFFFFFF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Str(CKV_ByteString::FormatInteger(c.value, c.flags)), c.expected) << c.name;
}

TEST(ByteString, Ftoa)
{
    struct Case
    {
        const char* name;
        float value;
        const char* expected;
    };
    const Case cases[] = {
        {"zero", 0.0f, "0"},
        {"negative zero", -0.0f, "0"},
        {"micro", 0.000001f, "0.000001"},
        {"below a micro", 0.0000001f, "0"},
        {"one and a half", 1.5f, "1.5"},
        {"a tenth", 0.1f, "0.1"},
        {"six significant digits", 123456.7f, "123457"},
        {"negative integer", -2.0f, "-2"},
        {"negative fraction", -0.25f, "-0.25"},
        {"rounded fraction", 3.14159265f, "3.14159"},
        {"large", 1e9f, "1000000000"},
        {"beyond int range", 1e20f, "2147483647"},
        {"negative beyond int range", -1e20f, "-2147483647"},
    };
    for (const Case& c : cases) {
        char buf[32];
        KV_STRSIZE len = KV_ftoa(c.value, buf);
        EXPECT_EQ(std::string(buf, size_t(len)), c.expected) << c.name;
        EXPECT_EQ(Str(CKV_ByteString::FormatFloat(c.value)), c.expected) << c.name;
    }
}

TEST(ByteString, Format)
{
    const std::string big(300, 'x');
    struct Case
    {
        const char* name;
        CKV_ByteString (*make)();
        std::string expected;
    };
    const Case cases[] = {
        {"int",
         [] {
             CKV_ByteString s;
             s.Format("%d", 5);
             return s;
         },
         "5"},
        {"bad width",
         [] {
             CKV_ByteString s;
             s.Format("%500000d", 1);
             return s;
         },
         "Bad width"},
        {"bad width from star",
         [] {
             CKV_ByteString s;
             s.Format("%*d", 0x20001, 1);
             return s;
         },
         "Bad width"},
        {"negative star width",
         [] {
             CKV_ByteString s;
             s.Format("%*d", -3, 1);
             return s;
         },
         "Bad width"},
        {"widest allowed",
         [] {
             CKV_ByteString s;
             s.Format("%131072d", 1);
             return s;
         },
         std::string(131071, ' ') + "1"},
        {"bad precision",
         [] {
             CKV_ByteString s;
             s.Format("%.200000f", 1.0);
             return s;
         },
         "Bad precision"},
        {"bad precision from star",
         [] {
             CKV_ByteString s;
             s.Format("%.*s", 0x30000, "a");
             return s;
         },
         "Bad precision"},
        {"percent",
         [] {
             CKV_ByteString s;
             s.Format("100%%");
             return s;
         },
         "100%"},
        {"strings",
         [] {
             CKV_ByteString s;
             s.Format("[%s|%5s|%-3s|%.2s]", "ab", "cd", "e", "fgh");
             return s;
         },
         "[ab|   cd|e  |fg]"},
        {"null string",
         [] {
             CKV_ByteString s;
             s.Format("%s", NullText());
             return s;
         },
         "(null)"},
        {"wide string",
         [] {
             CKV_ByteString s;
             s.Format("%ls", L"wide");
             return s;
         },
         "wide"},
        {"chars",
         [] {
             CKV_ByteString s;
             s.Format("%c%c", 'o', 'k');
             return s;
         },
         "ok"},
        {"hex and octal",
         [] {
             CKV_ByteString s;
             s.Format("%#x %X %o", 255, 255, 8);
             return s;
         },
         "0xff FF 10"},
        {"long long then string",
         [] {
             CKV_ByteString s;
             s.Format("%lld %s", 1LL << 40, "end");
             return s;
         },
         "1099511627776 end"},
        {"size_t then string",
         [] {
             CKV_ByteString s;
             s.Format("%zu %s", size_t(7), "end");
             return s;
         },
         "7 end"},
        {"long double then string",
         [] {
             CKV_ByteString s;
             s.Format("%.1Lf %s", 2.5L, "end");
             return s;
         },
         "2.5 end"},
        {"float",
         [] {
             CKV_ByteString s;
             s.Format("%.3f", 3.14159);
             return s;
         },
         "3.142"},
        {"exponent",
         [] {
             CKV_ByteString s;
             s.Format("%e", 1234.5);
             return s;
         },
         "1.234500e+03"},
        {"long text",
         [] {
             CKV_ByteString s;
             s.Format("%s!", std::string(300, 'x').c_str());
             return s;
         },
         std::string(300, 'x') + "!"},
        {"empty format",
         [] {
             CKV_ByteString s("old");
             s.Format("%s", "");
             return s;
         },
         ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Str(c.make()), c.expected) << c.name;
    }
}

TEST(ByteString, FormatOfHugeFloatsIsComplete)
{
    struct Case
    {
        const char* name;
        const char* format;
        double value;
    };
    // "%f" of 1e300 has over 300 digits; "%.150f" is estimated at width + precision + 128.
    const Case cases[] = {
        {"plain f of 1e300", "%f", 1e300},
        {"f with precision 150 of 1e200", "%.150f", 1e200},
        {"negative huge", "%.2f", -1e250},
    };
    for (const Case& c : cases) {
        CKV_ByteString s;
        s.Format(c.format, c.value);
        char expected[700];
        snprintf(expected, sizeof expected, c.format, c.value);
        EXPECT_EQ(Str(s), expected) << c.name;
    }
}

TEST(ByteString, FormatOfItsOwnText)
{
    CKV_ByteString s = WithCapacity("abc", 200);
    s.Format("<%s>", s.GetCStr());
    EXPECT_EQ(Str(s), "<abc>");
}

namespace {

// A locale with a decimal comma, compiled by localedef into a private directory that LOCPATH
// points at. Empty when this machine has no localedef or no locale sources.
class DecimalCommaLocale
{
public:
    DecimalCommaLocale()
    {
        m_dir = MakeTempDir("kvlocale");
        if (m_dir.empty())
            return;
        std::string command = "localedef -i de_DE -f UTF-8 " + m_dir + "/de_DE.utf8 >/dev/null 2>&1";
        if (system(command.c_str()) != 0)
            return;
        const char* old = getenv("LOCPATH");
        m_hadLocPath = old != nullptr;
        if (old)
            m_oldLocPath = old;
        setenv("LOCPATH", m_dir.c_str(), 1);
        if (setlocale(LC_NUMERIC, "de_DE.UTF-8"))
            m_name = "de_DE.UTF-8";
        // Loaded: the search path is no longer needed, and glibc's newlocale would keep a
        // copy of it (never freed) on every call while LOCPATH is set.
        RestoreLocPath();
    }
    void RestoreLocPath()
    {
        if (m_hadLocPath)
            setenv("LOCPATH", m_oldLocPath.c_str(), 1);
        else
            unsetenv("LOCPATH");
    }
    ~DecimalCommaLocale()
    {
        setlocale(LC_NUMERIC, "C");
        if (!m_dir.empty()) {
            std::string command = "rm -rf " + m_dir;
            if (system(command.c_str()) != 0)
                ADD_FAILURE() << "could not remove " << m_dir;
        }
    }
    const std::string& name() const { return m_name; }

private:
    std::string m_dir, m_name, m_oldLocPath;
    bool m_hadLocPath = false;
};

} // namespace

TEST(ByteString, FormatUsesTheCDecimalPointAndLeavesTheLocale)
{
    DecimalCommaLocale locale;
    if (locale.name().empty())
        GTEST_SKIP() << "no locale with a decimal comma can be made here";
    const std::string processLocale = setlocale(LC_NUMERIC, nullptr);
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5");

    CKV_ByteString s;
    s.Format("%.2f|%s", 2.25, "x");
    EXPECT_EQ(Str(s), "2.25|x");
    EXPECT_EQ(setlocale(LC_NUMERIC, nullptr), processLocale);
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");

    // Threads formatting with the process locale while others use Format see their comma.
    std::vector<std::string> seen(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 2000; ++i) {
                char buf[16];
                snprintf(buf, sizeof buf, "%.1f", 0.5);
                if (strcmp(buf, "0,5") != 0) {
                    seen[t] = buf;
                    return;
                }
            }
            seen[t] = "0,5";
        });
    }
    for (int i = 0; i < 2000; ++i) {
        s.Format("%.1f", 0.5);
        ASSERT_EQ(Str(s), "0.5");
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(seen[0], "0,5");
    EXPECT_EQ(seen[1], "0,5");
}

TEST(ByteString, LoadFromFile)
{
    const std::string dirName = MakeTempDir("kvbstr");
    ASSERT_FALSE(dirName.empty());
    const char* dir = dirName.c_str();
    std::string path = std::string(dir) + "/data.bin";
    const char content[] = "line1\n\0line2";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content, 1, sizeof content - 1, f);
    fclose(f);
    std::string emptyPath = std::string(dir) + "/empty";
    fclose(fopen(emptyPath.c_str(), "wb"));

    CKV_ByteString loaded = CKV_ByteString::LoadFromFile(path.c_str());
    EXPECT_EQ(Str(loaded), std::string(content, sizeof content - 1));
    EXPECT_EQ(loaded.GetData()->m_nAllocLength, KV_STRSIZE(sizeof content - 1));
    EXPECT_TRUE(CKV_ByteString::LoadFromFile((std::string(dir) + "/missing").c_str()).IsEmpty());
    EXPECT_TRUE(CKV_ByteString::LoadFromFile(emptyPath.c_str()).IsEmpty());
    EXPECT_TRUE(CKV_ByteString::LoadFromFile(dir).IsEmpty());
    EXPECT_TRUE(CKV_ByteString::LoadFromFile(CKV_ByteStringC()).IsEmpty());
    remove(path.c_str());
    remove(emptyPath.c_str());
    rmdir(dir);
}

TEST(ByteStringL, AllocatorOwnedBytes)
{
    CKV_ScopedCountingMgr mem;
    CKV_ByteStringL l;
    EXPECT_EQ(l.Set(CKV_ByteStringC("abc"), nullptr), 3);
    EXPECT_STREQ(l.GetPtr(), "abc");
    EXPECT_EQ(mem.sys().LiveBlocks(), 1);
    EXPECT_EQ(l.Set(CKV_ByteStringC(), nullptr), 0);
    EXPECT_EQ(l.GetPtr(), nullptr);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    char* buf = l.AllocBuffer(4, nullptr);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(l.GetLength(), 4);
    l.Empty(nullptr);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);

    CKV_GrowOnlyPool pool(64);
    EXPECT_EQ(l.Set(CKV_ByteStringC("pooled"), &pool), 6);
    EXPECT_STREQ(l.GetPtr(), "pooled");
    l.Empty(&pool);
}

TEST(StringBuf, CopyAndAppendStopAtTheCapacity)
{
    CKV_StringBufTemplate<8> buf;
    EXPECT_EQ(buf.GetPtr(), buf.m_Buffer);
    buf.Copy("0123456789");
    EXPECT_EQ(std::string(buf.GetPtr(), size_t(buf.GetSize())), "01234567");
    buf.Copy("ab");
    buf.Append(-12, 1);
    EXPECT_EQ(std::string(buf.GetPtr(), size_t(buf.GetSize())), "ab-12");
    buf.Append(255, 6);
    EXPECT_EQ(std::string(buf.GetPtr(), size_t(buf.GetSize())), "ab-12FF");
    buf.Append("xyz");
    EXPECT_EQ(std::string(buf.GetPtr(), size_t(buf.GetSize())), "ab-12FFx");
    buf.Append("more");
    EXPECT_EQ(buf.GetSize(), 8);
}

TEST(ByteStringMemory, NoLeaksAndEmptyStringsAllocateNothing)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_ByteString empty, alsoEmpty("", 0), fromNull(static_cast<const char*>(nullptr));
        CKV_ByteString copy(empty);
        copy = alsoEmpty;
        EXPECT_EQ(mem.sys().Attempts(), 0);
        CKV_ByteString a("abc"), b(a), c;
        c = b;
        EXPECT_EQ(mem.sys().LiveBlocks(), 1);
        c += "d";
        b.Format("%d-%s", 42, "x");
        b.Replace("-", "+");
        EXPECT_EQ(mem.sys().LiveBlocks(), 3);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    EXPECT_EQ(mem.sys().ForeignFrees(), 0);
}

TEST(ByteStringMemory, FailedAllocationsLeaveStringsIntact)
{
    struct Case
    {
        const char* name;
        KV_STRSIZE (*apply)(CKV_ByteString&);
        KV_STRSIZE failResult;
        std::string afterFailure;
    };
    const Case cases[] = {
        {"append",
         [](CKV_ByteString& s) {
             s += "tail";
             return s.GetLength();
         },
         5, "hello"},
        {"append char",
         [](CKV_ByteString& s) {
             s += 'x';
             return s.GetLength();
         },
         5, "hello"},
        {"insert", [](CKV_ByteString& s) { return s.Insert(0, 'x'); }, 0, "hello"},
        {"replace", [](CKV_ByteString& s) { return s.Replace("l", "LL"); }, 0, "hello"},
        {"set at",
         [](CKV_ByteString& s) {
             s.SetAt(0, 'j');
             return s.GetLength();
         },
         5, "hello"},
        {"delete", [](CKV_ByteString& s) { return s.Delete(0, 2); }, 5, "hello"},
        {"remove", [](CKV_ByteString& s) { return s.Remove('l'); }, 0, "hello"},
        {"upper",
         [](CKV_ByteString& s) {
             s.MakeUpper();
             return s.GetLength();
         },
         5, "hello"},
        {"trim",
         [](CKV_ByteString& s) {
             s.TrimRight('o');
             return s.GetLength();
         },
         5, "hello"},
        {"get buffer", [](CKV_ByteString& s) { return s.GetBuffer(100) ? 1 : 0; }, 0, "hello"},
        {"format",
         [](CKV_ByteString& s) {
             s.Format("%d", 7);
             return s.GetLength();
         },
         5, "hello"},
        // A new value that cannot be stored leaves the string empty.
        {"assign text",
         [](CKV_ByteString& s) {
             s = "a longer text";
             return s.GetLength();
         },
         0, ""},
    };
    for (const Case& c : cases) {
        CKV_ScopedCountingMgr mem;
        {
            CKV_ByteString s("hello");
            CKV_ByteString sharer(s);
            mem.sys().FailNth(1);
            EXPECT_EQ(c.apply(s), c.failResult) << c.name;
            EXPECT_EQ(Str(s), c.afterFailure) << c.name;
            EXPECT_EQ(Str(sharer), "hello") << c.name;
            EXPECT_EQ(mem.OOMReports(), 1) << c.name;
            EXPECT_EQ(mem.sys().Failures(), 1) << c.name;
        }
        EXPECT_EQ(mem.sys().LiveBlocks(), 0) << c.name;
    }
}

TEST(ByteStringMemory, FailedLockLeavesTheSharedRecordAlone)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_ByteString a("shared");
        CKV_ByteString b(a);
        mem.sys().FailNth(1);
        EXPECT_EQ(a.LockBuffer(), nullptr);
        EXPECT_EQ(a.GetData(), b.GetData());
        EXPECT_EQ(a.GetData()->m_nRefs, 2);
        a.Empty();
        EXPECT_EQ(Str(b), "shared");
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(ByteStringMemory, ConstructorsAndCopiesFailToEmpty)
{
    CKV_ScopedCountingMgr mem;
    mem.sys().FailFrom(1);
    CKV_ByteString a("abc");
    CKV_ByteString b('x');
    CKV_ByteString c(CKV_ByteStringC("a"), CKV_ByteStringC("b"));
    CKV_ByteString d = CKV_ByteString::FormatInteger(42);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(mem.OOMReports(), 4);
    mem.sys().StopFailing();

    // A string too long for the 32-bit limit is refused before the system is asked.
    CKV_ByteString big;
    EXPECT_EQ(big.GetBuffer(KV_MAX_ALLOC_SIZE), nullptr);
    EXPECT_EQ(mem.OOMReports(), 5);
}

TEST(ByteStringMemory, EveryAllocationOfAFormatMayFail)
{
    // Fail each allocation of a sequence in turn: the result is either right or the old value.
    for (int n = 1; n <= 4; ++n) {
        CKV_ScopedCountingMgr mem;
        {
            CKV_ByteString s("start");
            mem.sys().FailNth(n);
            s.Format("%s-%d", "v", 3);
            s += "!";
            std::string got = Str(s);
            EXPECT_TRUE(got == "v-3!" || got == "v-3" || got == "start!" || got == "start")
                << n << ": " << got;
        }
        EXPECT_EQ(mem.sys().LiveBlocks(), 0) << n;
    }
}

TEST(ByteString, ConversionsThroughTheLocaleMap)
{
    const char* old = setlocale(LC_CTYPE, nullptr);
    std::string saved = old ? old : "C";
    if (!setlocale(LC_CTYPE, "C.UTF-8") && !setlocale(LC_CTYPE, "en_US.UTF-8"))
        GTEST_SKIP() << "no UTF-8 locale";
    CKV_ByteString e = CKV_ByteString::FromUnicode(L"\u00e9t\u00e9");
    EXPECT_EQ(Str(e), "\xC3\xA9t\xC3\xA9");
    CKV_WideString back = CKV_WideString::FromLocal("\xC3\xA9");
    EXPECT_TRUE(back == L"\u00e9");
    setlocale(LC_CTYPE, "C");
    EXPECT_TRUE(CKV_ByteString::FromUnicode(L"\u00e9").IsEmpty());
    EXPECT_EQ(Str(CKV_ByteString::FromUnicode(L"plain", 3)), "pla");
    setlocale(LC_CTYPE, saved.c_str());
}

TEST(ByteString, UTF8Decode)
{
    CKV_ByteString s("\xE2\x82\xAC"
                     "a");
    CKV_WideString w = s.UTF8Decode();
    ASSERT_EQ(w.GetLength(), 2);
    EXPECT_EQ(w.GetAt(0), 0x20AC);
    EXPECT_EQ(w.GetAt(1), L'a');
    EXPECT_TRUE(CKV_ByteString().UTF8Decode().IsEmpty());
}
