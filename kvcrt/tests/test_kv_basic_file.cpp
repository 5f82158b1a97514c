/*
 * Runs file streams, raw file handles, path objects, folder listing and whole-file operations
 * against real files in a test directory, and reads the files back through that directory to see
 * what reached the disk. Many cases are tables of rows, with the row's name traced so that a
 * failure says which one broke. Stream objects are reference counted, so the cases pair each
 * creation or Retain with a Release and, where an allocator is watched, expect no live blocks
 * afterwards. Copies that could block or hit a size limit run in a forked child whose exit status
 * carries the answer, 0 meaning the copy was refused.
 */
#include "kv_basic_buffer.h"
#include "kv_basic_file.h"
#include "kv_counting_sysmgr.h"
#include "kv_file_testutil.h"
#include "kv_xml_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Gives back one reference instead of deleting the object, since other holders may still have
// theirs. unique_ptr does not call its deleter for null, so a stream that failed to open needs no
// check here.
struct StreamDeleter
{
    void operator()(IKV_FileStream* p) const { p->Release(); }
};
typedef std::unique_ptr<IKV_FileStream, StreamDeleter> StreamPtr;

// Takes over the reference the factory hands out; the result is null when the file does not open.
// As the cases below show, flags 0 keeps the contents and allows writing, 1 is read-only and 2
// empties the file.
StreamPtr Open(const std::string& path, KV_DWORD flags)
{
    return StreamPtr(KV_CreateFileStream(path.c_str(), flags));
}

// Widens byte by byte without decoding, so it suits ASCII paths: a two-byte UTF-8 character would
// become two wide ones. The cast through unsigned char stops bytes from 0x80 up being
// sign-extended where char is signed.
std::wstring Wide(const std::string& bytes)
{
    std::wstring w;
    for (char c : bytes)
        w += (wchar_t)(unsigned char)c;
    return w;
}

// A real 100-byte file whose byte i is i.
class HundredBytes : public ::testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, so the cases can use the stream without
    // checking it for null.
    void SetUp() override
    {
        m_Bytes = KV_TestPattern(100);
        ASSERT_TRUE(m_Dir.Write("f", m_Bytes));
        m_Stream = Open(m_Dir.File("f"), 0);
        ASSERT_NE(m_Stream, nullptr);
    }
    // Declared before the stream and so destroyed after it: the stream is released while the
    // directory object still exists.
    CKV_TestDir m_Dir;
    std::string m_Bytes;
    StreamPtr m_Stream;
};

// A range is accepted when it lies wholly within the file, its end included: 100 + 0 fits, 90 + 20
// = 110 does not, and 101 + 0 is refused although it asks for no bytes.
TEST_F(HundredBytes, SetRangeTable)
{
    struct Row
    {
        const char* name;
        KV_FILESIZE offset, size;
        bool accepted;
    } rows[] = {
        {"inside", 10, 5, true},
        {"whole file", 0, 100, true},
        {"empty at the end", 100, 0, true},
        {"past the end", 90, 20, false},
        {"negative offset", -1, 5, false},
        {"negative size", 10, -5, false},
        {"offset past the end", 101, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Drops the previous row's range. With the range of 5 bytes from the first row still set,
        // the read at offset 42 below would be refused.
        m_Stream->ClearRange();
        char c;
        ASSERT_TRUE(m_Stream->ReadBlock(&c, 42, 1)); // position 43 before the call
        EXPECT_EQ(m_Stream->SetRange(r.offset, r.size), r.accepted);
        if (r.accepted) {
            EXPECT_EQ(m_Stream->GetSize(), r.size);
            EXPECT_EQ(m_Stream->GetPosition(), 0);
            // The position restarts at 0, so a range of size 0 is at its end from the start.
            EXPECT_EQ(m_Stream->IsEOF(), r.size == 0);
        } else {
            EXPECT_EQ(m_Stream->GetSize(), 100);
            EXPECT_EQ(m_Stream->GetPosition(), 43) << "a refused range changes nothing";
        }
    }
}

// The range covers file bytes 10 to 14. The read with an offset is all or nothing, while the
// sequential read returns as many bytes as are left.
TEST_F(HundredBytes, ReadsInsideARange)
{
    ASSERT_TRUE(m_Stream->SetRange(10, 5));
    struct Row
    {
        const char* name;
        KV_FILESIZE offset;
        size_t size;
        bool ok;
    } rows[] = {
        {"8 bytes at 0 exceed the range", 0, 8, false},
        {"all 5 bytes", 0, 5, true},
        {"the last 2", 3, 2, true},
        {"one past the range", 3, 3, false},
        {"negative offset", -1, 2, false},
        {"huge size", 0, (size_t)-1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        char buf[8] = {};
        // The huge size has to be refused before a byte is copied, as buf holds 8. Cast to a
        // signed type of the same width, (size_t)-1 is -1, which a plain test of offset + size
        // against 5 would let through.
        EXPECT_EQ(m_Stream->ReadBlock(buf, r.offset, r.size), r.ok);
        if (r.ok) {
            // Offsets count from the range's start: reading 2 bytes at offset 3 gives file bytes
            // 13 and 14.
            EXPECT_EQ(std::string(buf, r.size), m_Bytes.substr(10 + r.offset, r.size));
            // The position is relative to the range too, so that same read leaves it at 3 + 2 = 5,
            // not at 15.
            EXPECT_EQ(m_Stream->GetPosition(), r.offset + (KV_FILESIZE)r.size);
        }
    }
    // A sequential read stops at the end of the range.
    ASSERT_TRUE(m_Stream->SetRange(10, 5));
    char buf[100];
    // Asking for 100 bytes with 5 left is no error here; the count tells how much of buf is
    // filled.
    EXPECT_EQ(m_Stream->ReadBlock(buf, 100), 5u);
    EXPECT_EQ(std::string(buf, 5), m_Bytes.substr(10, 5));
    EXPECT_TRUE(m_Stream->IsEOF());
    EXPECT_EQ(m_Stream->ReadBlock(buf, 100), 0u);
    // Clearing the range keeps the file position.
    m_Stream->ClearRange();
    // Position 5 inside the range that began at 10 is position 15 of the whole file, and the next
    // sequential read goes on from there.
    EXPECT_EQ(m_Stream->GetPosition(), 15);
    EXPECT_EQ(m_Stream->GetSize(), 100);
    EXPECT_FALSE(m_Stream->IsEOF());
    EXPECT_EQ(m_Stream->ReadBlock(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), m_Bytes.substr(15, 3));
}

// Offset 2 in a range that starts at 20 lands on file byte 22. The comparison takes two bytes on
// either side as well, so a write that is one off or too long shows up.
TEST_F(HundredBytes, WritesInsideARangeAreShifted)
{
    ASSERT_TRUE(m_Stream->SetRange(20, 10));
    EXPECT_TRUE(m_Stream->WriteBlock("AB", 2, 2));
    m_Stream->ClearRange();
    EXPECT_EQ(m_Dir.Read("f").substr(20, 6), m_Bytes.substr(20, 2) + "AB" + m_Bytes.substr(24, 2));
}

TEST_F(HundredBytes, WritesThroughARangeStayInside)
{
    // Comparing with an empty string rather than a flag makes gtest print the helper's text when
    // the case fails.
    EXPECT_EQ(KV_TestWritesThroughARange(m_Stream.get()), "");
    // A write that slipped past the end of the file, or was appended instead of placed, would make
    // it longer than 100 bytes.
    EXPECT_EQ(m_Dir.Read("f").size(), 100u);
}

// Offsets of a stream with a range count from the range's start: a negative one names no byte
// of the stream, for writing as for reading, and nothing before the range is touched.
TEST_F(HundredBytes, NegativeOffsetsAreRefusedWithAndWithoutARange)
{
    // With the range at 20, offsets -1 and -20 would shift to file bytes 19 and 0, which both
    // exist. The platform would accept them, so the sign has to be checked before the range's
    // start is added.
    struct Row
    {
        const char* name;
        bool range;
        KV_FILESIZE offset;
    } rows[] = {
        {"range, one before its start", true, -1},
        {"range, at the start of the file", true, -20},
        {"no range", false, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        m_Stream->ClearRange();
        if (r.range) {
            ASSERT_TRUE(m_Stream->SetRange(20, 10));
        }
        char buf[2];
        EXPECT_FALSE(m_Stream->WriteBlock("AB", r.offset, 2));
        EXPECT_FALSE(m_Stream->ReadBlock(buf, r.offset, 2));
        // The whole file is compared after each row, so a stray write is caught wherever it
        // landed.
        EXPECT_EQ(m_Dir.Read("f"), m_Bytes);
    }
}

// The read leaves the position at 6, yet the write without an offset goes to the end of the file,
// at byte 100.
TEST_F(HundredBytes, PlainWriteAppendsWhateverThePosition)
{
    char c;
    ASSERT_TRUE(m_Stream->ReadBlock(&c, 5, 1));
    EXPECT_TRUE(m_Stream->WriteBlock("tail", 4));
    // Through the IKV_FileWrite part of the same object.
    IKV_FileWrite* pWrite = m_Stream.get();
    // Writing through the base pointer must append in the same way: the tail filled bytes 100 to
    // 103, so this one goes to 104 and the size becomes 105.
    EXPECT_TRUE(pWrite->WriteBlock("!", 1));
    EXPECT_EQ(pWrite->GetSize(), 105);
    EXPECT_TRUE(pWrite->Flush());
    EXPECT_EQ(m_Dir.Read("f"), m_Bytes + "tail!");
    // A null buffer and a length of zero both count as failures, not as writes that had nothing to
    // do.
    EXPECT_FALSE(m_Stream->WriteBlock(nullptr, 0, 3));
    EXPECT_FALSE(m_Stream->WriteBlock("x", 0, 0));
}

TEST_F(HundredBytes, ReadAtTheEndAndBeyond)
{
    EXPECT_EQ(KV_TestWholeBlockReads(m_Stream.get()), "");
    char buf[10];
    // 95 + 5 = 100 ends exactly at the end of the file, which is still a whole block; the
    // sequential read after it has nothing left and returns 0.
    ASSERT_TRUE(m_Stream->ReadBlock(buf, 95, 5));
    EXPECT_TRUE(m_Stream->IsEOF());
    EXPECT_EQ(m_Stream->ReadBlock(buf, 10), 0u);
}

TEST(FileStream, FailedPlatformCallsAreFailures)
{
    CKV_TestDir dir;
    // A directory opens read-only but every read of it fails (-1).
    StreamPtr folder = Open(dir.Path(), 1);
    ASSERT_NE(folder, nullptr);
    char buf[8];
    EXPECT_FALSE(folder->ReadBlock(buf, 0, 8));
    // The sequential read reports a failure as no bytes. Passing the platform's -1 on as an
    // unsigned count would tell the caller that a huge block had been read.
    EXPECT_EQ(folder->ReadBlock(buf, 8), 0u);
    // A read-only file refuses writes (-1).
    ASSERT_TRUE(dir.Write("r", "12345"));
    StreamPtr readOnly = Open(dir.File("r"), 1);
    ASSERT_NE(readOnly, nullptr);
    EXPECT_FALSE(readOnly->WriteBlock("x", 0, 1));
    EXPECT_FALSE(readOnly->WriteBlock("x", 1));
    EXPECT_EQ(dir.Read("r"), "12345");
}

// Writing one byte at 0 over "old" tells the two behaviours apart: a kept file ends as "xld", an
// emptied one as "x". For readers the write must fail and the file must stay "old".
TEST(FileStream, FactoriesTruncateOrKeep)
{
    struct Row
    {
        const char* name;
        // A plain function pointer is enough because none of the lambdas below captures anything.
        IKV_FileStream* (*open)(const std::string& path);
        bool writable;
        const char* contentAfter; // after writing "x" at 0 when writable
    } rows[] = {
        {"stream flags 0 keeps", [](const std::string& p) { return KV_CreateFileStream(p.c_str(), 0); }, true,
         "xld"},
        {"stream flags 2 empties", [](const std::string& p) { return KV_CreateFileStream(p.c_str(), 2); },
         true, "x"},
        {"wide stream flags 0 keeps",
         [](const std::string& p) { return KV_CreateFileStream(Wide(p).c_str(), 0); }, true, "xld"},
        {"write empties",
         [](const std::string& p) { return static_cast<IKV_FileStream*>(KV_CreateFileWrite(p.c_str())); },
         true, "x"},
        {"wide write empties",
         [](const std::string& p) {
             // The downcast relies on the write factory returning an object that is a complete
             // IKV_FileStream. A null result stays null through the cast, so the check in the loop
             // still works.
             return static_cast<IKV_FileStream*>(KV_CreateFileWrite(Wide(p).c_str()));
         },
         true, "x"},
        {"read keeps",
         [](const std::string& p) { return static_cast<IKV_FileStream*>(KV_CreateFileRead(p.c_str())); },
         false, "old"},
        {"wide read keeps",
         [](const std::string& p) {
             return static_cast<IKV_FileStream*>(KV_CreateFileRead(Wide(p).c_str()));
         },
         false, "old"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CKV_TestDir dir;
        ASSERT_TRUE(dir.Write("f", "old"));
        IKV_FileStream* s = r.open(dir.File("f"));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->WriteBlock("x", 0, 1), r.writable);
        s->Release();
        EXPECT_EQ(dir.Read("f"), r.contentAfter);
    }
    CKV_TestDir dir;
    EXPECT_EQ(KV_CreateFileRead(dir.File("missing").c_str()), nullptr);
    // Opening for reading must not create the file as a side effect.
    EXPECT_FALSE(dir.Exists("missing"));
    // The writer creates the file but not the folders above it.
    EXPECT_EQ(KV_CreateFileWrite(dir.File("no/such/dir").c_str()), nullptr);
    EXPECT_EQ(KV_CreateFileStream((const char*)nullptr, 0), nullptr);
    EXPECT_EQ(KV_CreateFileWrite((const wchar_t*)nullptr), nullptr);
    IKV_FileWrite* w = KV_CreateFileWrite(dir.File("made").c_str());
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(dir.Exists("made"));
    w->Release();
}

TEST(FileStream, RetainReleaseAndAllocatorFailures)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("f", "abc"));
    // Put in place before the stream is made, so that the stream's blocks are counted from the
    // first one.
    CKV_ScopedCountingMgr mem;
    IKV_FileStream* s = KV_CreateFileStream(dir.File("f").c_str(), 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Retain(), s);
    s->Release();
    char c;
    EXPECT_TRUE(s->ReadBlock(&c, 1, 1)) << "still alive after one of two releases";
    s->Release();
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    // A stream takes two blocks, the platform object and the stream itself, so failing the first
    // and then the second request covers each step. When the second fails, the block already taken
    // has to be given back, hence the count of 0.
    for (int n = 1; n <= 2; n++) {
        SCOPED_TRACE(n);
        mem.sys().FailNth(n);
        EXPECT_EQ(KV_CreateFileStream(dir.File("f").c_str(), 1), nullptr);
        mem.sys().StopFailing();
        EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    }
}

// Streams made with an allocator take the platform object and the stream from it and give
// both back when released, whichever factory made them.
TEST(FileStream, EverythingLivesInTheStreamsAllocator)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("f", "contents"));
    const std::string path = dir.File("f");
    const std::wstring wide = Wide(path);
    struct Case
    {
        const char* name;
        // Needs std::function where a function pointer would not do, as the lambdas capture the
        // paths.
        std::function<IKV_FileStream*(IKV_Allocator*)> make;
    };
    const Case cases[] = {
        {"narrow stream", [&](IKV_Allocator* a) { return KV_CreateFileStream(path.c_str(), 0, a); }},
        {"wide stream", [&](IKV_Allocator* a) { return KV_CreateFileStream(wide.c_str(), 0, a); }},
        {"reader",
         [&](IKV_Allocator* a) { return static_cast<IKV_FileStream*>(KV_CreateFileRead(path.c_str(), a)); }},
        {"writer",
         [&](IKV_Allocator* a) { return static_cast<IKV_FileStream*>(KV_CreateFileWrite(wide.c_str(), a)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKV_TrackingAllocator a;
        IKV_FileStream* s = c.make(a.Allocator());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(a.Live(), 2) << "the platform object and the stream";
        s->Release();
        EXPECT_EQ(a.Live(), 0);
        EXPECT_EQ(a.ForeignFrees(), 0);
    }
    CKV_TrackingAllocator a;
    EXPECT_EQ(KV_CreateFileStream(dir.File("missing").c_str(), 1, a.Allocator()), nullptr);
    // The open fails only once the allocator has been passed in, so whatever was taken for the
    // attempt must have been returned by now.
    EXPECT_EQ(a.Live(), 0) << "a file that does not open leaves nothing behind";
    IKV_FileAccess* access = KV_CreateDefaultFileAccess(CKV_WideStringC(wide.c_str()), a.Allocator());
    ASSERT_NE(access, nullptr);
    // No allocator is passed here: the path object supplies the one it was made with. That is why
    // the stream's two blocks add to the path object's one in the count below.
    IKV_FileStream* s = access->CreateFileStream(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(a.Live(), 3) << "the path object, the platform object and the stream";
    s->Release();
    access->Release();
    EXPECT_EQ(a.Live(), 0);
    EXPECT_EQ(a.ForeignFrees(), 0);
}

TEST(FileStream, SharedByThreads)
{
    CKV_TestDir dir;
    StreamPtr s = Open(dir.File("shared"), 2);
    ASSERT_NE(s, nullptr);
    // 64 blocks of 1024 bytes make a 65536-byte file, with 8 blocks for each of the 8 threads;
    // thread 3 writes blocks 3, 11, 19 and so on up to 59.
    const int kThreads = 8, kBlocks = 64, kBlock = 1024;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // Interleaved blocks: thread t owns blocks t, t + 8, ...
            for (int b = t; b < kBlocks; b += kThreads) {
                std::string bytes = KV_TestPattern(kBlock, (unsigned)b);
                // Retain and Release for each block make the threads contend for the reference
                // count as well as the file. The reference held by s keeps the stream alive
                // throughout.
                IKV_FileStream* mine = s->Retain();
                EXPECT_TRUE(mine->WriteBlock(bytes.data(), (KV_FILESIZE)b * kBlock, bytes.size()));
                mine->Release();
            }
        });
    for (auto& t : threads)
        t.join();
    // The vector is used again for the readers. If the joined threads stayed in it, the second
    // join loop would call join on them again and throw.
    threads.clear();
    std::string expected;
    for (int b = 0; b < kBlocks; b++)
        expected += KV_TestPattern(kBlock, (unsigned)b);
    // Each block's pattern is seeded with its own number, so a block that is lost or written at
    // the wrong offset spoils the comparison.
    EXPECT_EQ(dir.Read("shared"), expected);

    // Readers at once: every block read at its offset comes back whole.
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            std::vector<char> buf(kBlock);
            for (int round = 0; round < 20; round++)
                for (int b = (t + round) % kBlocks; b < kBlocks; b += 7) {
                    // Starting at (t + round) % 64 in steps of 7 sends the threads to different
                    // and often overlapping blocks. If seeking and reading were separate steps,
                    // another thread could move the position in between and the wrong block would
                    // come back.
                    if (!s->ReadBlock(buf.data(), (KV_FILESIZE)b * kBlock, kBlock) ||
                        std::string(buf.data(), kBlock) != KV_TestPattern(kBlock, (unsigned)b))
                        wrong++;
                    // Called only to run alongside the reads; its answer depends on what the other
                    // threads did last, so it is not checked.
                    s->IsEOF();
                }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Appends name no offset, so finding the end and writing there must be one step: two threads that
// saw the same end would overwrite each other's bytes.
TEST(FileStream, AppendsFromSeveralThreadsNeverOverlap)
{
    CKV_TestDir dir;
    StreamPtr s = Open(dir.File("log"), 2);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(KV_TestConcurrentAppends(s.get(), 8, 100));
}

// Handle functions

TEST(FileHandle, ThinCallsIntoThePlatformLayer)
{
    CKV_TestDir dir;
    KV_HFILE h = KV_File_Open(CKV_ByteStringC(dir.File("h").c_str()), 2, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KV_File_Write(h, "hello", 5), 5);
    EXPECT_EQ(KV_File_WritePos(h, "J", 1, 0), 1);
    // A write at an offset moves the handle's position too: one byte at 0 leaves it at 1, not at
    // the 5 reached by the first write.
    EXPECT_EQ(KV_File_GetPosition(h), 1);
    EXPECT_EQ(KV_File_SetPosition(h, 3), 3);
    char buf[8] = {};
    // From position 3 of a 5-byte file two bytes remain, so asking for 8 gives 2. The read at
    // offset 0 below gets all 5 for the same reason.
    EXPECT_EQ(KV_File_Read(h, buf, 8), 2);
    EXPECT_EQ(KV_File_ReadPos(h, buf, 8, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "Jello");
    EXPECT_EQ(KV_File_GetSize(h), 5);
    EXPECT_TRUE(KV_File_Truncate(h, 2));
    EXPECT_TRUE(KV_File_Flush(h));
    KV_File_Close(h, nullptr);
    EXPECT_EQ(dir.Read("h"), "Je");

    KV_HFILE w = KV_File_Open(CKV_WideStringC(Wide(dir.File("h")).c_str()), 1, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(KV_File_GetSize(w), 2);
    KV_File_Close(w, nullptr);
    EXPECT_EQ(KV_File_Open(CKV_ByteStringC(dir.File("none").c_str()), 1, nullptr), nullptr);

    EXPECT_EQ(KV_File_GetSize(nullptr), 0);
    // A null handle answers -1 here rather than 0, because 0 is a valid position.
    EXPECT_EQ(KV_File_GetPosition(nullptr), -1);
    EXPECT_EQ(KV_File_Read(nullptr, buf, 1), 0);
    EXPECT_FALSE(KV_File_Flush(nullptr));
    KV_File_Close(nullptr, nullptr);
}

// Path object

TEST(FileAccess, MakesStreamsForItsPath)
{
    CKV_TestDir dir;
    CKV_ScopedCountingMgr mem;
    {
        EXPECT_EQ(KV_CreateDefaultFileAccess(CKV_WideStringC()), nullptr);
        std::wstring path = Wide(dir.File("made"));
        IKV_FileAccess* a = KV_CreateDefaultFileAccess(CKV_WideStringC(path.c_str()));
        ASSERT_NE(a, nullptr);
        // This string and the path live in the inner block so that they are gone before the live
        // blocks are counted; memory they still held could spoil the count.
        CKV_WideString got;
        a->GetPath(got);
        EXPECT_TRUE(got == path.c_str());
        IKV_FileStream* s = a->CreateFileStream(2);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->WriteBlock("data", 4));
        s->Release();
        EXPECT_EQ(a->Retain(), a);
        // Retain added a second reference to the one from the factory, so two releases are needed
        // to free the object.
        a->Release();
        a->Release();
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    EXPECT_EQ(dir.Read("made"), "data");
}

// Folders

TEST(Folder, ListsARealDirectory)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("file.txt", "x"));
    ASSERT_TRUE(KV_CreateFolder(dir.File("sub").c_str()));
    ASSERT_TRUE(KV_CreateFolder(Wide(dir.File("wide")).c_str()));
    EXPECT_FALSE(KV_CreateFolder(dir.File("sub").c_str())) << "already there";
    EXPECT_FALSE(KV_CreateFolder(dir.File("a/b").c_str())) << "parents are not made";
    struct stat st;
    ASSERT_EQ(stat(dir.File("sub").c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // The folder is requested with 0755 and the process mask takes bits away: a mask of 022 leaves
    // 0755, one of 077 leaves 0700.
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

    for (bool wideNames : {false, true}) {
        SCOPED_TRACE(wideNames ? "wide names" : "byte names");
        KV_HFOLDER h =
            wideNames ? KV_OpenFolder(Wide(dir.Path()).c_str()) : KV_OpenFolder(dir.Path().c_str());
        ASSERT_NE(h, nullptr);
        std::set<std::string> seen;
        bool isFolder = false;
        for (;;) {
            std::string name;
            if (wideNames) {
                CKV_WideString w;
                if (!KV_GetNextFile(h, w, isFolder, CKV_ByteStringC(dir.Path().c_str())))
                    break;
                // Turned into UTF-8 so that both passes can be compared with the same set of
                // names.
                name = KVXML_WideToUTF8(w.GetCStr(), w.GetLength());
            } else {
                CKV_ByteString b;
                if (!KV_GetNextFile(h, b, isFolder, CKV_ByteStringC(dir.Path().c_str())))
                    break;
                name = b.GetCStr();
            }
            seen.insert(name + (isFolder ? "/" : ""));
        }
        KV_CloseFolder(h);
        // A set, because directories list their entries in no fixed order. The entries "." and
        // ".." are reported like the others, as folders, so callers that walk a tree have to skip
        // them.
        EXPECT_EQ(seen, (std::set<std::string>{"./", "../", "file.txt", "sub/", "wide/"}));
    }
    EXPECT_EQ(KV_OpenFolder(dir.File("missing").c_str()), nullptr);
    CKV_ByteString name;
    bool isFolder;
    EXPECT_FALSE(KV_GetNextFile(nullptr, name, isFolder, CKV_ByteStringC()));
    KV_CloseFolder(nullptr);
    EXPECT_EQ(KV_GetFolderSeparator(), L'/');
}

// The rows with a known type name an entry of the opposite kind on purpose: "file" is said to be a
// directory and "sub" a regular file. The expected answers follow the type given, which shows that
// the entry's status is consulted only for DT_UNKNOWN.
TEST(Folder, UnknownEntryTypeIsAnsweredByTheEntrysStatus)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("file", "x"));
    ASSERT_TRUE(KV_CreateFolder(dir.File("sub").c_str()));
    CKV_ByteStringC folder(dir.Path().c_str());
    struct Row
    {
        const char* name;
        unsigned char type;
        const char* entry;
        bool isFolder;
    } rows[] = {
        {"unknown type, a directory", DT_UNKNOWN, "sub", true},
        {"unknown type, a file", DT_UNKNOWN, "file", false},
        {"unknown type, gone", DT_UNKNOWN, "gone", false},
        {"told: directory", DT_DIR, "file", true},
        {"told: regular file", DT_REG, "sub", false},
        {"told: link", DT_LNK, "sub", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(KVCRT_EntryIsFolder(r.type, folder, r.entry), r.isFolder) << r.name;
    EXPECT_TRUE(IsDir(CKV_ByteString(dir.Path().c_str())));
    EXPECT_FALSE(IsDir(CKV_ByteString(dir.File("file").c_str())));
}

// Whole files

TEST(WholeFile, ExistDeleteMove)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("a", "first"));
    ASSERT_TRUE(dir.Write("b", "second"));
    EXPECT_TRUE(KV_File_Exist(dir.File("a").c_str()));
    EXPECT_TRUE(KV_File_Exist(Wide(dir.File("a")).c_str()));
    EXPECT_TRUE(KV_IsFilePathExist(Wide(dir.File("a")).c_str()));
    EXPECT_FALSE(KV_IsFilePathExist(Wide(dir.File("z")).c_str()));
    EXPECT_FALSE(KV_File_Exist(dir.File("z").c_str()));

    EXPECT_TRUE(KV_File_Move(dir.File("a").c_str(), dir.File("b").c_str())) << "onto an existing file";
    EXPECT_FALSE(dir.Exists("a"));
    EXPECT_EQ(dir.Read("b"), "first");
    EXPECT_TRUE(KV_File_Move(Wide(dir.File("b")).c_str(), Wide(dir.File("c")).c_str()));
    // The source was moved away above, so there is nothing left to move.
    EXPECT_FALSE(KV_File_Move(dir.File("a").c_str(), dir.File("d").c_str()));

    ASSERT_TRUE(KV_CreateFolder(dir.File("full").c_str()));
    ASSERT_TRUE(dir.Write("full/x", "x"));
    ASSERT_TRUE(KV_CreateFolder(dir.File("empty").c_str()));
    struct Row
    {
        const char* name;
        bool deleted;
    } rows[] = {{"c", true},     {"c", false},     {"empty", true},
                {"full", false}, {"full/x", true}, {"full", true}};
    // The rows depend on their order. "c" can be deleted once and not again, and "full" is refused
    // while it holds "x" but goes once "full/x" has been deleted.
    for (const Row& r : rows)
        EXPECT_EQ(KV_File_Delete(dir.File(r.name).c_str()), r.deleted) << r.name;
    ASSERT_TRUE(dir.Write("w", "x"));
    EXPECT_TRUE(KV_File_Delete(Wide(dir.File("w")).c_str()));
    EXPECT_FALSE(KV_File_Exist((const char*)nullptr));
}

// The sizes sit around a 32768-byte buffer: 100000 is three full buffers and 1696 bytes more,
// while 32768 fills one exactly and leaves nothing for the next read.
TEST(WholeFile, CopyTable)
{
    struct Row
    {
        const char* name;
        size_t sourceSize; // (size_t)-1: no source
        const char* target;
        bool copied;
    } rows[] = {
        {"several buffers", 100000, "t", true},
        {"exactly one buffer", 32768, "t", true},
        {"one byte", 1, "t", true},
        {"empty source, empty target", 0, "t", true},
        {"replaces an existing target", 10, "old", true},
        {"missing source", (size_t)-1, "t", false},
        {"target folder missing", 10, "no/t", false},
        {"onto itself", 10, "s", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CKV_TestDir dir;
        std::string bytes = KV_TestPattern(r.sourceSize == (size_t)-1 ? 0 : r.sourceSize);
        if (r.sourceSize != (size_t)-1) {
            ASSERT_TRUE(dir.Write("s", bytes));
        }
        // These 17 bytes are longer than the 10 copied over them, so a target that was not emptied
        // first would keep a visible tail.
        ASSERT_TRUE(dir.Write("old", "previous contents"));
        EXPECT_EQ(KV_File_Copy(dir.File("s").c_str(), dir.File(r.target).c_str()), r.copied);
        if (r.copied) {
            EXPECT_EQ(dir.Read(r.target), bytes);
        } else if (std::string(r.target) == "t") {
            // Checked for "t" alone: the target "s" is the source itself and must still exist, and
            // "no/t" has no folder to be in.
            EXPECT_FALSE(dir.Exists("t"));
        }
        if (r.sourceSize != (size_t)-1) {
            // Matters most for the copy onto itself: opening the target for writing would empty
            // the source before a byte was read, so the refusal has to come first.
            EXPECT_EQ(dir.Read("s"), bytes) << "the source is never changed";
        }
    }
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("s", "wide"));
    EXPECT_TRUE(KV_File_Copy(Wide(dir.File("s")).c_str(), Wide(dir.File("t")).c_str()));
    EXPECT_EQ(dir.Read("t"), "wide");
    EXPECT_FALSE(KV_File_Copy((const char*)nullptr, dir.File("t").c_str()));
}

TEST(WholeFile, CopyThatRunsOutOfSpaceLeavesNoPartialTarget)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("s", KV_TestPattern(100000)));
    // In a child whose file size limit stops the second 32 KiB write short.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process when a write goes over the limit. Ignored, it
        // lets the write fail with an error that the copy can handle.
        signal(SIGXFSZ, SIG_IGN);
        // The first 32768 bytes fit under 40000 and the second write has room for only 7232. The
        // limit would stay with the process, which is why it is set in a child.
        struct rlimit limit = {40000, 40000};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool copied = KV_File_Copy(dir.File("s").c_str(), dir.File("t").c_str());
        // Leaves without running destructors or gtest's own shutdown, which belong to the parent;
        // the directory object in particular is shared only as a copy.
        _exit(copied ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the short copy must report failure";
    EXPECT_FALSE(dir.Exists("t")) << "the partial target is removed";

    // A device that is always full: the copy is refused and the device stays. (Only where the
    // device is there: a missing one would be created as a file.)
    struct stat st;
    if (stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) {
        EXPECT_FALSE(KV_File_Copy(dir.File("s").c_str(), "/dev/full"));
        // Removing a partial target must not reach a device node, which a process with enough
        // rights would really delete.
        EXPECT_EQ(stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

// Sources and targets that are not regular files. Each copy runs in a child with an alarm and a
// file size limit, so that a copy that waits for ever or runs on endlessly fails the case
// instead of hanging the suite or filling the disk.
TEST(WholeFile, CopyRefusesWhatIsNotARegularFile)
{
    struct Row
    {
        const char* name;
        const char* source; // in the test directory unless absolute
        const char* target;
    } rows[] = {
        {"from a FIFO without a writer", "fifo", "t"},
        {"from a directory onto an existing target", "dir", "t"},
        {"from an endless device", "/dev/zero", "t"},
        {"onto a FIFO whose reader never reads", "s", "fifo"},
        {"onto a directory", "s", "dir"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CKV_TestDir dir;
        // Larger than the usual 64 KiB pipe on Linux and below the 1 MiB file limit: a copy into
        // the FIFO would block, while an ordinary copy would not be stopped by the limit.
        ASSERT_TRUE(dir.Write("s", KV_TestPattern(200000)));
        ASSERT_TRUE(dir.Write("t", "previous contents"));
        ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
        ASSERT_TRUE(KV_CreateFolder(dir.File("dir").c_str()));
        // A reader that holds the FIFO open and reads nothing: writes block once the pipe is full.
        int reader = open(dir.File("fifo").c_str(), O_RDONLY | O_NONBLOCK);
        // With O_NONBLOCK the open for reading returns at once although there is no writer;
        // without it the parent would wait here.
        ASSERT_GE(reader, 0);
        auto path = [&](const char* name) { return name[0] == '/' ? std::string(name) : dir.File(name); };
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The signal's default action ends the child after 10 seconds, so a blocked copy shows
            // up as a child that did not exit normally.
            alarm(10);
            signal(SIGXFSZ, SIG_IGN);
            // Stops a copy from the endless device at 1 MiB; with the signal ignored, the write
            // then fails instead of killing the child.
            struct rlimit limit = {1 << 20, 1 << 20};
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(KV_File_Copy(path(r.source).c_str(), path(r.target).c_str()) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(reader);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFEXITED(status) ? "the copy must be refused" : "the copy did not return");
        EXPECT_EQ(dir.Read("t"), "previous contents") << "the target is not touched";
        EXPECT_EQ(dir.Read("s"), KV_TestPattern(200000));
    }
}

// Users of the file streams

TEST(FileStreamUsers, XmlParsesARealFile)
{
    CKV_TestDir dir;
    // The document comes to well over 100 KB, so tags and entities can fall across the pieces in
    // which a reader loads a file.
    std::string xml = "<?xml version=\"1.0\"?>\n<modules count=\"3000\">";
    for (int i = 0; i < 3000; i++)
        xml += "<module id=\"" + std::to_string(i) + "\" name=\"m&amp;" + std::to_string(i * 7) + "\">text " +
               std::to_string(i) + "</module>\n";
    xml += "</modules>";
    ASSERT_TRUE(dir.Write("doc.xml", xml));
    IKV_FileRead* pFile = KV_CreateFileRead(dir.File("doc.xml").c_str());
    ASSERT_NE(pFile, nullptr);
    std::unique_ptr<CXML_Element, KVXML_TreeDeleter> fromFile(CXML_Element::Parse(pFile));
    // Released before the tree is looked at, so the parsed elements must not depend on the file
    // any longer.
    pFile->Release();
    std::unique_ptr<CXML_Element, KVXML_TreeDeleter> fromMemory(CXML_Element::Parse(xml.data(), xml.size()));
    ASSERT_NE(fromFile, nullptr);
    ASSERT_NE(fromMemory, nullptr);
    // The parse from memory serves as the reference: both trees are turned into text and compared
    // as a whole.
    EXPECT_EQ(KVXML_TreeText(fromFile.get()), KVXML_TreeText(fromMemory.get()));
    EXPECT_TRUE(fromFile->GetAttrValue("count") == L"3000");
}

TEST(FileStreamUsers, ArchiveWritesThroughAFileStream)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("out", "old contents that must go"));
    CKV_ScopedCountingMgr mem;
    std::string expected;
    {
        CKV_FileBufferArchive ar(100);
        ASSERT_TRUE(ar.AttachFile(dir.File("out").c_str()));
        for (int i = 0; i < 500; i++) {
            // The sizes cycle from 1 to 37 bytes, so the pieces keep shifting against any fixed
            // buffer size and some will straddle its end.
            std::string piece = KV_TestPattern((size_t)(i % 37) + 1, (unsigned)i);
            ASSERT_EQ(ar.AppendBlock(piece.data(), piece.size()), (KV_INT32)piece.size());
            expected += piece;
        }
        // Flushed explicitly so that a failed write is reported here. The archive is then
        // destroyed at the end of the block, before the live blocks are counted and the file is
        // read.
        ASSERT_TRUE(ar.Flush());
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    EXPECT_EQ(dir.Read("out"), expected);
}

} // namespace
