#include "lzmadecoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
constexpr size_t kHugePage = size_t(2) << 20; // the usual transparent huge page (4 KiB base pages)

// The dictionary is read at random distances up to its size, so on small pages the decoding
// waits on address translation; a block of a huge page or more is aligned to one and asked to
// be backed by huge pages (only advice: the kernel may decline, and nothing else changes).
void* allocateBlock(size_t total)
{
    if (total < kHugePage)
        return std::malloc(total);
    void* block = nullptr;
    if (::posix_memalign(&block, kHugePage, total) != 0)
        return nullptr;
    ::madvise(block, total & ~(kHugePage - 1), MADV_HUGEPAGE); // the whole huge pages inside it
    return block;
}

void* countedAlloc(void* opaque, size_t members, size_t size)
{
    auto* stream = static_cast<Counters*>(opaque);
    if (size != 0 && members > (SIZE_MAX - kSizeHeader) / size)
        return nullptr;
    const size_t bytes = members * size;
    auto* block = static_cast<unsigned char*>(allocateBlock(bytes + kSizeHeader));
    if (!block)
        return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    stream->allocated += bytes;
    stream->peak = std::max(stream->peak, stream->allocated);
    return block + kSizeHeader;
}

void countedFree(void* opaque, void* ptr)
{
    if (!ptr)
        return;
    auto* stream = static_cast<Counters*>(opaque);
    unsigned char* block = static_cast<unsigned char*>(ptr) - kSizeHeader;
    size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    stream->allocated -= bytes;
    std::free(block);
}

} // namespace

struct CLzmaDecoder::Stream
{
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_allocator allocator{};
    Counters counters;
};

CLzmaDecoder::CLzmaDecoder() = default;

CLzmaDecoder::~CLzmaDecoder()
{
    release();
}

void CLzmaDecoder::release()
{
    if (!m_stream)
        return;
    lzma_end(&m_stream->s);
    delete m_stream;
    m_stream = nullptr;
}

bool CLzmaDecoder::init(uint8_t properties, uint32_t window)
{
    release();
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT))
        return false;
    // The properties byte packs lc, lp and pb as ((pb * 5) + lp) * 9 + lc.
    options.lc = properties % 9;
    options.lp = (properties / 9) % 5;
    options.pb = properties / 45;
    options.dict_size = window < kMinWindow ? kMinWindow : window;
    if (options.pb > LZMA_PB_MAX || options.lc + options.lp > LZMA_LCLP_MAX)
        return false;

    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    m_stream = new (std::nothrow) Stream;
    if (!m_stream)
        return false;
    m_stream->allocator = {countedAlloc, countedFree, &m_stream->counters};
    m_stream->s.allocator = &m_stream->allocator;
    if (lzma_raw_decoder(&m_stream->s, filters) != LZMA_OK) {
        // lzma_end is harmless on a stream whose set-up failed.
        release();
        return false;
    }
    return true;
}

CLzmaDecoder::Status CLzmaDecoder::decode(const uint8_t* in, size_t inLen, size_t* consumed, uint8_t* out,
                                          size_t outCap, size_t* produced, bool inputEnd)
{
    *consumed = 0;
    *produced = 0;
    if (!m_stream)
        return Failed;
    m_stream->s.next_in = in;
    m_stream->s.avail_in = inLen;
    m_stream->s.next_out = out;
    m_stream->s.avail_out = outCap;
    const lzma_ret ret = lzma_code(&m_stream->s, inputEnd ? LZMA_FINISH : LZMA_RUN);
    *consumed = inLen - m_stream->s.avail_in;
    *produced = outCap - m_stream->s.avail_out;
    switch (ret) {
    case LZMA_OK:
        return (*consumed || *produced) ? Progress : Stalled;
    case LZMA_STREAM_END:
        return StreamEnd;
    case LZMA_BUF_ERROR:
        return (*consumed || *produced) ? Progress : Stalled;
    case LZMA_DATA_ERROR:
        return DataError;
    default:
        return Failed;
    }
}

size_t CLzmaDecoder::allocatedBytes() const
{
    return m_stream ? m_stream->counters.allocated : 0;
}

size_t CLzmaDecoder::peakAllocatedBytes() const
{
    return m_stream ? m_stream->counters.peak : 0;
}
