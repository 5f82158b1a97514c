/*
 * Checks a cached file reader from the outside: which chunks stay cached, how bounds and position
 * behave, what happens when the source is cut or fails, who releases what, and where memory comes
 * from. A test usually wraps an in-memory source that logs its block reads in a helper that
 * creates, initialises and attaches a reader, then compares the returned bytes, the log and the
 * chunk table with expected values. The log shows whether a read was served from a chunk or went
 * to the source. The fixture also requires that no block of the counted default manager is left
 * when a test ends.
 */
#include "kv_basic_file.h"
#include "kv_basic_filecache.h"
#include "kv_counting_sysmgr.h"
#include "kv_file_testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Lets the tests move the use counter close to 2^32.
class CKV_CachedFileReadTestAccess
{
public:
    // Returns a reference into the reader's own data, so a value written through it is the one the
    // next read works with.
    static CKV_FileCache& Cache(CKV_CachedFileRead* r) { return r->m_pData->cache; }
};

namespace {

// A source over bytes that logs every block read and can be told to fail reads at an offset.
class LoggingSource final : public IKV_FileRead
{
public:
    explicit LoggingSource(std::string bytes) : m_Bytes(std::move(bytes)) {}
    // Only counts, because the tests keep their sources on the stack; the count is how they see
    // whether a reader released a source it had taken over.
    void Release() override { m_Released++; }
    KV_FILESIZE GetSize() override
    {
        // Atomic rather than guarded by m_Mutex, since ReadBlock calls this while already holding
        // that mutex and std::mutex cannot be locked twice by one thread.
        m_SizeQueries++;
        return (KV_FILESIZE)m_Bytes.size();
    }
    bool ReadBlock(void* buffer, KV_FILESIZE offset, size_t size) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Logged before the checks, so a read that is refused still shows up in the log.
        m_Reads.push_back({offset, size});
        // m_FailAt matches only a read that starts exactly there; a read that merely runs across
        // that offset still succeeds.
        if (offset == m_FailAt || offset < 0 || offset + (KV_FILESIZE)size > GetSize())
            return false;
        memcpy(buffer, m_Bytes.data() + offset, size);
        return true;
    }
    using IKV_FileRead::ReadBlock;

    std::vector<std::pair<KV_FILESIZE, size_t>> TakeReads()
    {
        // Copying and clearing under one lock means each call returns just the reads made since
        // the call before, so a test can check one step at a time.
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto out = m_Reads;
        m_Reads.clear();
        return out;
    }

    // Public so that a test can shrink the source behind the reader's back; GetSize and ReadBlock
    // look at the current length on each call.
    std::string m_Bytes;
    // No valid read starts at -1, so this value turns the forced failure off.
    KV_FILESIZE m_FailAt = -1;
    int m_Released = 0;
    std::atomic<int> m_SizeQueries{0};

private:
    std::mutex m_Mutex;
    std::vector<std::pair<KV_FILESIZE, size_t>> m_Reads;
};

typedef std::vector<std::pair<KV_FILESIZE, size_t>> Reads;

// A reader over a source with its chunk buffers.
struct Reader
{
    // The additional byte keeps the vector from being empty when the chunk count is zero or
    // negative.
    Reader(KV_UINT32 chunkSize, KV_INT32 chunkCount, IKV_FileRead* source, bool takeOver = false)
        : buffer((size_t)chunkSize * (size_t)(chunkCount > 0 ? chunkCount : 0) + 1)
    {
        r = CKV_CachedFileRead::Create();
        // EXPECT is used here because the ASSERT macros return from the enclosing function and do
        // not compile in a constructor.
        EXPECT_TRUE(r->Init(chunkSize, chunkCount, buffer.data(), nullptr));
        EXPECT_TRUE(r->AttachFile(source, takeOver));
    }
    // The body runs before the members are destroyed, so the reader is released while its chunk
    // buffers still exist.
    ~Reader() { r->Release(); }
    // Gives byte offsets, not chunk numbers. Only the first nChunksInUse entries of the table are
    // looked at, as the rest hold no chunk.
    std::set<KV_FILESIZE> Cached() const
    {
        std::set<KV_FILESIZE> out;
        const CKV_FileCache* c = r->GetCache();
        for (KV_UINT32 i = 0; i < c->nChunksInUse; i++)
            out.insert(c->pChunks[i].offset);
        return out;
    }
    // The comparison is strict, so two entries for the same offset fail as well as entries out of
    // order. A table with no chunk or one chunk counts as sorted.
    bool Sorted() const
    {
        const CKV_FileCache* c = r->GetCache();
        for (KV_UINT32 i = 1; i < c->nChunksInUse; i++)
            if (c->pChunks[i - 1].offset >= c->pChunks[i].offset)
                return false;
        return true;
    }
    std::vector<KV_BYTE> buffer;
    CKV_CachedFileRead* r;
};

class FileCacheTest : public ::testing::Test
{
protected:
    // Runs after the test body, when its local readers are gone, and before m_mem is destroyed, so
    // a block still counted here was never given back.
    void TearDown() override { EXPECT_EQ(m_mem.sys().LiveBlocks(), 0); }
    CKV_ScopedCountingMgr m_mem;
};

// Reads one byte of each chunk in the order given; returns the chunks loaded from the source.
std::vector<KV_FILESIZE> Touch(Reader& reader, LoggingSource& source, const std::vector<int>& chunks)
{
    for (int c : chunks) {
        char b;
        // Byte 7 of chunk c is read, for example offset 8199 for chunk 2, so the chunk start has
        // to be worked out from an offset that is not aligned.
        EXPECT_TRUE(reader.r->ReadBlock(&b, (KV_FILESIZE)c * 4096 + 7, 1));
        EXPECT_EQ(b, source.m_Bytes[(size_t)c * 4096 + 7]);
    }
    std::vector<KV_FILESIZE> loaded;
    // Turns source offsets back into chunk numbers, which holds only for readers with 4096-byte
    // chunks. Chunks already cached cause no source read and so are absent from the result.
    for (auto& read : source.TakeReads())
        loaded.push_back(read.first / 4096);
    return loaded;
}

TEST_F(FileCacheTest, LeastRecentlyUsedWithTwoChunks)
{
    LoggingSource source(KV_TestPattern(10 * 4096));
    Reader reader(4096, 2, &source);
    // Chunks 0 and 1 fill both slots, then 2 pushes out 0, the older of the two.
    EXPECT_EQ(Touch(reader, source, {0, 1, 2}), (std::vector<KV_FILESIZE>{0, 1, 2}));
    EXPECT_EQ(reader.Cached(), (std::set<KV_FILESIZE>{4096, 8192}));
    EXPECT_EQ(Touch(reader, source, {0}), std::vector<KV_FILESIZE>{0}) << "reloaded";
    EXPECT_EQ(reader.Cached(), (std::set<KV_FILESIZE>{0, 8192})) << "chunk 1 was the least recently used";
    // All three are hits, so nothing is loaded, but they change the order of use: 0 is now older
    // than 2, which is why loading 1 next pushes out 0.
    EXPECT_EQ(Touch(reader, source, {2, 0, 2}), std::vector<KV_FILESIZE>{});
    EXPECT_EQ(Touch(reader, source, {1}), std::vector<KV_FILESIZE>{1});
    EXPECT_EQ(reader.Cached(), (std::set<KV_FILESIZE>{4096, 8192}));
    EXPECT_TRUE(reader.Sorted());
}

TEST_F(FileCacheTest, LeastRecentlyUsedWithThreeChunks)
{
    LoggingSource source(KV_TestPattern(10 * 4096));
    Reader reader(4096, 3, &source);
    // The second touch of 5 is a hit and makes 1 the oldest, so 7 replaces 1 rather than 5,
    // although 5 was loaded first.
    EXPECT_EQ(Touch(reader, source, {5, 1, 3, 5, 7}), (std::vector<KV_FILESIZE>{5, 1, 3, 7}));
    EXPECT_EQ(reader.Cached(), (std::set<KV_FILESIZE>{3 * 4096, 5 * 4096, 7 * 4096}));
    EXPECT_EQ(Touch(reader, source, {0}), std::vector<KV_FILESIZE>{0});
    EXPECT_EQ(reader.Cached(), (std::set<KV_FILESIZE>{0, 5 * 4096, 7 * 4096})) << "3 went, 5 was used again";
    // After chunk 0 was loaded the order from oldest is 5, 7, 0. So 9 replaces 5 and 8 replaces 7.
    EXPECT_EQ(Touch(reader, source, {9, 8}), (std::vector<KV_FILESIZE>{9, 8}));
    EXPECT_EQ(reader.Cached(), (std::set<KV_FILESIZE>{0, 8 * 4096, 9 * 4096}));
    EXPECT_TRUE(reader.Sorted());
}

TEST_F(FileCacheTest, UseCounterPastTwoToThe32KeepsTheOrder)
{
    LoggingSource source(KV_TestPattern(10 * 4096));
    Reader reader(4096, 2, &source);
    // Starts one below the largest 32-bit value, so the touches that follow cross it. A counter
    // that wrapped to zero would make the newest chunk look like the oldest and evict the wrong
    // one.
    CKV_CachedFileReadTestAccess::Cache(reader.r).nUseCounter = 0xFFFFFFFFull - 1;
    EXPECT_EQ(Touch(reader, source, {0, 1, 2}), (std::vector<KV_FILESIZE>{0, 1, 2}));
    EXPECT_EQ(reader.Cached(), (std::set<KV_FILESIZE>{4096, 8192}));
    EXPECT_EQ(Touch(reader, source, {0}), std::vector<KV_FILESIZE>{0});
    EXPECT_EQ(reader.Cached(), (std::set<KV_FILESIZE>{0, 8192}));
    // Confirms that the counter really went past 32 bits, without which the eviction checks above
    // would prove nothing about the crossing.
    EXPECT_GT(reader.r->GetCache()->nUseCounter, 0xFFFFFFFFull);
}

TEST_F(FileCacheTest, SmallChunksReadStraightFromTheSource)
{
    LoggingSource source(KV_TestPattern(5000));
    Reader reader(1000, 4, &source);
    // With a chunk size of 1000 the reader has no chunk table, yet Init succeeded.
    EXPECT_EQ(reader.r->GetCache()->pChunks, nullptr);
    char buf[300];
    EXPECT_TRUE(reader.r->ReadBlock(buf, 123, 300));
    EXPECT_TRUE(reader.r->ReadBlock(buf, 123, 300));
    // The same range is read from the source twice with the caller's own offset and size: nothing
    // is kept and nothing is rounded to chunks.
    EXPECT_EQ(source.TakeReads(), (Reads{{123, 300}, {123, 300}}));
    // Without chunks there is nowhere to load ahead into, so this reports failure although offset
    // and count are valid.
    EXPECT_FALSE(reader.r->PreCache(0, 1));
    CKV_CachedFileRead* r = CKV_CachedFileRead::Create();
    // A missing chunk buffer also leads to a reader without a table, even at a chunk size that
    // would otherwise be cached.
    EXPECT_TRUE(r->Init(8192, 2, nullptr, nullptr));
    EXPECT_EQ(r->GetCache()->pChunks, nullptr);
    r->Release();
}

TEST_F(FileCacheTest, BoundsAndPosition)
{
    LoggingSource source(KV_TestPattern(10000));
    Reader reader(4096, 2, &source);
    char buf[16];
    EXPECT_TRUE(reader.r->ReadBlock(buf, 20, 10));
    // A read at a given offset also moves the position, to the end of what was read: 20 + 10 = 30.
    // A failed read leaves it where it was.
    EXPECT_EQ(reader.r->GetPosition(), 30);
    EXPECT_FALSE(reader.r->ReadBlock(buf, 9990, 11)) << "one past the source";
    EXPECT_EQ(reader.r->GetPosition(), 30);
    EXPECT_FALSE(reader.r->ReadBlock(buf, -1, 1));
    EXPECT_FALSE(reader.r->ReadBlock(buf, 0, 0));
    // Ends exactly at 10000, the last range allowed, whereas 11 bytes from the same offset would
    // need byte 10000 and fail.
    EXPECT_TRUE(reader.r->ReadBlock(buf, 9990, 10));
    EXPECT_EQ(std::string(buf, 10), source.m_Bytes.substr(9990, 10));
    EXPECT_TRUE(reader.r->IsEOF());
    // The form without an offset returns a byte count, so the end of the source shows as 0 and not
    // as false.
    EXPECT_EQ(reader.r->ReadBlock(buf, 16), 0u);
    EXPECT_EQ(reader.r->GetSize(), 10000);
    EXPECT_FALSE(reader.r->WriteBlock("x", 0, 1));
    EXPECT_FALSE(reader.r->WriteBlock("x", 1));
    EXPECT_FALSE(reader.r->Flush());
}

TEST_F(FileCacheTest, ReadBlockReadsWholeBlocksOnly)
{
    struct Case
    {
        const char* name;
        KV_UINT32 chunkSize;
    };
    // The two chunk sizes pick the two ways a read can go, so both must keep the same whole-block
    // rule.
    const Case cases[] = {{"through chunks", 4096}, {"straight from the source", 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKV_TestDir dir;
        ASSERT_TRUE(dir.Write("f", KV_TestPattern(100)));
        // Declared after dir and so destroyed first; the reader owns the file source and releases
        // it before the directory object goes.
        Reader reader(c.chunkSize, 2, KV_CreateFileRead(dir.File("f").c_str()), true);
        EXPECT_EQ(KV_TestWholeBlockReads(reader.r), "");
    }
}

// A real file cut while its chunks are cached: the reader answers by the file's size now, never
// from a chunk that holds bytes the file no longer has; a file that grows is read on.
TEST_F(FileCacheTest, FileCutOrGrownWhileCachedIsReadAtItsSizeNow)
{
    CKV_TestDir dir;
    std::string bytes = KV_TestPattern(10000);
    ASSERT_TRUE(dir.Write("f", bytes));
    Reader reader(4096, 4, KV_CreateFileRead(dir.File("f").c_str()), true);
    char buf[100];
    // Three chunks cover all 10000 bytes, so every range read below was in memory before the file
    // is cut.
    ASSERT_TRUE(reader.r->PreCache(0, 3));
    ASSERT_TRUE(reader.r->ReadBlock(buf, 2000, 100));
    ASSERT_EQ(truncate(dir.File("f").c_str(), 1000), 0);
    EXPECT_EQ(reader.r->GetSize(), 1000);
    EXPECT_FALSE(reader.r->ReadBlock(buf, 2000, 100)) << "past the end of the cut file";
    // Starts inside the file but ends at 1050, past the new size of 1000; the range 900 to 1000
    // just below fits exactly.
    EXPECT_FALSE(reader.r->ReadBlock(buf, 950, 100));
    EXPECT_TRUE(reader.r->ReadBlock(buf, 900, 100));
    EXPECT_EQ(std::string(buf, 100), bytes.substr(900, 100));
    EXPECT_TRUE(reader.r->IsEOF());
    EXPECT_EQ(reader.r->ReadBlock(buf, sizeof(buf)), 0u);
    // Grown again with other bytes: what is read is what the file holds now.
    std::string grown = bytes.substr(0, 1000) + KV_TestPattern(5000, 3);
    ASSERT_TRUE(dir.Write("f", grown));
    // Offset 2000 lies in chunk 0, which was cached from the old file. Serving that chunk again
    // would return the old bytes, so comparing with grown catches it.
    EXPECT_TRUE(reader.r->ReadBlock(buf, 2000, 100));
    EXPECT_EQ(std::string(buf, 100), grown.substr(2000, 100));
    // Goes on from position 2100, where the read before it ended, so it must return bytes 2100 to
    // 2200.
    EXPECT_EQ(reader.r->ReadBlock(buf, sizeof(buf)), 100u);
    EXPECT_EQ(std::string(buf, 100), grown.substr(2100, 100));
}

TEST_F(FileCacheTest, SourceThatShrankIsNeverReadPastItsEnd)
{
    // The reader learns the size when the source is attached (10000 bytes); the source is then
    // cut before any read. A chunk loaded afterwards holds only what is left, so a read that
    // needs more must fail, and no source read may ask for more than one chunk.
    struct Case
    {
        const char* name;
        size_t newSize;
        KV_FILESIZE offset;
        size_t size;
    };
    // With 5000 bytes left, chunk 1 holds 5000 - 4096 = 904 bytes, too few for 4096. With 3000
    // left it holds none. The last case needs bytes up to 6000: chunk 0 can supply its 96, but
    // chunk 1 ends at 5000.
    const Case cases[] = {
        {"the chunk is now short", 5000, 4096, 4096},
        {"the chunk now starts past the end", 3000, 4096, 100},
        {"a read that runs on into a short chunk", 5000, 4000, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggingSource source(KV_TestPattern(10000));
        Reader reader(4096, 2, &source);
        // Shrinks the source after the reader attached to it and before the first read, so no
        // chunk holds the old bytes yet.
        source.m_Bytes.resize(c.newSize);
        std::vector<char> buf(c.size);
        EXPECT_FALSE(reader.r->ReadBlock(buf.data(), c.offset, c.size));
        EXPECT_EQ(reader.r->GetPosition(), 0);
        for (auto& read : source.TakeReads())
            EXPECT_LE(read.second, 4096u) << "read at " << read.first;
        // The failed read must not spoil the reader: a range inside the new size still works, in
        // all three cases.
        EXPECT_TRUE(reader.r->ReadBlock(buf.data(), 0, 100));
        EXPECT_EQ(std::string(buf.data(), 100), source.m_Bytes.substr(0, 100));
    }
}

// After the source was cut, the chunk now holding its end is short. Later reads that hit that
// chunk must not take bytes it never received, and reads inside the new size still succeed.
TEST_F(FileCacheTest, ShortChunkLoadedAfterACutIsNeverReadPastItsEnd)
{
    LoggingSource source(KV_TestPattern(10000));
    Reader reader(4096, 2, &source);
    source.m_Bytes.resize(5000);
    struct Step
    {
        const char* name;
        KV_FILESIZE offset;
        size_t size;
        bool ok;
    };
    // The steps share one reader, so the first brings in the 904-byte chunk that later steps meet
    // again. Reading 1000 bytes from 4000 takes 96 from chunk 0 and all 904 from the short chunk,
    // ending exactly at 5000; 600 bytes from 4500 would need 100 more than there are.
    const Step steps[] = {
        {"the rest of the short chunk", 4096, 904, true},
        {"from chunk 0 on into the short chunk, past the end", 4000, 2000, false},
        {"from chunk 0 on into the short chunk, up to the end", 4000, 1000, true},
        {"inside the short chunk, past the end", 4500, 600, false},
        {"chunk 0 alone", 10, 4000, true},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        std::vector<char> buf(st.size);
        EXPECT_EQ(reader.r->ReadBlock(buf.data(), st.offset, st.size), st.ok);
        if (st.ok) {
            EXPECT_EQ(std::string(buf.data(), st.size), source.m_Bytes.substr((size_t)st.offset, st.size));
        }
    }
    // Sequential reads end at the new end.
    ASSERT_TRUE(reader.r->ReadBlock(std::vector<char>(1).data(), 4899, 1));
    char buf[500];
    // The one-byte read at 4899 left the position at 4900, so only 100 of the 500 bytes asked for
    // remain.
    EXPECT_EQ(reader.r->ReadBlock(buf, sizeof(buf)), 100u);
    EXPECT_EQ(std::string(buf, 100), source.m_Bytes.substr(4900, 100));
    EXPECT_TRUE(reader.r->IsEOF());
    EXPECT_TRUE(reader.Sorted());
}

TEST_F(FileCacheTest, SequentialReadAfterACutStopsAtTheNewEnd)
{
    LoggingSource source(KV_TestPattern(10000));
    Reader reader(4096, 2, &source);
    char buf[3000];
    ASSERT_TRUE(reader.r->ReadBlock(buf, 0, 3000));
    source.m_Bytes.resize(5000);
    // From position 3000 the read takes 1096 bytes from chunk 0 and the 904 left in chunk 1. Going
    // by the old size would promise the full 3000.
    EXPECT_EQ(reader.r->ReadBlock(buf, sizeof(buf)), 2000u) << "what is left of the cut source";
    EXPECT_EQ(std::string(buf, 2000), source.m_Bytes.substr(3000, 2000));
    EXPECT_EQ(reader.r->ReadBlock(buf, sizeof(buf)), 0u);
    // Of the two chunks asked for, the second would start at 8192, past the new end; the call
    // still succeeds with the one that exists.
    EXPECT_TRUE(reader.r->PreCache(4096, 2)) << "pre-caching finds the new size too";
}

TEST_F(FileCacheTest, SequentialReadsAcrossChunksAndTheShortLastOne)
{
    LoggingSource source(KV_TestPattern(3 * 4096 + 100));
    Reader reader(4096, 2, &source);
    std::string got;
    char buf[5000];
    size_t n;
    // The 12388 bytes arrive as 5000, 5000 and 2388, then 0 ends the loop. The reads do not line
    // up with chunks, so pieces from different chunks must be joined correctly.
    while ((n = reader.r->ReadBlock(buf, sizeof(buf))) > 0)
        got.append(buf, n);
    EXPECT_EQ(got, source.m_Bytes);
    // The last chunk holds only what the source has.
    Reads reads = source.TakeReads();
    // Must stop the test when it fails, because back() on an empty vector is undefined.
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back(), (std::pair<KV_FILESIZE, size_t>{3 * 4096, 100}));
}

TEST_F(FileCacheTest, PreCache)
{
    LoggingSource source(KV_TestPattern(10000));
    Reader reader(4096, 4, &source);
    EXPECT_FALSE(reader.r->PreCache(-1, 1));
    EXPECT_FALSE(reader.r->PreCache(0, 0));
    EXPECT_FALSE(reader.r->PreCache(10000, 1)) << "at the end of the source";
    // Offset 9000 lies in the chunk that starts at 8192. Four of the five chunks asked for do not
    // exist, so one read of 10000 - 8192 = 1808 bytes is all that happens.
    EXPECT_TRUE(reader.r->PreCache(9000, 5)) << "the last chunk only";
    EXPECT_EQ(source.TakeReads(), (Reads{{8192, 10000 - 8192}}));
    // The offset is rounded down to its chunk, so 100 with a count of 2 loads the chunks at 0 and
    // 4096.
    EXPECT_TRUE(reader.r->PreCache(100, 2));
    EXPECT_EQ(source.TakeReads(), (Reads{{0, 4096}, {4096, 4096}}));
    EXPECT_EQ(reader.Cached(), (std::set<KV_FILESIZE>{0, 4096, 8192}));
    char buf[10000];
    EXPECT_TRUE(reader.r->ReadBlock(buf, 0, 10000));
    EXPECT_TRUE(source.TakeReads().empty()) << "everything was cached";
    EXPECT_EQ(std::string(buf, 10000), source.m_Bytes);
}

TEST_F(FileCacheTest, FailedSourceReadIsAFailureAndLeavesNoStaleChunk)
{
    LoggingSource source(KV_TestPattern(5 * 4096));
    Reader reader(4096, 2, &source);
    char buf[8];
    ASSERT_TRUE(reader.r->ReadBlock(buf, 0, 8));
    ASSERT_TRUE(reader.r->ReadBlock(buf, 4096, 8));
    source.m_FailAt = 8192;
    // Both slots are full, so loading chunk 2 gives up chunk 0, the older one, before the source
    // read fails. That slot must then count as empty, or it would pass off bytes of one chunk as
    // another.
    EXPECT_FALSE(reader.r->ReadBlock(buf, 8192, 8));
    EXPECT_EQ(reader.r->GetPosition(), 4104);
    EXPECT_EQ(reader.Cached(), (std::set<KV_FILESIZE>{4096})) << "the evicted chunk is gone, not stale";
    // Bytes 8190 and 8191 can come from chunk 1, but the other six need the failing chunk, so the
    // whole read fails.
    EXPECT_FALSE(reader.r->ReadBlock(buf, 8190, 8)) << "fails in the second chunk";
    source.m_FailAt = -1;
    EXPECT_TRUE(reader.r->ReadBlock(buf, 8192, 8));
    EXPECT_EQ(std::string(buf, 8), source.m_Bytes.substr(8192, 8));
    EXPECT_TRUE(reader.Sorted());
}

TEST_F(FileCacheTest, SourcesAreLetGoAsOwned)
{
    // Declared outside the inner block so that the release counts can still be read after the
    // reader is gone.
    LoggingSource a(KV_TestPattern(100)), b(KV_TestPattern(200)), c(KV_TestPattern(300));
    {
        Reader reader(4096, 2, &a, true);
        char buf[8];
        ASSERT_TRUE(reader.r->ReadBlock(buf, 50, 8));
        // Attaching another source releases the one that was taken over, goes back to position 0
        // and drops the cached chunks, which would otherwise answer for the new source with old
        // bytes.
        EXPECT_TRUE(reader.r->AttachFile(&b, false));
        EXPECT_EQ(a.m_Released, 1);
        EXPECT_EQ(reader.r->GetPosition(), 0);
        EXPECT_EQ(reader.r->GetSize(), 200);
        EXPECT_EQ(reader.r->GetCache()->nChunksInUse, 0u);
        EXPECT_TRUE(reader.r->AttachFile(&c, true));
        EXPECT_EQ(b.m_Released, 0);
        // Attaching null is a valid way to detach: it releases an owned source and leaves a reader
        // of size 0 that is at its end.
        EXPECT_TRUE(reader.r->AttachFile(nullptr, false));
        EXPECT_EQ(c.m_Released, 1);
        EXPECT_TRUE(reader.r->IsEOF());
        EXPECT_EQ(reader.r->GetSize(), 0);
        EXPECT_FALSE(reader.r->ReadBlock(buf, 0, 1));
        EXPECT_TRUE(reader.r->AttachFile(&a, true));
        // Retain adds a reference and the Release after it drops only that one; the reader and
        // source a live on until the block ends.
        EXPECT_EQ(reader.r->Retain(), reader.r);
        reader.r->Release();
    }
    EXPECT_EQ(a.m_Released, 2) << "released with the reader";

    CKV_CachedFileRead* r = CKV_CachedFileRead::Create();
    EXPECT_FALSE(r->AttachFile(&a, false)) << "before Init";
    EXPECT_EQ(r->GetPosition(), 0);
    EXPECT_TRUE(r->IsEOF());
    std::vector<KV_BYTE> buffer(8192);
    EXPECT_TRUE(r->Init(4096, 2, buffer.data(), nullptr));
    // A reader can be initialised once; a second Init is refused even with the same arguments.
    EXPECT_FALSE(r->Init(4096, 2, buffer.data(), nullptr));
    r->Release();
}

// A reader made and initialised with an allocator takes the reader, its data and its chunk
// table from it and gives them back when released; the chunk buffers stay the caller's.
TEST_F(FileCacheTest, EverythingLivesInTheReadersAllocator)
{
    struct Case
    {
        const char* name;
        KV_UINT32 chunkSize;
        int liveWhileOpen; // reader, data and (with chunks) the table
    };
    const Case cases[] = {{"with chunks", 4096, 3}, {"straight reads", 1000, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKV_TrackingAllocator a;
        LoggingSource source(KV_TestPattern(10000));
        std::vector<KV_BYTE> chunks(2 * 4096);
        CKV_CachedFileRead* r = CKV_CachedFileRead::Create(a.Allocator());
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(r->Init(c.chunkSize, 2, chunks.data(), a.Allocator()));
        ASSERT_TRUE(r->AttachFile(&source, true));
        char buf[5000];
        // Bytes 3000 to 8000 cross from chunk 0 into chunk 1, so with chunks both buffers are
        // used.
        ASSERT_TRUE(r->ReadBlock(buf, 3000, sizeof(buf)));
        EXPECT_EQ(std::string(buf, sizeof(buf)), source.m_Bytes.substr(3000, sizeof(buf)));
        EXPECT_EQ(a.Live(), c.liveWhileOpen);
        EXPECT_EQ(m_mem.sys().LiveBlocks(), 0) << "nothing from the default manager";
        r->Release();
        EXPECT_EQ(a.Live(), 0);
        EXPECT_EQ(a.ForeignFrees(), 0);
        EXPECT_EQ(source.m_Released, 1);
    }
}

// The reader goes back where it came from however far it got: never initialised, or after an
// Init that failed for want of memory in another allocator.
TEST_F(FileCacheTest, ReaderIsFreedIntoItsOwnAllocatorAfterAFailedInit)
{
    std::vector<KV_BYTE> buffer(8192);
    for (int failedInit = 0; failedInit <= 1; failedInit++) {
        SCOPED_TRACE(failedInit ? "after a failed Init" : "never initialised");
        CKV_TrackingAllocator a;
        CKV_CachedFileRead* r = CKV_CachedFileRead::Create(a.Allocator());
        ASSERT_NE(r, nullptr);
        if (failedInit) {
            // The reader itself came from a, while Init is given no allocator and uses the default
            // manager, so the failure hits Init's first allocation there.
            m_mem.sys().FailNth(1);
            EXPECT_FALSE(r->Init(4096, 2, buffer.data(), nullptr));
            m_mem.sys().StopFailing();
        }
        // Only the reader is left in its allocator. Release must remember that allocator by
        // itself, since Init never got as far as setting up the data.
        EXPECT_EQ(a.Live(), 1);
        r->Release();
        EXPECT_EQ(a.Live(), 0) << "freed into the allocator it was made with";
        EXPECT_EQ(a.ForeignFrees(), 0);
    }
}

// A reader made with a plain new-expression lives in the default manager and is freed there.
TEST_F(FileCacheTest, ReaderMadeWithNewIsFreedWhereItCameFrom)
{
    int before = m_mem.sys().LiveBlocks();
    CKV_CachedFileRead* r = new CKV_CachedFileRead;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(m_mem.sys().LiveBlocks(), before + 1) << "allocated through the default manager";
    LoggingSource source(KV_TestPattern(100));
    std::vector<KV_BYTE> buffer(8192);
    ASSERT_TRUE(r->Init(4096, 2, buffer.data(), nullptr));
    ASSERT_TRUE(r->AttachFile(&source, false));
    char buf[10];
    EXPECT_TRUE(r->ReadBlock(buf, 0, sizeof(buf)));
    r->Release();
    EXPECT_EQ(m_mem.sys().LiveBlocks(), before);
}

TEST_F(FileCacheTest, InitWithoutMemory)
{
    std::vector<KV_BYTE> buffer(8192);
    // Init with chunks makes two allocations, the data and the chunk table, and each is made to
    // fail in turn. When the second fails the first must still be given back, which the check in
    // TearDown confirms.
    for (int n = 1; n <= 2; n++) {
        CKV_CachedFileRead* r = CKV_CachedFileRead::Create();
        // Set after Create, so the count starts with Init's own allocations and not with the
        // reader's.
        m_mem.sys().FailNth(n);
        EXPECT_FALSE(r->Init(4096, 2, buffer.data(), nullptr)) << n;
        m_mem.sys().StopFailing();
        r->Release();
    }
}

// Random reads through the cache over a real file, compared with direct reads of the same file.
TEST_F(FileCacheTest, RealFileMatchesDirectReads)
{
    CKV_TestDir dir;
    // The length is 73 full chunks plus 993 bytes, so the reads also meet a short last chunk, and
    // only 8 chunks fit in the cache at once.
    std::string bytes = KV_TestPattern(300001, 5);
    ASSERT_TRUE(dir.Write("f", bytes));
    IKV_FileRead* direct = KV_CreateFileRead(dir.File("f").c_str());
    ASSERT_NE(direct, nullptr);
    Reader reader(4096, 8, KV_CreateFileRead(dir.File("f").c_str()), true);
    std::mt19937 rng(7);
    std::vector<char> a(20000), b(20000);
    for (int i = 0; i < 3000; i++) {
        // Every tenth read may be up to 20000 bytes and so span several chunks; the others stay
        // within 300 bytes and mostly fall inside one.
        size_t size = 1 + rng() % (i % 10 == 0 ? 20000 : 300);
        // The + 1 lets a read end exactly at the last byte and keeps the divisor above zero.
        KV_FILESIZE offset = (KV_FILESIZE)(rng() % (bytes.size() - size + 1));
        ASSERT_TRUE(reader.r->ReadBlock(a.data(), offset, size)) << offset << "+" << size;
        ASSERT_TRUE(direct->ReadBlock(b.data(), offset, size));
        ASSERT_EQ(memcmp(a.data(), b.data(), size), 0) << offset << "+" << size;
        ASSERT_TRUE(reader.Sorted());
    }
    direct->Release();
}

TEST_F(FileCacheTest, SharedByThreads)
{
    LoggingSource source(KV_TestPattern(64 * 4096 + 17, 11));
    // Six chunks are shared by six threads, and one read of up to 9000 bytes can touch four of
    // them, so threads keep evicting chunks that others have just used.
    Reader reader(4096, 6, &source);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&, t] {
            std::mt19937 rng((unsigned)t);
            std::vector<char> buf(9000);
            for (int i = 0; i < 2000; i++) {
                size_t size = 1 + rng() % 9000;
                KV_FILESIZE offset = (KV_FILESIZE)(rng() % (source.m_Bytes.size() - size + 1));
                // Reads at explicit offsets do not depend on the shared position, which the other
                // threads keep moving.
                if (!reader.r->ReadBlock(buf.data(), offset, size) ||
                    memcmp(buf.data(), source.m_Bytes.data() + offset, size) != 0)
                    wrong++;
            }
        });
    // Joined before the result is checked and before source and reader, which the threads use by
    // reference, go out of scope.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(reader.Sorted());
}

} // namespace
