/*
 * Exercises the memory stream with writes, reads, ranges, attached buffers, failed allocations and
 * threads, comparing what comes back with model strings. Tests that loop over kModes run the same
 * steps in consecutive and block storage and expect the same bytes, while capacity, block count
 * and grow step may differ. A stream comes from a create function with one reference and has to be
 * released before the fixture's teardown counts the live blocks. The counting manager behind that
 * check is also what makes chosen allocations fail.
 */
#include "kv_basic_memstream.h"
#include "kv_counting_sysmgr.h"
#include "kv_file_testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The name goes into SCOPED_TRACE, so a failure inside a loop tells which mode it came from.
struct Mode
{
    const char* name;
    bool consecutive;
};
const Mode kModes[] = {{"consecutive", true}, {"block", false}};

// The cast gives tests the concrete type, through which they read capacity, grow size and block
// count. Casting null keeps it null, so callers can still test for a failed creation. The caller
// owns one reference.
CKV_MemoryStream* Make(bool consecutive)
{
    return static_cast<CKV_MemoryStream*>(KV_CreateMemoryStream(consecutive));
}

// Reads GetSize() bytes from offset 0, so under a range it returns only the window. An empty
// stream skips the read, because ReadBlock refuses a length of 0. Like other reads by offset it
// moves the position, so a test that checks the position has to do so before calling this.
std::string ReadAll(IKV_MemoryStream* s)
{
    std::string out((size_t)s->GetSize(), '\0');
    if (!out.empty() && !s->ReadBlock(&out[0], 0, out.size()))
        return "(read failed)";
    return out;
}

// Every test runs inside a counting default manager: nothing may leak.
class MemoryStreamTest : public ::testing::Test
{
protected:
    // gtest calls this while m_mem still exists, so a stream that a test did not release shows up
    // as a nonzero count.
    void TearDown() override { EXPECT_EQ(m_mem.sys().LiveBlocks(), 0); }
    // As a member it is in place before the test body runs and outlives it, so a stream allocates
    // from and frees to the same manager.
    CKV_ScopedCountingMgr m_mem;
};

TEST_F(MemoryStreamTest, FirstWriteTakesOneGrowStep)
{
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        CKV_MemoryStream* s = Make(m.consecutive);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->IsConsecutive(), m.consecutive);
        EXPECT_EQ(s->GetBuffer(), nullptr);
        EXPECT_TRUE(s->WriteBlock("0123456789", 0, 10));
        // The first growth rounds 10 bytes up to a full default step of 65536 in both modes, while
        // size and position follow the bytes written.
        EXPECT_EQ(s->GetCapacity(), 65536u);
        EXPECT_EQ(s->GetSize(), 10);
        EXPECT_EQ(s->GetPosition(), 10);
        EXPECT_TRUE(s->IsEOF());
        EXPECT_EQ(ReadAll(s), "0123456789");
        EXPECT_TRUE(s->Flush());
        s->Release();
    }
}

TEST_F(MemoryStreamTest, EstimateSizeSetsTheGrowStep)
{
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        CKV_MemoryStream* s = Make(m.consecutive);
        s->EstimateSize(0, 100);
        // The requested step of 100 is raised to 4096.
        EXPECT_EQ(s->GetGrowSize(), 4096u);
        // Consecutive mode reserves at once, one step even for an estimate of 0 bytes. Block mode
        // only notes the step and allocates at the first write.
        EXPECT_EQ(s->GetCapacity(), m.consecutive ? 4096u : 0u);
        // One byte more than a step needs two steps, 2 * 4096 = 8192, whether as one buffer or as
        // two blocks.
        std::string bytes = KV_TestPattern(4097);
        EXPECT_TRUE(s->WriteBlock(bytes.data(), 0, bytes.size()));
        EXPECT_EQ(s->GetCapacity(), 8192u);
        // In block mode the block size stays once blocks exist.
        s->EstimateSize(0, 65536);
        EXPECT_EQ(s->GetGrowSize(), m.consecutive ? 65536u : 4096u);
        EXPECT_EQ(ReadAll(s), bytes);
        s->Release();
    }
    CKV_MemoryStream* s = Make(true);
    // A size estimate is taken as it is: capacity becomes 10000, not two steps of 8192, and the
    // buffer exists before the first write.
    s->EstimateSize(10000, 8192);
    EXPECT_EQ(s->GetCapacity(), 10000u);
    EXPECT_NE(s->GetBuffer(), nullptr);
    s->Release();
}

TEST_F(MemoryStreamTest, BlockModeAddressing)
{
    std::string bytes = KV_TestPattern(10000);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        CKV_MemoryStream* s = Make(m.consecutive);
        s->EstimateSize(0, 4096);
        ASSERT_TRUE(s->WriteBlock(bytes.data(), 0, bytes.size()));
        // 10000 bytes fill two blocks of 4096 and put the remaining 1808 in a third. Consecutive
        // storage counts as one block.
        EXPECT_EQ(s->GetBlockCount(), m.consecutive ? 1 : 3);
        char buf[100];
        // The read starts at 4090, takes 6 bytes from the first block and 94 from the second, and
        // leaves the position at 4090 + 100 = 4190.
        ASSERT_TRUE(s->ReadBlock(buf, 4096 - 6, 100));
        EXPECT_EQ(std::string(buf, 100), bytes.substr(4090, 100));
        EXPECT_EQ(s->GetPosition(), 4190);
        s->Release();
    }
}

TEST_F(MemoryStreamTest, EveryOffsetAroundABlockEdge)
{
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        // Offsets 4087 to 4105 with sizes 1 to 18 place the piece before, up to, across and after
        // the edge at 4096. From 4087, size 9 ends exactly on the edge and size 10 is the first to
        // cross it.
        for (KV_FILESIZE offset = 4096 - 9; offset <= 4096 + 9; offset++)
            for (size_t size = 1; size <= 18; size++) {
                CKV_MemoryStream* s = Make(m.consecutive);
                s->EstimateSize(0, 4096);
                // The furthest piece ends at 4105 + 18 = 4123, so the whole third block must stay
                // as it was. The full comparison below would show a write that strayed there.
                std::string model = KV_TestPattern(3 * 4096);
                ASSERT_TRUE(s->WriteBlock(model.data(), 0, model.size()));
                std::string piece = KV_TestPattern(size, 77);
                ASSERT_TRUE(s->WriteBlock(piece.data(), offset, size));
                model.replace((size_t)offset, size, piece);
                char buf[32];
                ASSERT_TRUE(s->ReadBlock(buf, offset, size));
                ASSERT_EQ(std::string(buf, size), piece) << offset << "+" << size;
                // Three extra bytes on both sides reveal a write that is slightly misplaced. The
                // longest read is 18 + 6 = 24 bytes, within buf's 32.
                ASSERT_TRUE(s->ReadBlock(buf, offset - 3, size + 6));
                ASSERT_EQ(std::string(buf, size + 6), model.substr((size_t)offset - 3, size + 6));
                ASSERT_EQ(ReadAll(s), model);
                s->Release();
            }
    }
}

TEST_F(MemoryStreamTest, GapBeforeAWriteReadsAsZero)
{
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        // The allocator hands out dirty memory: earlier contents must not show through.
        void* dirty = KVMEM_DefaultAlloc(65536, 0);
        // The block has the size of the default grow step and is freed again, so the stream's
        // first allocation can receive the same memory. A gap that was not cleared would then read
        // as 0xAB.
        memset(dirty, 0xAB, 65536);
        KVMEM_DefaultFree(dirty, 0);
        CKV_MemoryStream* s = Make(m.consecutive);
        ASSERT_TRUE(s->WriteBlock("tail", 100, 4));
        EXPECT_EQ(s->GetSize(), 104);
        EXPECT_EQ(ReadAll(s), std::string(100, '\0') + "tail");
        // A far write past the first grow step leaves a second gap, zero as well.
        ASSERT_TRUE(s->WriteBlock("x", 70000, 1));
        std::string all = ReadAll(s);
        EXPECT_EQ(all.size(), 70001u);
        // This gap runs from the end of "tail" at 104 up to 70000 and crosses the first step's end
        // at 65536. Both the unused rest of the old storage and the newly added part have to be
        // zeroed.
        EXPECT_EQ(all.substr(104, 70000 - 104), std::string(70000 - 104, '\0'));
        s->Release();
    }
}

TEST_F(MemoryStreamTest, RangeCases)
{
    std::string bytes = KV_TestPattern(100);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        CKV_MemoryStream* s = Make(m.consecutive);
        ASSERT_TRUE(s->WriteBlock(bytes.data(), 0, 100));
        struct Row
        {
            const char* name;
            KV_FILESIZE offset, size;
            bool accepted;
        } rows[] = {{"negative size", 10, -5, false},
                    {"negative offset", -1, 5, false},
                    {"past the end", 90, 20, false},
                    {"whole", 0, 100, true},
                    {"inside", 10, 5, true}};
        // The rows act on one stream in this order, so the last one, 5 bytes from offset 10, is
        // the window in force for the checks that follow.
        for (const Row& r : rows)
            EXPECT_EQ(s->SetRange(r.offset, r.size), r.accepted) << r.name;
        EXPECT_EQ(s->GetSize(), 5);
        // Positions are now counted from the start of the window: 0 stands for byte 10 of the
        // stream.
        EXPECT_EQ(s->GetPosition(), 0);
        EXPECT_FALSE(s->IsEOF());
        char buf[8];
        EXPECT_EQ(s->ReadBlock(buf, 3), 3u);
        EXPECT_EQ(std::string(buf, 3), bytes.substr(10, 3));
        // Only 2 of the window's 5 bytes are left, so a sequential read is cut short. A read by
        // offset, as below, fails instead when the block does not fit completely.
        EXPECT_EQ(s->ReadBlock(buf, 8), 2u);
        EXPECT_TRUE(s->IsEOF());
        EXPECT_EQ(s->ReadBlock(buf, 8), 0u);
        EXPECT_TRUE(s->ReadBlock(buf, 1, 4));
        EXPECT_EQ(std::string(buf, 4), bytes.substr(11, 4));
        EXPECT_FALSE(s->ReadBlock(buf, 1, 5)) << "past the window";
        EXPECT_FALSE(s->ReadBlock(buf, -1, 1));
        EXPECT_TRUE(s->WriteBlock("RS", 1, 2));
        s->ClearRange();
        EXPECT_EQ(s->GetSize(), 100);
        // The write at window offset 1 covered stream bytes 11 and 12, so without the range the
        // position is 10 + 1 + 2 = 13.
        EXPECT_EQ(s->GetPosition(), 13);
        EXPECT_EQ(ReadAll(s).substr(10, 4), bytes.substr(10, 1) + "RS" + bytes.substr(13, 1));
        s->Release();
    }
}

// The tables every stream shares: whole-block reads, and writes that stay inside a range.
TEST_F(MemoryStreamTest, WholeBlockReadsAndWritesThroughARange)
{
    std::string bytes = KV_TestPattern(100);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        CKV_MemoryStream* s = Make(m.consecutive);
        ASSERT_TRUE(s->WriteBlock(bytes.data(), 0, 100));
        // An empty text means success, so a failure prints what the helper reports.
        EXPECT_EQ(KV_TestWholeBlockReads(s), "");
        EXPECT_EQ(KV_TestWritesThroughARange(s), "");
        s->Release();
    }
}

TEST_F(MemoryStreamTest, BadArguments)
{
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        CKV_MemoryStream* s = Make(m.consecutive);
        char buf[4];
        EXPECT_FALSE(s->WriteBlock(nullptr, 0, 1));
        EXPECT_FALSE(s->WriteBlock("x", 0, 0));
        EXPECT_FALSE(s->WriteBlock("x", -1, 1));
        // This offset is only 15 below the largest signed 64-bit value, so adding 100 would
        // overflow. The write has to be refused rather than work with a wrapped end.
        EXPECT_FALSE(s->WriteBlock("x", 0x7FFFFFFFFFFFFFF0LL, 100)) << "too big for memory";
        ASSERT_TRUE(s->WriteBlock("abc", 3));
        EXPECT_TRUE(s->WriteBlock("de", 2)) << "a plain write appends";
        EXPECT_FALSE(s->ReadBlock(nullptr, 0, 1));
        EXPECT_FALSE(s->ReadBlock(buf, 0, 0));
        // 4 + 2 = 6 is past the 5 bytes held, and no partial result is given. The next read ends
        // exactly at 3 + 2 = 5 and is accepted.
        EXPECT_FALSE(s->ReadBlock(buf, 4, 2));
        EXPECT_TRUE(s->ReadBlock(buf, 3, 2));
        EXPECT_EQ(std::string(buf, 2), "de");
        EXPECT_EQ(s->GetSize(), 5);
        // Retain adds a reference, so two Release calls follow, and the first must leave the
        // stream alive.
        EXPECT_EQ(s->Retain(), s);
        s->Release();
        s->Release();
    }
}

TEST_F(MemoryStreamTest, CallersBufferIsNeverResizedOrFreed)
{
    char caller[16];
    memcpy(caller, "0123456789abcdef", 16);
    IKV_MemoryStream* s = KV_CreateMemoryStream((KV_BYTE*)caller, 16, false);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->IsConsecutive());
    EXPECT_EQ(s->GetBuffer(), (KV_BYTE*)caller);
    EXPECT_EQ(s->GetSize(), 16);
    EXPECT_TRUE(s->WriteBlock("XY", 2, 2)) << "inside the buffer: written in place";
    EXPECT_EQ(std::string(caller, 4), "01XY");
    // Past its end the data moves into a buffer of the stream's own.
    std::string more = KV_TestPattern(1000);
    // The result needs 1016 bytes and the caller's array has 16. The stream may not resize memory
    // it does not own, so it continues in its own storage and carries over the 16 bytes, "XY"
    // included.
    EXPECT_TRUE(s->WriteBlock(more.data(), 16, more.size()));
    EXPECT_NE(s->GetBuffer(), (KV_BYTE*)caller);
    EXPECT_EQ(ReadAll(s), std::string("01XY456789abcdef") + more);
    EXPECT_TRUE(s->WriteBlock("Z", 0, 1));
    EXPECT_EQ(caller[0], '0') << "the caller's buffer is left alone from then on";
    s->Release();

    // Released untouched: nothing freed.
    IKV_MemoryStream* t = KV_CreateMemoryStream((KV_BYTE*)caller, 16, false);
    t->Release();
    // The count covers both streams, the one that moved away from the array and the one that did
    // not.
    EXPECT_EQ(m_mem.sys().ForeignFrees(), 0);
}

TEST_F(MemoryStreamTest, TakenOverBufferIsFreedWithTheStream)
{
    // The buffer must come from the default manager, because the stream gives it back there.
    KV_BYTE* owned = (KV_BYTE*)KVMEM_DefaultAlloc(100, 0);
    memset(owned, 'o', 100);
    IKV_MemoryStream* s = KV_CreateMemoryStream(owned, 100, true);
    ASSERT_NE(s, nullptr);
    std::string more = KV_TestPattern(70000);
    EXPECT_TRUE(s->WriteBlock(more.data(), 100, more.size())) << "an owned buffer grows in place";
    EXPECT_EQ(ReadAll(s), std::string(100, 'o') + more);
    s->Release();
}

TEST_F(MemoryStreamTest, AttachFreesOwnedBlocksAndDetachHandsTheBufferOver)
{
    CKV_MemoryStream* s = Make(true);
    ASSERT_TRUE(s->WriteBlock("old", 0, 3));
    KV_BYTE* fresh = (KV_BYTE*)KVMEM_DefaultAlloc(8, 0);
    memcpy(fresh, "attached", 8);
    EXPECT_TRUE(s->AttachBuffer(fresh, 8, true));
    // Had attaching kept the buffer that held "old", the count would be 4.
    EXPECT_EQ(m_mem.sys().LiveBlocks(), 3) << "stream, block list and the attached buffer";
    EXPECT_EQ(s->GetPosition(), 0);
    EXPECT_EQ(ReadAll(s), "attached");
    EXPECT_FALSE(s->AttachBuffer(nullptr, 0, true));
    // The stream already owns this pointer, so it must not free it as the old buffer before
    // attaching it. Only the size changes, from 8 to 4.
    EXPECT_TRUE(s->AttachBuffer(fresh, 4, true)) << "the same buffer again stays alive";
    EXPECT_EQ(ReadAll(s), "atta");

    // The pointer has to be fetched before DetachBuffer, after which the stream no longer gives it
    // out. From then on the test owns the memory and must free it.
    KV_BYTE* taken = s->GetBuffer();
    s->DetachBuffer();
    EXPECT_FALSE(s->IsConsecutive());
    EXPECT_EQ(s->GetSize(), 0);
    EXPECT_EQ(s->GetBuffer(), nullptr);
    EXPECT_EQ(std::string((char*)taken, 4), "atta");
    KVMEM_DefaultFree(taken, 0);
    // Block mode now: attach and detach do nothing.
    char caller[4] = {'a', 'b', 'c', 'd'};
    EXPECT_FALSE(s->AttachBuffer((KV_BYTE*)caller, 4, false));
    EXPECT_TRUE(s->WriteBlock("blocks", 0, 6));
    s->DetachBuffer();
    EXPECT_EQ(ReadAll(s), "blocks");
    s->Release();
}

TEST_F(MemoryStreamTest, FailedAllocationLeavesTheStreamAsItWas)
{
    for (const Mode& m : kModes)
        for (bool callerBuffer : {false, true}) {
            // A stream over a caller's buffer is consecutive, so this pair has no block mode
            // counterpart.
            if (callerBuffer && !m.consecutive)
                continue;
            SCOPED_TRACE(std::string(m.name) + (callerBuffer ? ", caller's buffer" : ""));
            std::string head = KV_TestPattern(5000, 3);
            std::string caller = head;
            bool succeeded = false;
            // Round n fails the n-th allocation of the same write. Once the write needs fewer than
            // n allocations it succeeds and the loop ends, so the failure has been tried at each
            // allocation on the way. The limit of 50 stops a write that keeps failing, which the
            // check after the loop reports.
            for (int n = 1; n < 50 && !succeeded; n++) {
                SCOPED_TRACE(n);
                CKV_MemoryStream* s = callerBuffer ? static_cast<CKV_MemoryStream*>(KV_CreateMemoryStream(
                                                         (KV_BYTE*)&caller[0], caller.size(), false))
                                                   : Make(m.consecutive);
                ASSERT_NE(s, nullptr);
                s->EstimateSize(0, 4096);
                if (!callerBuffer) {
                    ASSERT_TRUE(s->WriteBlock(head.data(), 0, head.size()));
                }
                KV_UINT64 capacity = s->GetCapacity();
                KV_INT32 blocks = s->GetBlockCount();
                KV_BYTE* buffer = s->GetBuffer();
                KV_FILESIZE position = s->GetPosition();
                int64_t live = m_mem.sys().LiveBlocks();
                std::string big = KV_TestPattern(30000, 9);
                m_mem.sys().FailNth(n);
                // The write replaces bytes 3000 to 4999 and runs on to 33000, so a failure after a
                // partial copy would show in the head. Block mode goes from two blocks to nine,
                // which gives several allocations to fail.
                succeeded = s->WriteBlock(big.data(), 3000, big.size());
                // After a success the failure is still pending, so it is switched off before it
                // can hit a later allocation.
                m_mem.sys().StopFailing();
                if (succeeded) {
                    EXPECT_EQ(ReadAll(s), head.substr(0, 3000) + big);
                } else {
                    EXPECT_EQ(s->GetCapacity(), capacity);
                    EXPECT_EQ(s->GetBlockCount(), blocks);
                    EXPECT_EQ(s->GetBuffer(), buffer);
                    EXPECT_EQ(s->GetPosition(), position);
                    EXPECT_EQ(m_mem.sys().LiveBlocks(), live);
                    EXPECT_EQ(ReadAll(s), head);
                }
                s->Release();
            }
            EXPECT_TRUE(succeeded);
        }
}

// A stream made with an allocator takes its object, block list and blocks from it and gives
// them all back when released; a caller's buffer it does not own stays the caller's.
TEST_F(MemoryStreamTest, EverythingLivesInTheStreamsAllocator)
{
    struct Case
    {
        const char* name;
        bool consecutive;
        size_t write; // bytes written from offset 0
    };
    // 150000 bytes exceed two default steps, 131072, so a third is needed.
    const Case cases[] = {
        {"consecutive, grown twice", true, 150000},
        {"block mode, three blocks", false, 150000},
        {"consecutive, untouched", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKV_TrackingAllocator a;
        int64_t defaultBlocks = m_mem.sys().LiveBlocks();
        IKV_MemoryStream* s = KV_CreateMemoryStream(c.consecutive, a.Allocator());
        ASSERT_NE(s, nullptr);
        std::string bytes = KV_TestPattern(c.write);
        // A write of length 0 is refused, so the untouched case skips it.
        if (c.write) {
            ASSERT_TRUE(s->WriteBlock(bytes.data(), 0, bytes.size()));
        }
        EXPECT_EQ(ReadAll(s), bytes);
        EXPECT_EQ(m_mem.sys().LiveBlocks(), defaultBlocks) << "nothing from the default manager";
        s->Release();
        EXPECT_EQ(a.Live(), 0);
        EXPECT_EQ(a.ForeignFrees(), 0);
    }
    for (bool takeOver : {true, false}) {
        SCOPED_TRACE(takeOver ? "caller's buffer taken over" : "caller's buffer kept");
        CKV_TrackingAllocator a;
        // The buffer comes from the stream's own allocator, since a stream that takes it over
        // returns it there.
        KV_BYTE* buffer = (KV_BYTE*)a.Allocator()->Alloc(a.Allocator(), 100);
        memset(buffer, 'b', 100);
        IKV_MemoryStream* s = KV_CreateMemoryStream(buffer, 100, takeOver, a.Allocator());
        ASSERT_NE(s, nullptr);
        std::string more = KV_TestPattern(70000);
        ASSERT_TRUE(s->WriteBlock(more.data(), 100, more.size()));
        EXPECT_EQ(ReadAll(s), std::string(100, 'b') + more);
        s->Release();
        // If the buffer is kept, it is the one block left, and the test frees it below.
        EXPECT_EQ(a.Live(), takeOver ? 0 : 1);
        EXPECT_EQ(a.ForeignFrees(), 0);
        if (!takeOver) {
            EXPECT_EQ(std::string((char*)buffer, 100), std::string(100, 'b'));
            a.Allocator()->Free(a.Allocator(), buffer);
        }
    }
}

TEST_F(MemoryStreamTest, CreationWithoutMemory)
{
    m_mem.sys().FailNth(1);
    EXPECT_EQ(KV_CreateMemoryStream(true), nullptr);
    char caller[4];
    // Wrapping a buffer takes two allocations. With n = 2 the first succeeds and has to be given
    // back, which the teardown count verifies. The array is on the stack, so a failed creation
    // must leave it with the caller.
    for (int n = 1; n <= 2; n++) {
        m_mem.sys().FailNth(n);
        EXPECT_EQ(KV_CreateMemoryStream((KV_BYTE*)caller, 4, true), nullptr) << n;
    }
    m_mem.sys().StopFailing();
}

TEST_F(MemoryStreamTest, SharedByThreadsWritingDisjointRanges)
{
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        CKV_MemoryStream* s = Make(m.consecutive);
        s->EstimateSize(0, 4096);
        // Each thread writes 25 of the 200 pieces, starting near the end of the data. The total of
        // 200000 bytes is far above the step of 4096, so storage grows while other threads are
        // writing.
        const int kThreads = 8, kPieces = 200, kPiece = 1000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                // Piece p goes to thread p % 8, at offset p * 1000: the stream grows from all sides.
                for (int p = kPieces - 1 - t; p >= 0; p -= kThreads) {
                    std::string bytes = KV_TestPattern(kPiece, (unsigned)p);
                    // Retain and Release around each write make the threads compete for the
                    // reference count too. The main thread's reference keeps the stream alive
                    // throughout.
                    IKV_FileStream* mine = s->Retain();
                    EXPECT_TRUE(mine->WriteBlock(bytes.data(), (KV_FILESIZE)p * kPiece, bytes.size()));
                    mine->Release();
                }
            });
        // The threads use locals by reference, so they must end before those go away and before
        // the result is read.
        for (auto& t : threads)
            t.join();
        std::string expected;
        for (int p = 0; p < kPieces; p++)
            expected += KV_TestPattern(kPiece, (unsigned)p);
        EXPECT_EQ(ReadAll(s), expected);
        s->Release();
    }
}

TEST_F(MemoryStreamTest, AppendsFromSeveralThreadsNeverOverlap)
{
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        CKV_MemoryStream* s = Make(m.consecutive);
        // A plain write takes its offset from state the threads share. Choosing the offset and
        // advancing it must be one step, or two threads would write to the same place.
        EXPECT_TRUE(KV_TestConcurrentAppends(s, 8, 300));
        s->Release();
    }
}

} // namespace
