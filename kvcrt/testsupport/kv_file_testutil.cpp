/*
 * Supplies the checks and fixtures for file tests: a temporary directory, a predictable byte
 * pattern, three stream checks and an allocator that records its blocks. The directory's helpers
 * go through the C library, so a test can prepare or inspect a file without the streams it is
 * testing. The range and whole-block checks expect a stream already holding the 100-byte pattern,
 * and return an empty string on success or a description of the first mismatch. The allocator's
 * callbacks find their shared state through the table's address and change it under one mutex.
 */
#include "kv_file_testutil.h"

#include "kv_basic_memmgr.h"
#include "kv_basic_stream.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    // A nonzero result stops the nftw walk, so one entry that cannot be removed leaves the rest in
    // place.
    return remove(path);
}

} // namespace

CKV_TestDir::CKV_TestDir()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvfile-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy. If it
    // fails, the path stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        m_Path = buf.data();
}

CKV_TestDir::~CKV_TestDir()
{
    // FTW_DEPTH visits a directory after its contents, since remove only deletes an empty one.
    // FTW_PHYS keeps the walk from following symbolic links, so a link goes but its target stays.
    // At most 16 directories are held open.
    if (!m_Path.empty())
        nftw(m_Path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool CKV_TestDir::Write(const std::string& name, const std::string& bytes) const
{
    FILE* f = fopen(File(name).c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs first so that the file is closed even after a short write; it also reports
    // errors that appear only when buffered bytes are flushed.
    return fclose(f) == 0 && ok;
}

// A file that cannot be opened reads as empty, just like an empty one; Exists tells them apart.
std::string CKV_TestDir::Read(const std::string& name) const
{
    std::string out;
    FILE* f = fopen(File(name).c_str(), "rb");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

bool CKV_TestDir::Exists(const std::string& name) const
{
    struct stat st;
    // lstat looks at the link itself, so a dangling symbolic link still exists.
    return lstat(File(name).c_str(), &st) == 0;
}

std::string KV_TestPattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    // With seed 0, byte 250 is 250, byte 251 is 0 and byte 256 is 5.
    for (size_t i = 0; i < size; i++)
        s[i] = (char)((i + seed) % 251);
    return s;
}

// The stream must start empty, because its final size is compared with the appended bytes alone.
// The header stores the thread in one byte and the piece in two, so use at most 256 threads and
// 65536 pieces.
bool KV_TestConcurrentAppends(IKV_FileStream* pStream, int threads, int pieces)
{
    const size_t kRecord = 64;
    std::vector<std::thread> workers;
    std::atomic<bool> allWritten{true};
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int p = 0; p < pieces; p++) {
                // Every byte of a record names its thread and piece.
                std::string record(kRecord, (char)(t * 31 + p));
                // Thread 2, piece 300 gives the header 2, 44, 1 and the filler 106 (362 mod 256);
                // reading back, 44 | 1 << 8 is 300 again.
                record[0] = (char)t;
                record[1] = (char)(p & 0xFF);
                record[2] = (char)(p >> 8);
                if (!pStream->WriteBlock(record.data(), record.size()))
                    allWritten = false;
            }
        });
    for (auto& w : workers)
        w.join();
    size_t total = (size_t)threads * (size_t)pieces * kRecord;
    if (!allWritten || pStream->GetSize() != (KV_FILESIZE)total)
        return false;
    std::string all(total, '\0');
    if (!pStream->ReadBlock(&all[0], 0, total))
        return false;
    std::set<std::pair<int, int>> seen;
    // Whole appends leave records on 64-byte boundaries whatever order the threads ran in. A torn
    // or interleaved record shows up as filler that disagrees with its header.
    for (size_t at = 0; at < total; at += kRecord) {
        int t = (unsigned char)all[at];
        int p = (unsigned char)all[at + 1] | (unsigned char)all[at + 2] << 8;
        for (size_t i = 3; i < kRecord; i++)
            if (all[at + i] != (char)(t * 31 + p))
                return false;
        if (!seen.insert({t, p}).second)
            return false;
    }
    return seen.size() == (size_t)threads * (size_t)pieces;
}

std::string KV_TestWritesThroughARange(IKV_FileStream* pStream)
{
    if (!pStream->SetRange(10, 5))
        return "SetRange (10, 5) refused";
    // The steps run in order on one stream. Offsets count from the window's start, so offset 3 is
    // stream byte 13, and three bytes there would reach byte 15, just outside 10 to 14.
    struct Step
    {
        const char* name;
        KV_FILESIZE offset; // -1: append
        const char* data;
        bool written;
    } steps[] = {
        {"an append", -1, "abc", false},
        {"a second append", -1, "def", false},
        {"three bytes at 0", 0, "ABC", true},
        {"three bytes at 3, one past the window", 3, "xyz", false},
        {"two bytes at 3, up to its end", 3, "DE", true},
        {"one byte at the window's end", 5, "z", false},
    };
    std::string expected = KV_TestPattern(100);
    for (const Step& st : steps) {
        size_t size = strlen(st.data);
        bool written = st.offset < 0 ? pStream->WriteBlock(st.data, size)
                                     : pStream->WriteBlock(st.data, st.offset, size);
        if (written != st.written)
            return std::string(st.name) + (written ? " was written" : " was refused");
        // Only accepted writes enter the expected text, which ends with ABCDE at bytes 10 to 14.
        if (written)
            expected.replace(10 + (size_t)st.offset, size, st.data);
    }
    if (pStream->GetSize() != 5)
        return "the window's size changed";
    // The range is lifted so that the bytes around the window can be compared too.
    pStream->ClearRange();
    std::string all(100, '\0');
    if (pStream->GetSize() != 100 || !pStream->ReadBlock(&all[0], 0, all.size()))
        return "the stream no longer holds 100 bytes";
    // The excerpt covers bytes 8 to 19: the window, two bytes before it and five after.
    return all == expected ? std::string() : "bytes changed: " + all.substr(8, 12);
}

std::string KV_TestWholeBlockReads(IKV_FileRead* pStream)
{
    struct Row
    {
        const char* name;
        KV_FILESIZE offset;
        size_t size;
        bool read;
    } rows[] = {
        {"the last 5 bytes", 95, 5, true},
        {"10 bytes from 95, past the end", 95, 10, false},
        {"1 byte at the end", 100, 1, false},
        {"the whole stream", 0, 100, true},
        {"one byte more than the stream", 0, 101, false},
        {"no bytes", 10, 0, false},
        {"a negative offset", -1, 2, false},
    };
    const std::string bytes = KV_TestPattern(100);
    for (const Row& r : rows) {
        // The spare byte keeps the buffer non-empty for the row that asks for no bytes.
        std::string got(r.size + 1, '\0');
        if (pStream->ReadBlock(&got[0], r.offset, r.size) != r.read)
            return std::string(r.name) + (r.read ? ": refused" : ": reported as read");
        if (r.read && got.compare(0, r.size, bytes, (size_t)r.offset, r.size) != 0)
            return std::string(r.name) + ": wrong bytes";
        if (r.read && pStream->GetPosition() != r.offset + (KV_FILESIZE)r.size)
            return std::string(r.name) + ": position not after the block";
    }
    return std::string();
}

// CKV_TrackingAllocator

struct CKV_TrackingAllocator::Impl
{
    // From casts the table's address straight back to Impl, which holds only while the table sits
    // at offset 0.
    IKV_Allocator table; // first: the callbacks get the table's address
    std::mutex mutex;
    std::set<void*> live;
    int allocations = 0;
    int foreignFrees = 0;

    static Impl* From(IKV_Allocator* p) { return reinterpret_cast<Impl*>(p); }
    static void* Alloc(IKV_Allocator* p, size_t size)
    {
        // malloc(0) may return null, so an empty request takes one byte and gets a block of its
        // own to track.
        void* block = malloc(size ? size : 1);
        std::lock_guard<std::mutex> lock(From(p)->mutex);
        From(p)->live.insert(block);
        From(p)->allocations++;
        return block;
    }
    static void* AllocDebug(IKV_Allocator* p, size_t size, const char*, int) { return Alloc(p, size); }
    static void* Realloc(IKV_Allocator* p, void* pointer, size_t size)
    {
        // This must come before the lock: Alloc takes the same non-recursive mutex. Only this path
        // raises the allocation count; resizing a live block does not.
        if (!pointer)
            return Alloc(p, size);
        std::lock_guard<std::mutex> lock(From(p)->mutex);
        if (!From(p)->live.erase(pointer)) {
            From(p)->foreignFrees++;
            return nullptr;
        }
        void* block = realloc(pointer, size ? size : 1);
        // A failed realloc leaves the old block valid, so its pointer goes back into the live set.
        From(p)->live.insert(block ? block : pointer);
        return block;
    }
    static void* ReallocDebug(IKV_Allocator* p, void* pointer, size_t size, const char*, int)
    {
        return Realloc(p, pointer, size);
    }
    static void Free(IKV_Allocator* p, void* pointer)
    {
        if (!pointer)
            return;
        std::lock_guard<std::mutex> lock(From(p)->mutex);
        // The entry is erased before the block is freed, so an address malloc hands out again is
        // not mistaken for the old block. A second free finds no entry and counts as foreign.
        if (!From(p)->live.erase(pointer)) {
            From(p)->foreignFrees++;
            return;
        }
        free(pointer);
    }
};

CKV_TrackingAllocator::CKV_TrackingAllocator() : m_pImpl(new Impl)
{
    m_pImpl->table = {&Impl::AllocDebug, &Impl::Alloc, &Impl::ReallocDebug, &Impl::Realloc, &Impl::Free};
}

CKV_TrackingAllocator::~CKV_TrackingAllocator()
{
    // Leftover blocks are released here, so a test must read Live() beforehand to notice a leak.
    // The table dies with this object, so nothing may still use it.
    for (void* block : m_pImpl->live)
        free(block);
    delete m_pImpl;
}

IKV_Allocator* CKV_TrackingAllocator::Allocator()
{
    return &m_pImpl->table;
}

int CKV_TrackingAllocator::Live() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    return (int)m_pImpl->live.size();
}

int CKV_TrackingAllocator::Allocations() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->allocations;
}

int CKV_TrackingAllocator::ForeignFrees() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->foreignFrees;
}
