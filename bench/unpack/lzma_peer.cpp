// The benchmarks' peer for unpacking: what a hand-made unpacker built on liblzma does with an
// update package. It reads the 28-byte header and the file index after the stream, decodes the
// LZMA-alone stream with liblzma in 1 MiB pieces and writes it straight into the entries'
// files, one after the other. No CRC, no checks beyond what it needs to work, one thread. Its
// dictionary is advised as huge pages, as the updater's is.
//   lzma_peer PACKAGE DIR
#include <lzma.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// Requests below 2 MiB go to plain malloc. Larger ones are aligned to 2 MiB so that huge pages can
// back them from the first byte.
void* hugeAlloc(void*, size_t members, size_t size)
{
    const size_t bytes = members * size;
    if (bytes < kHugePage)
        return std::malloc(bytes);
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, bytes) != 0)
        return nullptr;
    // The length is rounded down to whole huge pages: of a 5 MiB block the first 4 MiB are advised
    // and the tail stays as it is. The result is ignored because the advice only affects speed.
    madvise(block, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
    return block;
}

// Serves both paths of hugeAlloc, since free also takes posix_memalign blocks.
void hugeFree(void*, void* ptr)
{
    std::free(ptr);
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// pread may return less than asked, so this loops until the whole length is in. End of file before
// that counts as failure.
bool readAt(int fd, void* data, size_t length, off_t offset)
{
    auto* p = static_cast<uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = pread(fd, p, length, offset);
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
        offset += n;
    }
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

struct Entry
{
    std::string name;
    uint32_t size;
};

// The index is a 16-bit little-endian count, then per entry a length byte, a byte that is skipped,
// the name and a 32-bit size.
bool readIndex(int fd, off_t at, off_t end, std::vector<Entry>* entries)
{
    std::vector<uint8_t> index(size_t(end - at));
    if (!readAt(fd, index.data(), index.size(), at) || index.size() < 2)
        return false;
    size_t pos = 2;
    for (unsigned i = 0, count = index[0] | index[1] << 8; i < count; ++i) {
        // The first test must come first, as it makes reading index[pos] valid for the second. A
        // 5-byte name takes 2 + 5 + 4 = 11 bytes, moving pos from 2 to 13.
        if (pos + 2 > index.size() || pos + 2 + index[pos] + 4 > index.size())
            return false;
        const size_t n = index[pos];
        std::string name(reinterpret_cast<const char*>(&index[pos + 2]), n);
        // The name ends at its first NUL, but pos still advances by the stored length n.
        name = name.substr(0, name.find('\0'));
        for (char& c : name)
            if (c == '\\')
                c = '/';
        entries->push_back({name, le32(&index[pos + 2 + n])});
        pos += 2 + n + 4;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: lzma_peer PACKAGE DIR\n");
        return 2;
    }
    const int in = open(argv[1], O_RDONLY);
    struct stat st;
    uint8_t header[28];
    if (in < 0 || fstat(in, &st) != 0 || !readAt(in, header, sizeof header, 0))
        return 1;
    const off_t streamLength = le32(header + 16);
    std::vector<Entry> entries;
    if (!readIndex(in, 28 + streamLength, st.st_size, &entries))
        return 1;
    const std::string root = std::string(argv[2]) + "/";
    mkdir(argv[2], 0777);

    lzma_stream s = LZMA_STREAM_INIT;
    const lzma_allocator allocator = {hugeAlloc, hugeFree, nullptr};
    s.allocator = &allocator;
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK)
        return 1;
    std::vector<uint8_t> inBuf(1 << 20), outBuf(1 << 20);
    off_t inPos = 28;
    const off_t inEnd = 28 + streamLength;
    // One decoder runs through all entries, so unread input carries over to the next file and
    // entries must be taken in index order.
    for (const Entry& e : entries) {
        if (e.size == 0 && !e.name.empty() && e.name.back() == '/') {
            mkdir((root + e.name).c_str(), 0777);
            continue;
        }
        const int out = open((root + e.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0)
            return 1;
        uint64_t left = e.size;
        while (left > 0) {
            if (s.avail_in == 0 && inPos < inEnd) {
                const size_t n = size_t(std::min<off_t>(off_t(inBuf.size()), inEnd - inPos));
                if (!readAt(in, inBuf.data(), n, inPos))
                    return 1;
                inPos += off_t(n);
                s.next_in = inBuf.data();
                s.avail_in = n;
            }
            s.next_out = outBuf.data();
            // Capping the room at what is left keeps the next entry's bytes out of this file: 2.5
            // MiB comes out as 1, 1 and 0.5 MiB.
            s.avail_out = size_t(std::min<uint64_t>(outBuf.size(), left));
            const lzma_ret ret = lzma_code(&s, LZMA_RUN);
            // lzma_code has lowered avail_out, so the room offered is computed again from left,
            // which must not change before this.
            const size_t made = size_t(std::min<uint64_t>(outBuf.size(), left)) - s.avail_out;
            if (!writeAll(out, outBuf.data(), made))
                return 1;
            left -= made;
            // A stream ending early fails here. So does input running out, as repeated calls
            // without progress return LZMA_BUF_ERROR.
            if (ret != LZMA_OK && !(ret == LZMA_STREAM_END && left == 0))
                return 1;
        }
        close(out);
    }
    lzma_end(&s);
    close(in);
    return 0;
}
