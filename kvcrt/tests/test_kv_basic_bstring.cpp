/*
 * Checks the byte string class together with its allocator-owned sibling, the fixed-capacity text
 * buffer and the float formatter. Most tests walk a table of named cases and print the case name
 * on a mismatch, so a new case is usually one more row. Results pass through a helper that copies
 * by length, which keeps zero bytes visible to the comparison. The memory tests put a counting
 * manager in scope first and then make chosen allocations fail. The locale tests change
 * process-wide state, so they save what was set and put the numeric or character locale back
 * before other tests run.
 */
#include "kv_basic_bstring.h"
#include "kv_basic_buffer.h"
#include "kv_basic_wstring.h"
#include "kv_counting_sysmgr.h"
#include "kv_string_testutil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies by length instead of stopping at the first NUL, so "x\0y" arrives as three characters and
// a lost tail shows up in the comparison.
std::string Str(const CKV_ByteString& s)
{
    return std::string(s.GetCStr(), size_t(s.GetLength()));
}

// A fresh private directory under TMPDIR (or /tmp); empty on failure.
std::string MakeTempDir(const char* prefix)
{
    // A TMPDIR that is set but empty counts as unset; otherwise the directory would be created
    // directly under the root.
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
    // copy of the template.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

} // namespace

TEST(ByteString, ConstructionFromBytes)
{
    struct Case
    {
        const char* name;
        CKV_ByteString value;
        std::string expected;
        // Whether GetData() must be non-null. Empty results are expected to hold no record at all,
        // not a record of length 0.
        bool hasRecord;
    };
    const KV_BYTE bytes[] = {'x', 0, 'y'};
    const Case cases[] = {
        {"bytes with embedded zero", CKV_ByteString(bytes, 3), std::string("x\0y", 3), true},
        {"bytes with length 0", CKV_ByteString(bytes, 0), "", false},
        {"bytes with negative length", CKV_ByteString(bytes, -1), "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Str(c.value), c.expected) << c.name;
        EXPECT_EQ(c.value.GetLength(), KV_STRSIZE(c.expected.size())) << c.name;
        EXPECT_EQ(c.value.GetData() != nullptr, c.hasRecord) << c.name;
        // The byte after the text must be a readable NUL even for the rows without a record, so
        // GetCStr() may be used on an empty string.
        EXPECT_EQ(c.value.GetCStr()[c.value.GetLength()], 0) << c.name;
    }
}

TEST(ByteString, LoadAndBufferAssignment)
{
    struct Case
    {
        const char* name;
        void (*apply)(CKV_ByteString&);
        std::string expected;
        bool hasRecord;
    };
    const Case cases[] = {
        {"load bytes", [](CKV_ByteString& s) { s.Load(reinterpret_cast<const KV_BYTE*>("qrs"), 2); }, "qr",
         true},
        {"load nothing", [](CKV_ByteString& s) { s.Load(reinterpret_cast<const KV_BYTE*>("qrs"), 0); }, "",
         false},
        {"binary buffer",
         [](CKV_ByteString& s) {
             // The buffer dies when the lambda returns, before the result is checked, so the
             // string must hold its own copy of the bytes.
             CKV_BinaryBuf buf;
             buf.AppendBlock("buf", 3);
             s = buf;
         },
         "buf", true},
    };
    for (const Case& c : cases) {
        // Starting from text makes the "load nothing" row prove that the old content is dropped,
        // not merely that nothing was added.
        CKV_ByteString s("string");
        c.apply(s);
        EXPECT_EQ(Str(s), c.expected) << c.name;
        EXPECT_EQ(s.GetData() != nullptr, c.hasRecord) << c.name;
    }
}

TEST(ByteString, FindAndCompare)
{
    CKV_ByteString s("abcabc");
    // The explicit length 5 carries the zero byte into the string; from the bare literal the text
    // would end after "ab".
    CKV_ByteString embedded(CKV_ByteStringC("ab\0cd", 5));
    struct Case
    {
        const char* name;
        KV_STRSIZE got, expected;
    };
    // Searches report an index or -1, and an empty pattern is not found at all. Comparison takes
    // bytes as unsigned: 0xFF orders after 'a' (0x61), while as a signed value it would be -1 and
    // order before it. A string that is a prefix of the other orders first.
    const Case cases[] = {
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
    // A string whose last character was deleted must equal one that never held text, whatever
    // storage it still keeps.
    CKV_ByteString zeroLength("x");
    zeroLength.Delete(0);
    EXPECT_TRUE(zeroLength == CKV_ByteString());
    EXPECT_TRUE(s == "abcabc");
    EXPECT_TRUE("abcabc" == s);
    EXPECT_TRUE(s != "abc");
}

// Four bytes from the start index are packed with the first one highest, and missing bytes count
// as zero: "AB" gives 0x41 << 24 | 0x42 << 16 = 0x41420000. A start outside the text gives 0. The
// string and its view must agree on every row.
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

TEST(ByteString, ReplaceSearchesWholeByteRanges)
{
    const EditCase<CKV_ByteString> cases[] = {
        {"Replace across zero bytes", "",
         [](CKV_ByteString& s) {
             // The text is assigned inside the edit, with its length, because it contains a zero
             // byte. Both "a" matches, one on each side of that zero, must be replaced, hence the
             // count 2.
             s = CKV_ByteStringC("a\0a", 3);
             return s.Replace(CKV_ByteStringC("a"), CKV_ByteStringC("bc"));
         },
         2, std::string("bc\0bc", 5)},
    };
    ExpectEdits<ByteKind>(cases);
}

TEST(ByteString, FormatInteger)
{
    struct Case
    {
        const char* name;
        int value;
        // The flags combine as bits: 1 is signed, 2 is hexadecimal, 4 is upper case. So 6 gives
        // "FF" for 255 and 3 gives "-ff" for -255.
        KV_DWORD flags;
        const char* expected;
    };
    // The 0x80000000 rows matter because the magnitude 2147483648 does not fit an int, so a plain
    // negation of the value would overflow.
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
    // At most six significant digits are kept, so 123456.7 rounds to 123457, yet large whole
    // numbers are written out without an exponent. Values beyond the int range are clamped to a
    // magnitude of 2147483647 on both sides of zero, and negative zero loses its sign.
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
        // The text is taken by the returned length, so this check does not depend on KV_ftoa
        // writing a terminator.
        EXPECT_EQ(std::string(buf, size_t(len)), c.expected) << c.name;
        EXPECT_EQ(Str(CKV_ByteString::FormatFloat(c.value)), c.expected) << c.name;
    }
}

namespace {

// A locale with a decimal comma, compiled by localedef into a private directory that LOCPATH
// points at. Empty when this machine has no localedef or no locale sources.
class DecimalCommaLocale
{
public:
    // Each early return leaves m_name empty, which the test takes as the signal to skip. If
    // localedef fails, m_dir is already set, so the destructor still removes the directory.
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
        // The old value is copied because the setenv below may invalidate the pointer that getenv
        // returned.
        if (old)
            m_oldLocPath = old;
        // Must come before setlocale, which consults LOCPATH when it looks the locale up. glibc
        // normalises the codeset name, so "de_DE.UTF-8" finds the directory called de_DE.utf8.
        setenv("LOCPATH", m_dir.c_str(), 1);
        if (setlocale(LC_NUMERIC, "de_DE.UTF-8"))
            m_name = "de_DE.UTF-8";
        // Loaded: the search path is no longer needed, and glibc's newlocale would keep a
        // copy of it (never freed) on every call while LOCPATH is set.
        RestoreLocPath();
    }
    // An unset variable and an empty one are different states, so the variable is removed again if
    // it did not exist before.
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
    // Copied into a string because a later setlocale call may overwrite the text it returned.
    const std::string processLocale = setlocale(LC_NUMERIC, nullptr);
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    // Proves that the comma is really in force; without it the checks on Format below would pass
    // in any locale.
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
        // Each thread gets its index by value and writes one element of seen, so no lock is
        // needed. It stops at the first wrong text and keeps that text for the report.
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
    // The threads must be joined before seen is read, since their last writes happen just before
    // they end.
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
    // Twelve bytes without the closing NUL: six for "line1\n", the zero byte and five for "line2".
    // A loader that treated the file as text would return less.
    const char content[] = "line1\n\0line2";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content, 1, sizeof content - 1, f);
    fclose(f);
    std::string emptyPath = std::string(dir) + "/empty";
    fclose(fopen(emptyPath.c_str(), "wb"));

    CKV_ByteString loaded = CKV_ByteString::LoadFromFile(path.c_str());
    EXPECT_EQ(Str(loaded), std::string(content, sizeof content - 1));
    // The allocation is expected to match the file size exactly, with no spare capacity.
    EXPECT_EQ(loaded.GetData()->m_nAllocLength, KV_STRSIZE(sizeof content - 1));
    EXPECT_TRUE(CKV_ByteString::LoadFromFile((std::string(dir) + "/missing").c_str()).IsEmpty());
    EXPECT_TRUE(CKV_ByteString::LoadFromFile(emptyPath.c_str()).IsEmpty());
    // On Linux a directory can be opened for reading although its bytes cannot be read, so this
    // failure differs from the missing file above.
    EXPECT_TRUE(CKV_ByteString::LoadFromFile(dir).IsEmpty());
    EXPECT_TRUE(CKV_ByteString::LoadFromFile(CKV_ByteStringC()).IsEmpty());
    // The files go first because rmdir refuses a directory that is not empty.
    remove(path.c_str());
    remove(emptyPath.c_str());
    rmdir(dir);
}

// This type is told its allocator on each call, so a block must be given back through the
// allocator it came from. Null stands for the default memory, which is what the live block counts
// observe; setting an empty view frees the block and leaves a null pointer.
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

// Copy and Append cut the text at the capacity of 8. "ab" plus "-12" plus "FF" makes 7 characters,
// so "xyz" contributes its "x" and the next append adds nothing. The text is read through
// GetSize() because the check must not rely on a terminator.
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

TEST(ByteStringMemory, FormatIntegerFailsToEmpty)
{
    CKV_ScopedCountingMgr mem;
    // Every allocation from the next one on fails until StopFailing, so a retry inside the call
    // could not hide the failure.
    mem.sys().FailFrom(1);
    CKV_ByteString d = CKV_ByteString::FormatInteger(42);
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(mem.OOMReports(), 1);
    mem.sys().StopFailing();
}

TEST(ByteStringMemory, EveryAllocationOfAFormatMayFail)
{
    // Fail each allocation of a sequence in turn: the result is either right or the old value.
    for (int n = 1; n <= 4; ++n) {
        CKV_ScopedCountingMgr mem;
        {
            CKV_ByteString s("start");
            // Armed after "start" has been stored, so n counts from the first allocation made by
            // Format.
            mem.sys().FailNth(n);
            s.Format("%s-%d", "v", 3);
            s += "!";
            std::string got = Str(s);
            // The four texts are: both steps worked, the "!" failed, Format failed but "!" was
            // added to the old text, and both failed.
            EXPECT_TRUE(got == "v-3!" || got == "v-3" || got == "start!" || got == "start")
                << n << ": " << got;
        }
        // Checked after the inner block so that the string has already released its storage.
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
    // The C locale cannot express this character, and the failure must give an empty string rather
    // than a partial one.
    EXPECT_TRUE(CKV_ByteString::FromUnicode(L"\u00e9").IsEmpty());
    EXPECT_EQ(Str(CKV_ByteString::FromUnicode(L"plain", 3)), "pla");
    setlocale(LC_CTYPE, saved.c_str());
}

TEST(ByteString, UTF8Decode)
{
    // The literal is split because "a" is a hexadecimal digit and would otherwise be read as part
    // of the \xAC escape. The three bytes decode to 0x2000 + 0x80 + 0x2C = 0x20AC.
    CKV_ByteString s("\xE2\x82\xAC"
                     "a");
    CKV_WideString w = s.UTF8Decode();
    ASSERT_EQ(w.GetLength(), 2);
    EXPECT_EQ(w.GetAt(0), 0x20AC);
    EXPECT_EQ(w.GetAt(1), L'a');
    EXPECT_TRUE(CKV_ByteString().UTF8Decode().IsEmpty());
}
