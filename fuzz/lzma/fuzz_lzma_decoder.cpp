// The updater's LZMA decoder beside liblzma's on any bytes: both must produce the same bytes
// and end the same way (end marker, data error, or out of input), however the input and the
// output room are cut into pieces.
//   byte 0: properties (lc, lp, pb); byte 1: window (4 KiB << n); bytes 2-3: input and output
//   piece sizes; the rest: the raw stream.
#include "lzmadecoder.h"

#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

enum class End
{
    Marker,
    Broken,
    Starved,
};

struct Outcome
{
    std::vector<uint8_t> bytes;
    End end = End::Starved;
};

constexpr size_t kMaxOutput = 1 << 20; // enough for any input the fuzzer makes

Outcome reference(const uint8_t* raw, size_t size, uint8_t properties, uint32_t window)
{
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    opt.lc = properties % 9;
    opt.lp = (properties / 9) % 5;
    opt.pb = properties / 45;
    opt.dict_size = window;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    Outcome o;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK)
        std::abort();
    s.next_in = raw;
    s.avail_in = size;
    uint8_t buf[4096];
    while (o.bytes.size() < kMaxOutput) {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        const lzma_ret ret = lzma_code(&s, LZMA_FINISH);
        o.bytes.insert(o.bytes.end(), buf, buf + (sizeof buf - s.avail_out));
        if (ret == LZMA_OK && s.avail_out < sizeof buf)
            continue;
        o.end = ret == LZMA_STREAM_END ? End::Marker : ret == LZMA_DATA_ERROR ? End::Broken : End::Starved;
        break;
    }
    lzma_end(&s);
    return o;
}

Outcome own(const uint8_t* raw, size_t size, uint8_t properties, uint32_t window, size_t inStep,
            size_t outStep)
{
    CLzmaDecoder d;
    if (!d.init(properties, window))
        std::abort();
    Outcome o;
    std::vector<uint8_t> buf(outStep);
    size_t pos = 0;
    while (o.bytes.size() < kMaxOutput) {
        const size_t give = std::min(inStep, size - pos);
        size_t used = 0, made = 0;
        const CLzmaDecoder::Status st =
            d.decode(raw + pos, give, &used, buf.data(), buf.size(), &made, pos + give == size);
        pos += used;
        o.bytes.insert(o.bytes.end(), buf.begin(), buf.begin() + long(made));
        if (st == CLzmaDecoder::Progress)
            continue;
        o.end = st == CLzmaDecoder::StreamEnd   ? End::Marker
                : st == CLzmaDecoder::DataError ? End::Broken
                                                : End::Starved;
        break;
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const uint8_t properties = data[0];
    const uint32_t window = 4096u << (data[1] % 8);
    const size_t inStep = data[2] % 64 + 1;
    const size_t outStep = size_t(data[3]) * 17 + 1;
    const unsigned lc = properties % 9, lp = (properties / 9) % 5, pb = properties / 45;
    CLzmaDecoder probe;
    const bool supported = pb <= 4 && lc + lp <= 4;
    if (probe.init(properties, window) != supported)
        std::abort();
    if (!supported)
        return 0;
    const Outcome a = reference(data + 4, size - 4, properties, window);
    const Outcome b = own(data + 4, size - 4, properties, window, inStep, outStep);
    // Both stop at kMaxOutput the same way only if they agree up to there.
    const size_t n = std::min(a.bytes.size(), b.bytes.size());
    if (n && std::memcmp(a.bytes.data(), b.bytes.data(), n) != 0)
        std::abort();
    if (a.bytes.size() < kMaxOutput && (a.bytes.size() != b.bytes.size() || a.end != b.end))
        std::abort();
    return 0;
}
