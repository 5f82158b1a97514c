/*
 * Checks the POSIX file object, first through its pure flag mapping and then on real files in a
 * CKV_TestDir. Most tests go through the IKVCRT_FileAccess interface that the factory returns,
 * held by a PlatformFile, and read the bytes back from disk separately. The descriptor test uses
 * the concrete class because it needs the raw descriptor. The last test swaps the default memory
 * manager to watch how the object itself is allocated.
 */
#include "kv_basic_bstring.h"
#include "kv_basic_wstring.h"
#include "kv_counting_sysmgr.h"
#include "kv_file_testutil.h"
#include "kvcrt_posix_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Owns one factory-made object for a scope and releases it at the end. Keep one holder per object,
// since a copy would release the same pointer again.
struct PlatformFile
{
    IKVCRT_FileAccess* p = KVCRT_FileAccess_Create(nullptr);
    ~PlatformFile() { p->Release(nullptr); }
    IKVCRT_FileAccess* operator->() const { return p; }
};

TEST(PosixFileMode, FlagsTable)
{
    // Bit 1 is decided before bit 2, so 3 maps like 1. The mode is 0 wherever O_CREAT is absent,
    // because open() uses a mode only when it may create a file.
    struct Row
    {
        const char* name;
        KV_DWORD flags;
        int openFlags, mode;
    } rows[] = {
        {"0 read-write, create, keep", 0, O_RDWR | O_CREAT, 0644},
        {"1 read only", 1, O_RDONLY, 0},
        {"2 create or truncate", 2, O_RDWR | O_CREAT | O_TRUNC, 0644},
        {"3 read only wins", 3, O_RDONLY, 0},
    };
    for (const Row& r : rows) {
        // No row expects -1, so an output the function leaves unwritten fails the check.
        int openFlags = -1, mode = -1;
        KVCRT_Posix_GetFileMode(r.flags, openFlags, mode);
        EXPECT_EQ(openFlags, r.openFlags) << r.name;
        EXPECT_EQ(mode, r.mode) << r.name;
    }
}

// What each flag value does to an existing file with 5 bytes and to a missing one.
TEST(PosixFileAccess, OpenFlagsOnRealFiles)
{
    // Writing "x" over "hello" separates the flags: 0 keeps the other four bytes and gives
    // "xello", 2 has emptied the file first and gives "x", and the read-only values leave "hello".
    struct Row
    {
        const char* name;
        KV_DWORD flags;
        bool opensExisting, writable;
        KV_FILESIZE sizeAfterOpen;
        bool createsMissing;
        const char* contentAfterWrite; // "x" written at the start
    } rows[] = {
        {"0", 0, true, true, 5, true, "xello"},
        {"1", 1, true, false, 5, false, "hello"},
        {"2", 2, true, true, 0, true, "x"},
        {"3", 3, true, false, 5, false, "hello"},
    };
    // umask() can be read only by setting it, so the old mask is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CKV_TestDir dir;
        ASSERT_TRUE(dir.Write("f", "hello"));
        {
            // The inner scope releases the file before its contents are read back below.
            PlatformFile f;
            ASSERT_EQ(f->Open(CKV_ByteStringC(dir.File("f").c_str()), r.flags), r.opensExisting);
            EXPECT_EQ(f->GetSize(), r.sizeAfterOpen);
            EXPECT_EQ(f->Write("x", 1) == 1, r.writable);
        }
        EXPECT_EQ(dir.Read("f"), r.contentAfterWrite);
        PlatformFile missing;
        EXPECT_EQ(missing->Open(CKV_ByteStringC(dir.File("new").c_str()), r.flags), r.createsMissing);
        EXPECT_EQ(dir.Exists("new"), r.createsMissing);
        if (r.createsMissing) {
            struct stat st;
            ASSERT_EQ(stat(dir.File("new").c_str(), &st), 0);
            // With a mask of 077, for example, 0644 becomes 0600.
            EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << "mode 0644 under the umask";
        }
    }
}

TEST(PosixFileAccess, OpenTwiceKeepsTheFirstFile)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("a", "aaaa"));
    ASSERT_TRUE(dir.Write("b", "bb"));
    PlatformFile f;
    ASSERT_TRUE(f->Open(CKV_ByteStringC(dir.File("a").c_str()), 1));
    // The second Open must fail without disturbing the first: the size stays 4, where "b" would
    // give 2. After Close the same object can be opened again.
    EXPECT_FALSE(f->Open(CKV_ByteStringC(dir.File("b").c_str()), 1));
    EXPECT_EQ(f->GetSize(), 4);
    f->Close();
    EXPECT_TRUE(f->Open(CKV_ByteStringC(dir.File("b").c_str()), 1));
    EXPECT_EQ(f->GetSize(), 2);
}

TEST(PosixFileAccess, PathsThatNameNoFile)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("ab", "x"));
    PlatformFile f;
    EXPECT_FALSE(f->Open(CKV_ByteStringC(), 1));
    // A view is not terminated: only its bytes count.
    std::string longer = dir.File("abc");
    // The view covers "ab" out of "abc". Only "ab" exists, so reading on to the terminator would
    // make the open fail.
    EXPECT_TRUE(f->Open(CKV_ByteStringC(longer.c_str(), (KV_STRSIZE)longer.size() - 1), 1));
    f->Close();
    // A C path ends at the first NUL, so passing these bytes straight to open() would find the
    // existing "ab". The path has to be refused instead.
    std::string withNul = dir.File("ab") + std::string(1, '\0') + "zz";
    EXPECT_FALSE(f->Open(CKV_ByteStringC(withNul.data(), (KV_STRSIZE)withNul.size()), 1));
}

TEST(PosixFileAccess, WidePathsAreUtf8)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("\xC3\xA9t\xC3\xA9", "summer"));
    std::wstring wide;
    // Widening byte by byte equals decoding UTF-8 only for ASCII, so the test directory's path has
    // to be ASCII. The unsigned cast keeps a high byte from turning negative.
    for (char c : dir.Path())
        wide += (wchar_t)(unsigned char)c;
    wide += L"/\u00E9t\u00E9";
    PlatformFile f;
    ASSERT_TRUE(f->Open(CKV_WideStringC(wide.c_str()), 1));
    EXPECT_EQ(f->GetSize(), 6);
}

TEST(PosixFileAccess, ClosedObjectAnswersNeutrally)
{
    PlatformFile f;
    char buf[4];
    EXPECT_EQ(f->GetSize(), 0);
    EXPECT_EQ(f->GetPosition(), -1);
    EXPECT_EQ(f->SetPosition(0), -1);
    EXPECT_EQ(f->Read(buf, 4), 0);
    EXPECT_EQ(f->Write(buf, 4), 0);
    EXPECT_EQ(f->ReadPos(buf, 4, 0), 0);
    EXPECT_EQ(f->WritePos(buf, 4, 0), 0);
    EXPECT_FALSE(f->Flush());
    EXPECT_FALSE(f->Truncate(0));
    f->Close();
}

TEST(PosixFileAccess, PositionsReadsAndWrites)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("f", "0123456789"));
    PlatformFile f;
    ASSERT_TRUE(f->Open(CKV_ByteStringC(dir.File("f").c_str()), 0));
    char buf[16] = {};
    EXPECT_EQ(f->GetPosition(), 0);
    // Offset 4 gives "456" and leaves the position at 7, so the plain Read that follows asks for
    // 16 bytes and gets the last three.
    EXPECT_EQ(f->ReadPos(buf, 3, 4), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(f->GetPosition(), 7) << "the position follows the bytes read";
    EXPECT_EQ(f->Read(buf, 16), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    // At or past the end: nothing read, the position stays.
    EXPECT_EQ(f->SetPosition(2), 2);
    EXPECT_EQ(f->ReadPos(buf, 4, 10), 0);
    EXPECT_EQ(f->ReadPos(buf, 4, 50), 0);
    EXPECT_EQ(f->ReadPos(buf, 4, -1), 0);
    EXPECT_EQ(f->GetPosition(), 2);
    EXPECT_EQ(f->ReadPos(buf, 4, 8), 2);

    EXPECT_EQ(f->WritePos("AB", 2, 1), 2);
    EXPECT_EQ(f->GetPosition(), 3);
    EXPECT_EQ(f->WritePos("Z", 1, -5), 0);
    // Writing at 12 in a 10-byte file leaves a gap: bytes 10 and 11 read as zero and the size
    // becomes 13. The expected string needs its explicit length because of those NULs.
    EXPECT_EQ(f->WritePos("!", 1, 12), 1);
    EXPECT_EQ(f->GetSize(), 13);
    EXPECT_TRUE(f->Flush());
    EXPECT_EQ(dir.Read("f"), std::string("0AB3456789\0\0!", 13));
    // A plain write after a positioned read goes where that read ended.
    EXPECT_EQ(f->ReadPos(buf, 2, 4), 2);
    // The read of two bytes at 4 ended at 6, so "Q" replaces the "6" and the position moves to 7.
    EXPECT_EQ(f->Write("Q", 1), 1);
    EXPECT_EQ(f->GetPosition(), 7);
    EXPECT_EQ(dir.Read("f"), std::string("0AB345Q789\0\0!", 13));
    EXPECT_TRUE(f->Truncate(4));
    EXPECT_EQ(f->GetSize(), 4);
    // Growing a file pads it with zeros; the bytes cut off by the earlier Truncate do not come
    // back.
    EXPECT_TRUE(f->Truncate(6));
    EXPECT_EQ(dir.Read("f"), std::string("0AB3\0\0", 6));
    EXPECT_FALSE(f->Truncate(-1));
}

TEST(PosixFileAccess, DescriptorsAreNotInheritedByPrograms)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("f", "x"));
    for (KV_DWORD flags : {0u, 1u, 2u}) {
        SCOPED_TRACE(flags);
        CKVCRT_FileAccess_Posix f;
        ASSERT_TRUE(f.Open(CKV_ByteStringC(dir.File("f").c_str()), flags));
        int fd = f.GetDescriptor();
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        // A started program does not see the descriptor.
        std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Close-on-exec acts at exec, not at fork, so the child has to start a program for the
            // check to mean anything.
            execl("/bin/sh", "sh", "-c", probe.c_str(), (char*)nullptr);
            // Reached only if execl fails. _exit skips the exit handlers copied from the parent,
            // and 127 cannot pass for the expected 1, which is how test reports "not there".
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << "the shell found descriptor " << fd;
    }
}

TEST(PosixFileAccess, CreateAndReleaseGoThroughTheAllocator)
{
    CKV_ScopedCountingMgr mem;
    IKVCRT_FileAccess* f = KVCRT_FileAccess_Create(nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(mem.sys().LiveBlocks(), 1);
    // The exact size shows that the object is one block with nothing added to it.
    EXPECT_EQ(mem.sys().LiveBytes(), (int64_t)sizeof(CKVCRT_FileAccess_Posix));
    f->Release(nullptr);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    // With the next allocation failing, the factory must return null and not construct an object.
    mem.sys().FailNth(1);
    EXPECT_EQ(KVCRT_FileAccess_Create(nullptr), nullptr);
}

} // namespace
