/*
 * Checks the growable byte buffer, the byte and wide text buffers built on it, the archive saver
 * and loader, the bit reader and the block-buffered writer. Small in-memory doubles stand in for
 * allocators, streams and sinks; they record what reaches them and can be told to fail. Where
 * ownership matters, the objects under test live in an inner block, and live blocks or releases
 * are counted once that block has ended. The doubles are declared outside it because they must
 * outlive the objects that use them. Saver output is compared as hexadecimal text, which fixes the
 * stored layout byte by byte.
 */
#include "kv_basic_buffer.h"
#include "kv_counting_sysmgr.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string Bytes(const CKV_BinaryBuf& buf)
{
    return std::string(reinterpret_cast<const char*>(buf.GetBuffer()), (size_t)buf.GetSize());
}

std::string Bytes(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

std::string Hex(const std::string& s)
{
    std::ostringstream out;
    const char* digits = "0123456789ABCDEF";
    for (size_t i = 0; i < s.size(); i++) {
        // The cast to unsigned keeps bytes from 0x80 up out of the negative range, where the shift
        // would give a negative index into digits.
        unsigned char c = (unsigned char)s[i];
        if (i)
            out << ' ';
        out << digits[c >> 4] << digits[c & 15];
    }
    return out.str();
}

// Copies by character count, so the result does not depend on the buffer being terminated.
std::wstring Wide(const CKV_WideTextBuf& buf)
{
    return std::wstring(buf.GetBuffer(), (size_t)buf.GetLength());
}

// A per-test temporary directory, removed with its files at the end.
class TempDir
{
public:
    // If the directory cannot be made the path stays empty; ok() reports that and the destructor
    // then leaves the directory step out.
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/kvbuf-XXXXXX";
        std::vector<char> path(templ.begin(), templ.end());
        path.push_back(0);
        m_path = mkdtemp(path.data()) ? path.data() : "";
    }
    // The files are unlinked before rmdir, which fails on a directory that still has entries. A
    // name that was handed out but never created just makes unlink fail, and that result is
    // ignored.
    ~TempDir()
    {
        for (const std::string& f : m_files)
            unlink(f.c_str());
        if (!m_path.empty())
            rmdir(m_path.c_str());
    }
    // Registers the name for removal and returns the full path; it does not create the file.
    std::string File(const std::string& name)
    {
        m_files.push_back(m_path + "/" + name);
        return m_files.back();
    }
    bool ok() const { return !m_path.empty(); }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

// A file that cannot be opened yields an empty string, so a missing output shows up as a content
// mismatch.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

// CKV_BinaryBuf

TEST(BinaryBuf, GrowsIn128ByteUnitsThenByAQuarter)
{
    struct Step
    {
        const char* name;
        int dataSize;
        int allocSize;
    };
    // The steps run on one buffer, each adding to the last. The new size is the needed size
    // rounded up to a multiple of the growth step, which is 128 until a quarter of the current
    // allocation is larger. From 640 the step is 160, so 641 bytes need 5 * 160 = 800; from 1250
    // it is 312, so 1251 bytes need 5 * 312 = 1560.
    const Step steps[] = {
        {"first byte", 1, 128},          {"full first unit", 128, 128}, {"second unit", 129, 256},
        {"third unit", 257, 384},        {"fourth unit", 385, 512},     {"quarter of 512 is 128", 513, 640},
        {"quarter of 640", 641, 800},    {"quarter of 800", 801, 1000}, {"quarter of 1000", 1001, 1250},
        {"rounded to 312s", 1251, 1560},
    };
    CKV_ScopedCountingMgr mem;
    CKV_BinaryBuf buf;
    int appended = 0;
    for (const Step& step : steps) {
        while (appended < step.dataSize)
            ASSERT_TRUE(buf.AppendByte((KV_BYTE)appended++));
        EXPECT_EQ(buf.GetAllocSize(), step.allocSize) << step.name;
    }
    // Byte 1000 was stored as 1000 mod 256 = 232, so this shows that the content survived the
    // reallocations.
    EXPECT_EQ(buf.GetBuffer()[1000], (KV_BYTE)1000);
    // The ten steps pass through nine different sizes, because the first two share the 128-byte
    // block.
    EXPECT_EQ(mem.sys().Attempts(), 9) << "one allocation per new size, none in between";
}

TEST(BinaryBuf, ExplicitStepRoundsUpToItsMultiples)
{
    CKV_BinaryBuf buf;
    ASSERT_TRUE(buf.EstimateSize(10, 100));
    EXPECT_EQ(buf.GetAllocSize(), 100);
    EXPECT_EQ(buf.GetSize(), 0);
    // The step of 100 given earlier is still in force: 150 bytes round up to 200, while the
    // default step of 128 would give 256.
    ASSERT_TRUE(buf.AppendFill('x', 150));
    EXPECT_EQ(buf.GetAllocSize(), 200);
    ASSERT_TRUE(buf.EstimateSize(50, 100));
    EXPECT_EQ(buf.GetAllocSize(), 200) << "never shrinks";
}

TEST(BinaryBuf, SizedConstructorAndNullAppendReserve)
{
    // The sized constructor sets the data size as well as the allocation, so an append would land
    // after these ten bytes rather than at the start.
    CKV_BinaryBuf sized(10);
    EXPECT_EQ(sized.GetSize(), 10);
    EXPECT_EQ(sized.GetAllocSize(), 10);

    CKV_BinaryBuf buf;
    EXPECT_FALSE(buf.AppendBlock("x", 0)) << "no storage afterwards";
    // A null source still enlarges the data by the given size and leaves the new bytes for the
    // caller to fill. Their values are unspecified, so the check below looks from offset 10 on.
    ASSERT_TRUE(buf.AppendBlock(nullptr, 10));
    EXPECT_EQ(buf.GetSize(), 10);
    ASSERT_TRUE(buf.AppendBlock("abc", 3));
    EXPECT_EQ(Bytes(buf).substr(10), "abc");
}

TEST(BinaryBuf, DeleteOnlyInsideTheData)
{
    struct Case
    {
        const char* name;
        int start;
        int count;
        const char* expected;
    };
    // A range that is not wholly inside the data is ignored, not clamped: 5 bytes from offset 2 of
    // 6 delete nothing. The INT_MAX row needs a bounds test that does not compute start + count,
    // since 1 + INT_MAX overflows.
    const Case cases[] = {
        {"range past the end", 2, 5, "abcdef"},
        {"negative start", -1, 2, "abcdef"},
        {"negative count", 2, -2, "abcdef"},
        {"overflowing count", 1, INT_MAX, "abcdef"},
        {"nothing", 3, 0, "abcdef"},
        {"middle", 2, 2, "abef"},
        {"tail", 4, 2, "abcd"},
        {"all", 0, 6, ""},
    };
    for (const Case& c : cases) {
        CKV_BinaryBuf buf;
        buf.AppendBlock("abcdef", 6);
        buf.Delete(c.start, c.count);
        EXPECT_EQ(Bytes(buf), c.expected) << c.name;
    }
    CKV_BinaryBuf empty;
    empty.Delete(0, 0);
    EXPECT_EQ(empty.GetSize(), 0);
}

TEST(BinaryBuf, InsertBlock)
{
    struct Case
    {
        const char* name;
        int pos;
        const char* data;
        int size;
        bool ok;
        // Null marks the row that opens a gap without supplying bytes, which needs a different
        // check.
        const char* expected;
    };
    // A position equal to the size is valid and appends; one past it is refused and leaves the
    // data as it was.
    const Case cases[] = {
        {"front", 0, "XY", 2, true, "XYabcd"},         {"middle", 2, "XY", 2, true, "abXYcd"},
        {"end", 4, "XY", 2, true, "abcdXY"},           {"reserve only", 1, nullptr, 2, true, nullptr},
        {"past the end", 5, "XY", 2, false, "abcd"},   {"negative position", -1, "XY", 2, false, "abcd"},
        {"negative size", 1, "XY", -2, false, "abcd"},
    };
    for (const Case& c : cases) {
        CKV_BinaryBuf buf;
        buf.AppendBlock("abcd", 4);
        EXPECT_EQ(buf.InsertBlock(c.pos, c.data, c.size), c.ok) << c.name;
        if (c.expected) {
            EXPECT_EQ(Bytes(buf), c.expected) << c.name;
        } else {
            // The two gap bytes at offsets 1 and 2 are unspecified, so the check joins the byte
            // before them with those after them.
            EXPECT_EQ(buf.GetSize(), 6) << c.name;
            EXPECT_EQ(Bytes(buf).substr(0, 1) + Bytes(buf).substr(3), "abcd") << c.name;
        }
    }
}

TEST(BinaryBuf, AppendAndInsertFromItsOwnBytes)
{
    CKV_ScopedCountingMgr mem;
    CKV_BinaryBuf buf;
    buf.AppendFill('a', 100);
    buf.AppendBlock("0123456789", 10);
    buf.AppendFill('z', 18); // 128 bytes: full, the next append reallocates
    ASSERT_EQ(buf.GetAllocSize(), 128);
    // The source points into the storage that this append replaces, so the bytes must be fetched
    // from a place that is still valid after the reallocation.
    ASSERT_TRUE(buf.AppendBlock(buf.GetBuffer() + 100, 10));
    EXPECT_EQ(Bytes(buf).substr(128), "0123456789");

    struct Case
    {
        const char* name;
        int pos;
        int from;
        int size;
        const char* expected;
    };
    // Opening the gap moves everything from the insertion point on, so a source behind it has to
    // be looked up at its new place. In the last row "cdef" goes in at 4: "cd" stays at offset 2
    // while "ef" moves from 4 to 8, and the copy must take both halves.
    const Case cases[] = {
        {"source before the insertion point", 6, 0, 3, "abcdefabcghij"},
        {"source after the insertion point", 2, 5, 3, "abfghcdefghij"},
        {"source across the insertion point", 4, 2, 4, "abcdcdefefghij"},
    };
    for (const Case& c : cases) {
        CKV_BinaryBuf b;
        b.AppendBlock("abcdefghij", 10);
        ASSERT_TRUE(b.InsertBlock(c.pos, b.GetBuffer() + c.from, c.size)) << c.name;
        EXPECT_EQ(Bytes(b), c.expected) << c.name;
    }

    CKV_BinaryBuf c;
    c.AppendBlock("hello world", 11);
    // Source and target overlap in the same storage, so the bytes must be moved before the old
    // content is given up.
    ASSERT_TRUE(c.CopyData(c.GetBuffer() + 6, 5));
    EXPECT_EQ(Bytes(c), "world");
}

TEST(BinaryBuf, CopyDataClearAndStorageReuse)
{
    CKV_ScopedCountingMgr mem;
    CKV_BinaryBuf buf;
    ASSERT_TRUE(buf.CopyData("hello", 5));
    EXPECT_EQ(Bytes(buf), "hello");
    ASSERT_TRUE(buf.CopyData("hi", 2));
    EXPECT_EQ(Bytes(buf), "hi");
    // Null with size 0 is a valid way to empty the buffer and still reports success.
    ASSERT_TRUE(buf.CopyData(nullptr, 0));
    EXPECT_EQ(buf.GetSize(), 0);
    buf.AppendBlock("abc", 3);
    // Taken after the storage exists, so the loop below must add nothing to the count: 14 bytes
    // fit the 128 kept by Clear().
    int64_t attempts = mem.sys().Attempts();
    for (int i = 0; i < 100; i++) {
        buf.Clear();
        buf.AppendBlock("a longer value", 14);
    }
    EXPECT_EQ(mem.sys().Attempts(), attempts) << "cleared buffers keep their storage";
    EXPECT_EQ(buf.GetAllocSize(), 128);
}

TEST(BinaryBuf, FailedAllocationKeepsContentAndStorage)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_BinaryBuf buf;
        // Exactly one full unit, so each operation below that adds even a single byte has to
        // allocate.
        buf.AppendFill('q', 128); // full
        const KV_BYTE* storage = buf.GetBuffer();
        struct Op
        {
            const char* name;
            bool (*run)(CKV_BinaryBuf&);
        };
        const Op ops[] = {
            {"AppendBlock", [](CKV_BinaryBuf& b) { return b.AppendBlock("x", 1); }},
            {"AppendBlock reserving", [](CKV_BinaryBuf& b) { return b.AppendBlock(nullptr, 5); }},
            {"InsertBlock", [](CKV_BinaryBuf& b) { return b.InsertBlock(3, "x", 1); }},
            {"AppendFill", [](CKV_BinaryBuf& b) { return b.AppendFill('y', 3); }},
            {"AppendByte", [](CKV_BinaryBuf& b) { return b.AppendByte('z'); }},
            {"ExpandBuf", [](CKV_BinaryBuf& b) { return b.ExpandBuf(1000); }},
            {"CopyData larger",
             [](CKV_BinaryBuf& b) {
                 std::string big(500, 'b');
                 return b.CopyData(big.data(), (int)big.size());
             }},
            {"EstimateSize", [](CKV_BinaryBuf& b) { return b.EstimateSize(4096, 0); }},
        };
        for (const Op& op : ops) {
            // Armed again for each operation, because it fails one allocation and the next
            // operation needs its own failure.
            mem.sys().FailNth(1);
            EXPECT_FALSE(op.run(buf)) << op.name;
            EXPECT_EQ(buf.GetSize(), 128) << op.name;
            EXPECT_EQ(buf.GetAllocSize(), 128) << op.name;
            // The same address as before: the old block may be given up only once the new one has
            // been obtained.
            EXPECT_EQ(buf.GetBuffer(), storage) << op.name;
            EXPECT_EQ(Bytes(buf), std::string(128, 'q')) << op.name;
        }
        // One report per operation, so a failure is neither hidden nor reported twice.
        EXPECT_EQ(mem.OOMReports(), (int64_t)(sizeof(ops) / sizeof(ops[0])));
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(BinaryBuf, DetachAttachAndTakeOver)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_BinaryBuf a;
        a.AppendBlock("owned", 5);
        // Kept before the detach, since afterwards the buffer no longer knows the block and this
        // pointer is the one way to reach it.
        KV_BYTE* p = a.GetBuffer();
        a.DetachBuffer();
        EXPECT_EQ(a.GetBuffer(), nullptr);
        EXPECT_EQ(a.GetSize(), 0);
        EXPECT_EQ(a.GetAllocSize(), 0);
        EXPECT_EQ(mem.sys().LiveBlocks(), 1) << "the caller owns it now";

        CKV_BinaryBuf b;
        b.AppendBlock("old", 3);
        // Attaching frees the block that held "old" and makes b the owner of p. The allocation
        // size becomes the 5 passed in, not the 128 bytes the block was first given.
        b.AttachData(p, 5);
        EXPECT_EQ(Bytes(b), "owned");
        EXPECT_EQ(b.GetAllocSize(), 5);
        EXPECT_EQ(mem.sys().LiveBlocks(), 1) << "the old storage was freed";

        CKV_BinaryBuf c;
        c.AppendBlock("c's", 3);
        // c frees its own storage, takes the block from b and leaves b empty, so the block is
        // freed once, by c.
        c.TakeOver(b);
        EXPECT_EQ(Bytes(c), "owned");
        EXPECT_EQ(b.GetBuffer(), nullptr);
        EXPECT_EQ(b.GetSize(), 0);
        EXPECT_EQ(mem.sys().LiveBlocks(), 1);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

namespace {

// An allocator table over malloc that counts live blocks.
struct TableAllocator
{
    // Has to stay the first member: Self() turns the address of the table back into the address of
    // the whole object.
    IKV_Allocator table;
    int live = 0;
    // The lambdas capture nothing, so they can be stored as plain function pointers; the allocator
    // passed as first argument is how they find the counter. The two realloc entries leave the
    // count alone because one block replaces another.
    TableAllocator()
    {
        table.AllocDebug = [](IKV_Allocator* a, size_t n, const char*, int) { return Self(a)->Alloc(n); };
        table.Alloc = [](IKV_Allocator* a, size_t n) { return Self(a)->Alloc(n); };
        table.ReallocDebug = [](IKV_Allocator*, void* p, size_t n, const char*, int) {
            return realloc(p, n);
        };
        table.Realloc = [](IKV_Allocator*, void* p, size_t n) { return realloc(p, n); };
        table.Free = [](IKV_Allocator* a, void* p) {
            Self(a)->live--;
            free(p);
        };
    }
    static TableAllocator* Self(IKV_Allocator* a) { return reinterpret_cast<TableAllocator*>(a); }
    void* Alloc(size_t n)
    {
        live++;
        return malloc(n);
    }
};

} // namespace

// The allocator has to travel with the storage. If the target kept its default allocator, it would
// later free a malloc block through the wrong manager, which the foreign free count would show.
TEST(BinaryBuf, TakeOverKeepsTheStorageWithItsAllocator)
{
    CKV_ScopedCountingMgr mem;
    TableAllocator alloc;
    {
        CKV_BinaryBuf fromTable(&alloc.table);
        fromTable.AppendBlock("table", 5);
        CKV_BinaryBuf fromDefault;
        fromDefault.TakeOver(fromTable);
        EXPECT_EQ(fromDefault.GetAllocator(), &alloc.table);
        EXPECT_EQ(Bytes(fromDefault), "table");
    }
    EXPECT_EQ(alloc.live, 0);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    EXPECT_EQ(mem.sys().ForeignFrees(), 0);
}

TEST(BinaryBuf, ByteStringViews)
{
    CKV_ScopedCountingMgr mem;
    TableAllocator alloc;
    CKV_BinaryBuf buf(&alloc.table);
    buf.AppendBlock("bytes\0x", 7);
    // The view borrows the buffer's storage, as the equal addresses show, so it is valid only as
    // long as that storage is.
    CKV_ByteStringC view = buf.GetByteString();
    EXPECT_EQ(view.GetPtr(), buf.GetBuffer());
    EXPECT_EQ(view.GetLength(), 7);

    CKV_ByteStringL copy;
    buf.GetByteStringL(copy);
    ASSERT_EQ(copy.GetLength(), 7);
    // Eight bytes are compared so that the terminator behind the seven data bytes is included.
    EXPECT_EQ(Bytes(copy.GetPtr(), 8), std::string("bytes\0x\0", 8)) << "a terminated copy";
    // One block is the buffer's own storage, the other is the copy.
    EXPECT_EQ(alloc.live, 2) << "the copy comes from the buffer's allocator";
    // The copy must go back to the allocator it came from, so that allocator is named here.
    copy.Empty(&alloc.table);
    // Nothing in this test may touch the default manager, not even for the copy.
    EXPECT_EQ(mem.sys().Attempts(), 0);
}

// Text buffers

TEST(ByteTextBuf, Appenders)
{
    struct Case
    {
        const char* name;
        void (*append)(CKV_ByteTextBuf&);
        const char* expected;
    };
    // Unsigned values are printed through the signed conversion, so 4294967295 appears as -1 and
    // 2^31 as -2147483648. Doubles keep six significant digits, and a null text adds nothing.
    const Case cases[] = {
        {"int", [](CKV_ByteTextBuf& b) { b << 42; }, "42"},
        {"negative int", [](CKV_ByteTextBuf& b) { b << -7; }, "-7"},
        {"zero", [](CKV_ByteTextBuf& b) { b << 0; }, "0"},
        {"smallest int", [](CKV_ByteTextBuf& b) { b << INT_MIN; }, "-2147483648"},
        {"unsigned through the signed conversion", [](CKV_ByteTextBuf& b) { b << 4294967295u; }, "-1"},
        {"2^31 unsigned", [](CKV_ByteTextBuf& b) { b << 2147483648u; }, "-2147483648"},
        {"small unsigned", [](CKV_ByteTextBuf& b) { b << 17u; }, "17"},
        {"double 1.5", [](CKV_ByteTextBuf& b) { b << 1.5; }, "1.5"},
        {"double 0.1", [](CKV_ByteTextBuf& b) { b << 0.1; }, "0.1"},
        {"double -2", [](CKV_ByteTextBuf& b) { b << -2.0; }, "-2"},
        {"six significant digits", [](CKV_ByteTextBuf& b) { b << 123456.7; }, "123457"},
        {"view", [](CKV_ByteTextBuf& b) { b << CKV_ByteStringC("ab\0c", 4); }, "ab\0c"},
        {"text", [](CKV_ByteTextBuf& b) { b << "text"; }, "text"},
        {"null text", [](CKV_ByteTextBuf& b) { b << (const char*)nullptr; }, ""},
        {"chain", [](CKV_ByteTextBuf& b) { b << "x=" << 3 << ", y=" << 0.25; }, "x=3, y=0.25"},
        {"another buffer",
         [](CKV_ByteTextBuf& b) {
             CKV_ByteTextBuf other;
             other << "other";
             b << other << other;
         },
         "otherother"},
        {"assignment replaces",
         [](CKV_ByteTextBuf& b) {
             b << "old content";
             b = CKV_ByteStringC("new");
         },
         "new"},
    };
    for (const Case& c : cases) {
        CKV_ByteTextBuf buf;
        c.append(buf);
        // The table holds plain C texts, which end at the first zero byte, so the row with an
        // embedded zero gets its four expected bytes here.
        std::string expected = c.name == std::string("view") ? std::string("ab\0c", 4) : c.expected;
        EXPECT_EQ(Bytes(buf), expected) << c.name;
        EXPECT_EQ(buf.GetLength(), (int)expected.size()) << c.name;
    }
}

TEST(ByteTextBuf, FailedAppendAppendsNothing)
{
    CKV_ScopedCountingMgr mem;
    CKV_ByteTextBuf buf;
    // 128 bytes fill the first unit, so even the shortest append needs an allocation.
    std::string full(128, 'f');
    buf << CKV_ByteStringC(full.c_str());
    mem.sys().FailFrom(1);
    // The chain goes on after a failed append, so each item must leave the buffer unchanged on its
    // own and not leave a few digits behind.
    buf << 12345 << 2.5 << "more" << 7u;
    mem.sys().StopFailing();
    EXPECT_EQ(Bytes(buf), full);
}

TEST(WideTextBuf, AppendersAndViews)
{
    CKV_ScopedCountingMgr mem;
    TableAllocator alloc;
    {
        CKV_WideTextBuf buf(&alloc.table);
        EXPECT_TRUE(buf.AppendChar(L'A'));
        buf << CKV_WideStringC(L"bc") << CKV_WideString(L"D\u00e9") << L"\U0001F600" << 12 << -3 << 0.5;
        CKV_WideTextBuf other;
        other << L"!";
        buf << other << (const wchar_t*)nullptr;
        EXPECT_EQ(Wide(buf), L"AbcD\u00e9\U0001F60012-30.5!");
        // wchar_t has 32 bits here, so the emoji counts as one character: six up to and including
        // it, then "12", "-3", "0.5" and "!" make 14.
        EXPECT_EQ(buf.GetLength(), 14);
        EXPECT_EQ(buf.GetSize(), 14 * 4);

        CKV_WideStringC view = buf.GetWideString();
        EXPECT_EQ(view.GetPtr(), buf.GetBuffer());
        EXPECT_EQ(view.GetLength(), 14);

        CKV_WideStringL copy;
        buf.GetWideStringL(copy);
        ASSERT_EQ(copy.GetLength(), 14);
        EXPECT_EQ(copy.GetPtr()[14], 0) << "terminated";
        EXPECT_EQ(std::wstring(copy.GetPtr()), Wide(buf));
        // Released through the table that supplied it; otherwise the live count at the end would
        // not reach 0.
        copy.Empty(&alloc.table);

        buf = CKV_WideStringC(L"replaced");
        EXPECT_EQ(Wide(buf), L"replaced");
        buf = L"again";
        EXPECT_EQ(Wide(buf), L"again");
    }
    EXPECT_EQ(alloc.live, 0);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(WideTextBuf, FailedAppendAppendsNothing)
{
    CKV_ScopedCountingMgr mem;
    CKV_WideTextBuf buf;
    // 32 characters of 4 bytes are 128 bytes, so the next character cannot be stored without a new
    // block.
    for (int i = 0; i < 32; i++)
        ASSERT_TRUE(buf.AppendChar(L'w')); // 128 bytes: full
    mem.sys().FailFrom(1);
    EXPECT_FALSE(buf.AppendChar(L'x'));
    buf << L"text" << 99 << 1.25 << CKV_WideStringC(L"view");
    mem.sys().StopFailing();
    EXPECT_EQ(Wide(buf), std::wstring(32, L'w'));
}

// Archive

namespace {

// A stream in memory that records what reaches it.
class MemoryFileStream final : public IKV_FileStream
{
public:
    std::string data;
    int writes = 0;

    // The stream is a local variable of the test, so releasing it must not delete it.
    void Release() override {}
    bool IsEOF() override { return true; }
    KV_FILESIZE GetPosition() override { return (KV_FILESIZE)data.size(); }
    size_t ReadBlock(void*, size_t) override { return 0; }
    KV_FILESIZE GetSize() override { return (KV_FILESIZE)data.size(); }
    bool SetRange(KV_FILESIZE, KV_FILESIZE) override { return false; }
    void ClearRange() override {}
    bool ReadBlock(void* buffer, KV_FILESIZE offset, size_t size) override
    {
        if (offset < 0 || (size_t)offset + size > data.size())
            return false;
        memcpy(buffer, data.data() + offset, size);
        return true;
    }
    IKV_FileStream* Retain() override { return this; }
    // A write that starts beyond the end is refused, so the data has no gaps. replace() clips the
    // replaced range at the end, so one call covers overwriting and appending.
    bool WriteBlock(const void* p, KV_FILESIZE offset, size_t size) override
    {
        writes++;
        if ((size_t)offset > data.size())
            return false;
        data.replace((size_t)offset, size, static_cast<const char*>(p), size);
        return true;
    }
    using IKV_FileStream::WriteBlock;
    bool Flush() override { return true; }
};

// With no stream set, the items stay in the saver's own buffer; they are copied out before the
// saver goes out of scope.
std::string Saved(void (*save)(CKV_ArchiveSaver&))
{
    CKV_ArchiveSaver saver;
    save(saver);
    return Bytes(saver.GetBuffer(), (size_t)saver.GetLength());
}

} // namespace

TEST(ArchiveSaver, ByteLayouts)
{
    struct Case
    {
        const char* name;
        void (*save)(CKV_ArchiveSaver&);
        const char* hex;
    };
    // Numbers are stored low byte first, so -2 is FE FF FF FF. A byte string is a 32-bit byte
    // count and its bytes. A wide string counts bytes too, in 16-bit units with a zero unit at the
    // end: "A" gives 4, and U+1F600 is cut to F600. A raw wide text differs: it counts characters
    // and stores 32-bit units without a terminator.
    const Case cases[] = {
        {"byte", [](CKV_ArchiveSaver& s) { s << (KV_BYTE)0xAB; }, "AB"},
        {"int", [](CKV_ArchiveSaver& s) { s << (int)-2; }, "FE FF FF FF"},
        {"unsigned", [](CKV_ArchiveSaver& s) { s << 0x01020304u; }, "04 03 02 01"},
        {"float", [](CKV_ArchiveSaver& s) { s << 1.0f; }, "00 00 80 3F"},
        {"long long", [](CKV_ArchiveSaver& s) { s << 0x0102030405060708LL; }, "08 07 06 05 04 03 02 01"},
        {"byte string", [](CKV_ArchiveSaver& s) { s << CKV_ByteStringC("ab"); }, "02 00 00 00 61 62"},
        {"empty byte string", [](CKV_ArchiveSaver& s) { s << CKV_ByteStringC(""); }, "00 00 00 00"},
        {"wide string 'A'", [](CKV_ArchiveSaver& s) { s << CKV_WideString(L"A"); },
         "04 00 00 00 41 00 00 00"},
        {"wide string keeps the low 16 bits",
         [](CKV_ArchiveSaver& s) { s << CKV_WideString(L"\u20AC\U0001F600"); },
         "06 00 00 00 AC 20 00 F6 00 00"},
        {"empty wide string: the terminator only", [](CKV_ArchiveSaver& s) { s << CKV_WideString(); },
         "02 00 00 00 00 00"},
        {"wide text: count, then 32-bit units", [](CKV_ArchiveSaver& s) { s << L"A\U0001F600"; },
         "02 00 00 00 41 00 00 00 00 F6 01 00"},
        {"null wide text", [](CKV_ArchiveSaver& s) { s << (const wchar_t*)nullptr; }, "00 00 00 00"},
        {"raw bytes", [](CKV_ArchiveSaver& s) { s.Write("\x01\x02", 2); }, "01 02"},
        {"sequence", [](CKV_ArchiveSaver& s) { s << (KV_BYTE)1 << 2 << CKV_ByteStringC("c"); },
         "01 02 00 00 00 01 00 00 00 63"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(Saved(c.save)), c.hex) << c.name;
}

TEST(ArchiveSaver, WithAStreamEveryItemGoesStraightToIt)
{
    MemoryFileStream stream;
    CKV_ArchiveSaver saver;
    // Saved before a stream is set, so these four bytes remain in the buffer and do not reach the
    // stream later.
    saver << 1;
    saver.SetStream(&stream);
    saver << (KV_BYTE)7;
    EXPECT_EQ(stream.writes, 1) << "written at once";
    saver << CKV_ByteStringC("xy") << 0x11223344u;
    // One byte, a four-byte count, "xy" and a four-byte number: eleven bytes in the order they
    // were saved.
    EXPECT_EQ(Hex(stream.data), "07 02 00 00 00 78 79 44 33 22 11");
    EXPECT_EQ(saver.GetLength(), 4) << "only what came before the stream";
}

// A read that needs more bytes than remain leaves both the target and the position alone, so
// smaller items can still be read afterwards. Here three bytes are too few for an int or for a
// string's length field, but enough for three single bytes.
TEST(ArchiveLoader, ShortReadsChangeNothing)
{
    const KV_BYTE three[] = {1, 2, 3};
    CKV_ArchiveLoader loader(three, 3);
    int i = 77;
    loader >> i;
    EXPECT_EQ(i, 77);
    EXPECT_EQ(loader.GetPosition(), 0u);
    long long ll = 5;
    loader >> ll;
    EXPECT_EQ(ll, 5);
    CKV_ByteString s("kept");
    loader >> s;
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(loader.GetPosition(), 0u);

    KV_BYTE b = 0;
    loader >> b >> b >> b;
    EXPECT_EQ(b, 3);
    EXPECT_TRUE(loader.IsEOF());
    loader >> b;
    EXPECT_EQ(b, 3) << "at the end the target stays";

    // A null source counts as empty whatever size is given with it.
    CKV_ArchiveLoader none(nullptr, 10);
    EXPECT_TRUE(none.IsEOF());
    EXPECT_FALSE(none.Read(&b, 1));
}

TEST(ArchiveLoader, ByteStringWhoseLengthDoesNotFit)
{
    struct Case
    {
        const char* name;
        std::vector<KV_BYTE> data;
        const char* before;
        // Null marks the row with an embedded zero byte, which cannot be compared as a C text.
        const char* after;
        KV_DWORD position;
    };
    // Once the length field has been read it stays consumed: if the length is negative or larger
    // than the rest, the string is emptied and the position stops at 4, directly behind the field.
    const Case cases[] = {
        {"length 10 with 4 bytes following", {10, 0, 0, 0, 'a', 'b', 'c', 'd'}, "", "", 4},
        {"a string already holding text is emptied", {10, 0, 0, 0, 'a', 'b', 'c', 'd'}, "keep", "", 4},
        {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, "old", "", 4},
        {"zero length empties", {0, 0, 0, 0, 'a'}, "old", "", 4},
        {"fits exactly", {2, 0, 0, 0, 'h', 'i'}, "old", "hi", 6},
        {"embedded zero byte", {3, 0, 0, 0, 'a', 0, 'b'}, "", nullptr, 7},
    };
    for (const Case& c : cases) {
        CKV_ArchiveLoader loader(c.data.data(), (KV_DWORD)c.data.size());
        CKV_ByteString s(c.before);
        loader >> s;
        if (c.after) {
            EXPECT_EQ(s, c.after) << c.name;
        } else {
            EXPECT_EQ(s.GetLength(), 3) << c.name;
            EXPECT_EQ(std::string(s.GetCStr(), 3), std::string("a\0b", 3)) << c.name;
        }
        EXPECT_EQ(loader.GetPosition(), c.position) << c.name;
    }
}

TEST(ArchiveLoader, StringReadsReportWhetherTheyWorked)
{
    struct Case
    {
        const char* name;
        std::vector<KV_BYTE> data;
        bool ok;
        std::string byteAfter;
        const wchar_t* wideAfter;
        KV_DWORD position;
    };
    // Two failures differ here: without a complete length field the target keeps its text and the
    // position stays 0, while a length that does not fit empties the target and leaves the
    // position at 4. In the last row the same two bytes are "O" and a zero to the byte string, but
    // one character to the wide string, because a closing zero unit is dropped.
    const Case cases[] = {
        {"length does not fit", {10, 0, 0, 0, 'a', 'b', 'c', 'd'}, false, "", L"", 4},
        {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}, false, "", L"", 4},
        {"no length field", {4, 0, 0}, false, "keep", L"keep", 0},
        {"zero length", {0, 0, 0, 0}, true, "", L"", 4},
        {"fits", {2, 0, 0, 0, 'O', 0}, true, std::string("O\0", 2), L"O", 6},
    };
    for (const Case& c : cases) {
        CKV_ArchiveLoader bytes(c.data.data(), (KV_DWORD)c.data.size());
        CKV_ByteString bs("keep");
        EXPECT_EQ(bytes.Read(bs), c.ok) << c.name;
        EXPECT_EQ(std::string(bs.GetCStr(), (size_t)bs.GetLength()), c.byteAfter) << c.name;
        EXPECT_EQ(bytes.GetPosition(), c.position) << c.name;

        CKV_ArchiveLoader wide(c.data.data(), (KV_DWORD)c.data.size());
        CKV_WideString ws(L"keep");
        EXPECT_EQ(wide.Read(ws), c.ok) << c.name;
        EXPECT_TRUE(ws == c.wideAfter) << c.name;
        EXPECT_EQ(wide.GetPosition(), c.position) << c.name;

        // operator>> reads the same way.
        CKV_ArchiveLoader shifted(c.data.data(), (KV_DWORD)c.data.size());
        CKV_WideString ws2(L"keep");
        shifted >> ws2;
        EXPECT_TRUE(ws2 == c.wideAfter) << c.name;
    }
}

TEST(ArchiveLoader, ReadsBackWhatTheSaverWrote)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_ArchiveSaver saver;
        // One leading byte puts every later item off its natural alignment.
        saver << (KV_BYTE)9 << -5 << 4000000000u << 2.5f << -1234567890123LL << CKV_ByteStringC("bytes")
              << CKV_WideString(L"h\u00e9llo") << CKV_WideString() << CKV_WideString(L"z");
        CKV_ArchiveLoader loader(saver.GetBuffer(), (KV_DWORD)saver.GetLength());
        KV_BYTE b = 0;
        int i = 0;
        unsigned int u = 0;
        float f = 0;
        long long ll = 0;
        CKV_ByteString bs;
        // ws1 and ws2 start with text so that reading shows the old content being replaced, for
        // ws2 by an empty string.
        CKV_WideString ws1(L"x"), ws2(L"not empty"), ws3;
        // The archive stores no type marks, so the items must be read in exactly the order and
        // with the types they were saved.
        loader >> b >> i >> u >> f >> ll >> bs >> ws1 >> ws2 >> ws3;
        EXPECT_EQ(b, 9);
        EXPECT_EQ(i, -5);
        EXPECT_EQ(u, 4000000000u);
        EXPECT_EQ(f, 2.5f);
        EXPECT_EQ(ll, -1234567890123LL);
        EXPECT_EQ(bs, "bytes");
        EXPECT_TRUE(ws1 == L"h\u00e9llo") << "the terminator unit is not kept";
        EXPECT_EQ(ws1.GetLength(), 5);
        EXPECT_TRUE(ws2.IsEmpty());
        EXPECT_TRUE(ws3 == L"z");
        EXPECT_TRUE(loader.IsEOF());
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(ArchiveLoader, WideStringFromUnitsWithoutTerminator)
{
    // Two units, no zero unit, and an odd trailing byte that is not a unit.
    const KV_BYTE data[] = {5, 0, 0, 0, 'O', 0, 'K', 0, 'x'};
    CKV_ArchiveLoader loader(data, sizeof(data));
    CKV_WideString ws;
    loader >> ws;
    EXPECT_TRUE(ws == L"OK");
    EXPECT_TRUE(loader.IsEOF());
}

// Bit stream

TEST(BitStream, ReadsMostSignificantBitFirst)
{
    // 0xA5 is 1010 0101 in binary: the first three bits are 101 = 5 and the other five are 00101 =
    // 5.
    const KV_BYTE a5 = 0xA5;
    CKV_BitStream bits;
    bits.Init(&a5, 1);
    EXPECT_EQ(bits.GetBits(3), 5u);
    EXPECT_EQ(bits.GetBits(5), 5u);
    EXPECT_EQ(bits.GetBits(1), 0u);
    EXPECT_EQ(bits.GetPos(), 8u) << "a read past the end does not move";

    const KV_BYTE data[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    struct Case
    {
        const char* name;
        KV_DWORD skip;
        KV_DWORD n;
        KV_DWORD expected;
    };
    // The data has 48 bits. Four bits from position 44 are the last that fit, while four from 45
    // would end at 49 and give 0. Skipping 3 and taking 13 ends at bit 16, so the result is the
    // first two bytes without their top three bits.
    const Case cases[] = {
        {"first bit", 0, 1, 0},
        {"fourth bit", 3, 1, 1},
        {"one byte", 0, 8, 0x12},
        {"nibble across bytes", 4, 8, 0x23},
        {"partial, whole, partial", 4, 16, 0x2345},
        {"32 bits aligned", 0, 32, 0x12345678},
        {"32 bits unaligned", 4, 32, 0x23456789},
        {"odd width", 3, 13, 0x1234 & 0x1FFF},
        {"last bits", 44, 4, 0xC},
        {"one too many", 45, 4, 0},
        {"wider than the data", 0, 49, 0},
        {"wider than 32 bits", 0, 33, 0},
        {"no bits", 0, 0, 0},
    };
    for (const Case& c : cases) {
        CKV_BitStream s;
        s.Init(data, sizeof(data));
        s.SkipBits(c.skip);
        EXPECT_EQ(s.GetBits(c.n), c.expected) << c.name;
        // An expected 0 normally stands for a refused read, which must not move the position. The
        // first bit is the exception: it is read successfully and happens to be 0.
        KV_DWORD moved = c.expected || c.name == std::string("first bit") ? c.n : 0;
        EXPECT_EQ(s.GetPos(), c.skip + moved) << c.name;
    }
}

// Aligning moves to the next byte boundary and does nothing when the position is already on one: 0
// stays 0, while 1 becomes 8.
TEST(BitStream, ByteAlign)
{
    const KV_BYTE data[] = {0xFF, 0x0F};
    CKV_BitStream s;
    s.Init(data, 2);
    s.ByteAlign();
    EXPECT_EQ(s.GetPos(), 0u);
    s.GetBits(1);
    s.ByteAlign();
    EXPECT_EQ(s.GetPos(), 8u);
    EXPECT_EQ(s.GetBits(8), 0x0Fu);
    EXPECT_TRUE(s.IsEOF());
}

// Block-buffered writer

namespace {

class RecordingArchive : public IKV_BufferArchive
{
public:
    explicit RecordingArchive(int blockSize) : IKV_BufferArchive(blockSize) {}
    std::vector<std::string> blocks;
    bool failing = false;

protected:
    // The base class calls this with each full block and with the remainder on Flush(). Returning
    // false plays a sink that cannot write; nothing is recorded then.
    bool DoWork(const void* pBuf, size_t size) override
    {
        if (failing)
            return false;
        blocks.push_back(pBuf ? Bytes(pBuf, size) : std::string());
        return true;
    }
};

class RecordingStream final : public IKV_StreamWrite
{
public:
    std::string data;
    int releases = 0;
    bool failing = false;
    // Counts the calls instead of deleting, since the streams are local variables and the tests
    // need the number afterwards.
    void Release() override { releases++; }
    bool WriteBlock(const void* p, size_t size) override
    {
        if (failing)
            return false;
        data.append(static_cast<const char*>(p), size);
        return true;
    }
};

} // namespace

namespace {

// Slot of a virtual member function in its class's table: on this ABI the pointer to a
// virtual member holds 1 + the slot's byte offset.
template <typename Pmf> size_t VirtualSlot(Pmf pmf)
{
    uintptr_t raw;
    static_assert(sizeof(pmf) >= sizeof(raw), "member pointers carry an address word");
    // The language offers no cast from a member pointer to an integer, so its first word is
    // copied. With 8-byte pointers a raw value of 9 gives (9 - 1) / 8 = slot 1.
    memcpy(&raw, &pmf, sizeof(raw));
    return (raw - 1) / sizeof(void*);
}

// DoWork is protected, so its address can be taken only inside a derived class and through that
// class's own name.
class SlotProbeArchive : public RecordingArchive
{
public:
    SlotProbeArchive() : RecordingArchive(4) {}
    static size_t DoWorkSlot() { return VirtualSlot(&SlotProbeArchive::DoWork); }
};

} // namespace

TEST(BufferArchive, ClearAndDoWorkComeFirstInTheTable)
{
    // Slots follow the order in which the virtual functions are declared, so moving or inserting
    // one ahead of these two in the base class breaks this test.
    EXPECT_EQ(VirtualSlot(&IKV_BufferArchive::Clear), 0u);
    EXPECT_EQ(SlotProbeArchive::DoWorkSlot(), 1u);
}

TEST(BufferArchive, HandsOverEveryFullBlock)
{
    RecordingArchive ar(4);
    // Ten bytes in blocks of four hand over two blocks at once and keep two bytes until Flush().
    EXPECT_EQ(ar.AppendBlock("0123456789", 10), 10);
    EXPECT_EQ(ar.blocks, (std::vector<std::string>{"0123", "4567"}));
    EXPECT_EQ(ar.GetBufferedSize(), 2);
    EXPECT_TRUE(ar.Flush());
    EXPECT_EQ(ar.blocks.back(), "89");
    EXPECT_EQ(ar.GetBufferedSize(), 0);

    EXPECT_EQ(ar.AppendBlock(nullptr, 3), 0);
    EXPECT_EQ(ar.AppendBlock("x", 0), 0);
    EXPECT_EQ(ar.AppendByte('a'), 1);
    // Numbers are appended as decimal text and the return value is its length. The unsigned value
    // goes through the signed conversion, so it becomes "-1", two characters.
    EXPECT_EQ(ar.AppendDWord(4294967295u), 2);
    EXPECT_EQ(ar.AppendInt64(-9000000000LL), 11);
    EXPECT_EQ(ar.AppendString(CKV_ByteStringC("end")), 3);
    ar.Flush();
    std::string all;
    // The first three blocks belong to the part above. Joining the rest makes the check
    // independent of where the block borders fall.
    for (size_t i = 3; i < ar.blocks.size(); i++)
        all += ar.blocks[i];
    EXPECT_EQ(all, "a-1-9000000000end");
}

TEST(BufferArchive, FailingSinkAndMissingBlock)
{
    CKV_ScopedCountingMgr mem;
    {
        RecordingArchive ar(4);
        // Armed after construction, so it hits the block that the first append allocates. The same
        // append succeeds when tried again.
        mem.sys().FailNth(1);
        EXPECT_EQ(ar.AppendBlock("abc", 3), -1) << "the block cannot be allocated";
        EXPECT_EQ(ar.AppendBlock("abc", 3), 3);
        ar.failing = true;
        // Three bytes are waiting, so "d" fills the block and the hand-over to the sink fails.
        EXPECT_EQ(ar.AppendBlock("def", 3), -1);
        EXPECT_FALSE(ar.Flush());
        ar.failing = false;
        EXPECT_EQ(ar.AppendBlock("wxyz", 4), 4);
        // "wxyz" arrives alone: the bytes that were waiting when the sink failed are dropped, not
        // sent again.
        EXPECT_EQ(ar.blocks, (std::vector<std::string>{"wxyz"}));
        ar.Clear();
        EXPECT_EQ(ar.GetBufferedSize(), 0);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(BufferArchive, ZeroBlockSizeStillWrites)
{
    RecordingArchive ar(0);
    // A block size of 0 must be replaced by a positive one, since a block without room could not
    // take a single byte.
    EXPECT_GT(ar.GetBlockSize(), 0);
    EXPECT_EQ(ar.AppendBlock("abc", 3), 3);
    EXPECT_TRUE(ar.Flush());
    EXPECT_EQ(ar.blocks, (std::vector<std::string>{"abc"}));
}

TEST(FileBufferArchive, StreamOwnership)
{
    // Declared outside the block so that their release counts can still be read after the archive
    // has been destroyed.
    RecordingStream owned, borrowed, second;
    {
        CKV_FileBufferArchive ar(4);
        EXPECT_FALSE(ar.Flush()) << "no stream";
        EXPECT_FALSE(ar.AttachFile((IKV_StreamWrite*)nullptr));
        ASSERT_TRUE(ar.AttachFile(&owned, true));
        EXPECT_EQ(ar.AppendBlock("abcdef", 6), 6);
        EXPECT_EQ(owned.data, "abcd");
        EXPECT_TRUE(ar.Flush());
        EXPECT_EQ(owned.data, "abcdef");
        EXPECT_TRUE(ar.Flush()) << "nothing buffered";

        ASSERT_TRUE(ar.AttachFile(&borrowed, false));
        EXPECT_EQ(owned.releases, 1) << "the owned stream is released when replaced";
        // "1234" fills a block and goes out at once; "5" stays behind, so the Flush() below has
        // something to fail on.
        ar.AppendBlock("12345", 5);
        borrowed.failing = true;
        EXPECT_FALSE(ar.Flush());
        ar.Clear();
        EXPECT_EQ(borrowed.releases, 0) << "a borrowed stream is not released";

        ASSERT_TRUE(ar.AttachFile(&second, true));
        // Two bytes do not fill a block of four, so they are still buffered when the archive is
        // destroyed without a Flush().
        ar.AppendBlock("xy", 2);
    }
    EXPECT_EQ(second.releases, 1);
    EXPECT_EQ(second.data, "") << "destruction drops what was not flushed";
}

TEST(FileBufferArchive, WritesARealFile)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.File("out.bin");
    {
        // The temporary stream is closed at the end of this statement, so the old content is on
        // disk before the archive opens the file and has to truncate it.
        std::ofstream(path) << "previous content that must go";
        CKV_FileBufferArchive ar(8);
        ASSERT_TRUE(ar.AttachFile(path.c_str()));
        ar.AppendString(CKV_ByteStringC("0123456789"));
        ar.AppendDWord(42);
        EXPECT_TRUE(ar.Flush());
        // Seven characters in an empty block of eight do not trigger a write, and without a
        // Flush() they are lost with the archive.
        ar.AppendString(CKV_ByteStringC("dropped"));
    }
    EXPECT_EQ(ReadFile(path), "012345678942");

    std::string widePath = dir.File("wide-\xc3\xa9.txt");
    {
        CKV_FileBufferArchive ar;
        // Leaves off the last six bytes, the two of the accented letter and ".txt", and widens the
        // rest one by one, which is right for an ASCII path. The next line adds the letter as one
        // wide character, so the file is found only if the name is converted to UTF-8.
        std::wstring w(widePath.begin(), widePath.end() - 6);
        w += L"\u00e9.txt";
        ASSERT_TRUE(ar.AttachFile(w.c_str()));
        ar.AppendString(CKV_ByteStringC("wide"));
        ar.Flush();
    }
    EXPECT_EQ(ReadFile(widePath), "wide");

    CKV_FileBufferArchive ar;
    EXPECT_FALSE(ar.AttachFile((const char*)nullptr));
    EXPECT_FALSE(ar.AttachFile((const wchar_t*)nullptr));
    // The parent directory does not exist, so opening fails. The Flush() below then reports
    // failure because no stream was attached.
    EXPECT_FALSE(ar.AttachFile((dir.File("missing") + "/sub/file").c_str()));
    EXPECT_FALSE(ar.Flush());
}
