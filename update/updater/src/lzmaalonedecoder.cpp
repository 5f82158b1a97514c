#include "lzmaalonedecoder.h"

#include "packageformat.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace {

struct Counters
{
    size_t allocated = 0;
    size_t peak = 0;
};

// Each block carries its size in front, so that freeing it can be counted too.
constexpr size_t kSizeHeader = alignof(std::max_align_t);
constexpr size_t kHugePage = size_t(2) << 20; // the usual transparent huge page

// The history is read at random distances up to its size, so on small pages the decoding
// waits on address translation: a block of a huge page or more is aligned to one and advised
// as huge pages (only advice; the kernel may decline).
void* allocateBlock(size_t total)
{
    if (total < kHugePage)
        return std::malloc(total);
    void* block = nullptr;
    if (::posix_memalign(&block, kHugePage, total) != 0)
        return nullptr;
    ::madvise(block, total & ~(kHugePage - 1), MADV_HUGEPAGE);
    return block;
}

void* countedAlloc(void* opaque, size_t members, size_t size)
{
    auto* counters = static_cast<Counters*>(opaque);
    if (size != 0 && members > (SIZE_MAX - kSizeHeader) / size)
        return nullptr;
    const size_t bytes = members * size;
    auto* block = static_cast<unsigned char*>(allocateBlock(bytes + kSizeHeader));
    if (!block)
        return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    counters->allocated += bytes;
    counters->peak = std::max(counters->peak, counters->allocated);
    return block + kSizeHeader;
}

void countedFree(void* opaque, void* ptr)
{
    if (!ptr)
        return;
    auto* counters = static_cast<Counters*>(opaque);
    unsigned char* block = static_cast<unsigned char*>(ptr) - kSizeHeader;
    size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    counters->allocated -= bytes;
    std::free(block);
}

// What liblzma needs for the widest history a stream is given: its memory limit.
uint64_t memoryLimit()
{
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT);
    options.dict_size = KVPackage::kMaxWindow;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_decoder_memusage(filters);
}

void writeLE(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

CLzmaAloneDecoder::Status statusOf(lzma_ret ret)
{
    using Status = CLzmaAloneDecoder::Status;
    switch (ret) {
    case LZMA_OK: // even without progress: liblzma says LZMA_BUF_ERROR once it cannot go on
        return Status::Progress;
    case LZMA_BUF_ERROR:
        return Status::Stalled;
    case LZMA_STREAM_END:
        return Status::StreamEnd;
    case LZMA_DATA_ERROR:
        return Status::DataError;
    case LZMA_MEMLIMIT_ERROR:
        return Status::MemoryLimit;
    case LZMA_MEM_ERROR:
        return Status::NoMemory;
    default: // format or options error: properties liblzma cannot decode
        return Status::Unsupported;
    }
}

} // namespace

struct CLzmaAloneDecoder::State
{
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_allocator allocator{};
    Counters counters;
    bool ended = false;
};

CLzmaAloneDecoder::CLzmaAloneDecoder() = default;

CLzmaAloneDecoder::~CLzmaAloneDecoder()
{
    release();
}

void CLzmaAloneDecoder::release()
{
    if (!m_state)
        return;
    lzma_end(&m_state->stream); // harmless on a stream whose set-up failed
    delete m_state;
    m_state = nullptr;
}

CLzmaAloneDecoder::Status CLzmaAloneDecoder::start(uint8_t properties, uint32_t unpackedSize, uint32_t window)
{
    release();
    m_state = new (std::nothrow) State;
    if (!m_state)
        return Status::NoMemory;
    m_state->allocator = {countedAlloc, countedFree, &m_state->counters};
    m_state->stream.allocator = &m_state->allocator;
    lzma_ret ret = lzma_alone_decoder(&m_state->stream, memoryLimit());
    if (ret != LZMA_OK) {
        release();
        return statusOf(ret);
    }
    // liblzma reads the stream's header itself; it gets the package's, with the history
    // chosen here and the size as the package counts it (only the low 32 bits).
    uint8_t header[13];
    header[0] = properties;
    writeLE(header + 1, std::max(window, kMinWindow), 4);
    writeLE(header + 5, unpackedSize == KVPackage::kUnknownSize ? UINT64_MAX : unpackedSize, 8);
    uint8_t none = 0;
    m_state->stream.next_in = header;
    m_state->stream.avail_in = sizeof header;
    m_state->stream.next_out = &none; // the header alone produces nothing
    m_state->stream.avail_out = 1;
    ret = lzma_code(&m_state->stream, LZMA_RUN);
    if (ret != LZMA_OK || m_state->stream.avail_in != 0) {
        release();
        return ret == LZMA_OK ? Status::Unsupported : statusOf(ret);
    }
    return Status::Progress;
}

CLzmaAloneDecoder::Status CLzmaAloneDecoder::decode(const uint8_t* in, size_t inLen, size_t* consumed,
                                                    uint8_t* out, size_t outCap, size_t* produced,
                                                    bool inputEnd)
{
    *consumed = 0;
    *produced = 0;
    if (!m_state)
        return Status::Unsupported;
    if (m_state->ended)
        return Status::StreamEnd;
    lzma_stream& s = m_state->stream;
    s.next_in = in;
    s.avail_in = inLen;
    s.next_out = out;
    s.avail_out = outCap;
    const lzma_ret ret = lzma_code(&s, inputEnd ? LZMA_FINISH : LZMA_RUN);
    *consumed = inLen - s.avail_in;
    *produced = outCap - s.avail_out;
    m_state->ended = ret == LZMA_STREAM_END;
    return statusOf(ret);
}

size_t CLzmaAloneDecoder::allocatedBytes() const
{
    return m_state ? m_state->counters.allocated : 0;
}

size_t CLzmaAloneDecoder::peakAllocatedBytes() const
{
    return m_state ? m_state->counters.peak : 0;
}
