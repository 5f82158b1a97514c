#pragma once
// The updater's LZMA decoder and liblzma's side by side, for the tests, the fuzz target and
// the decoder benchmark:
// each decodes a raw LZMA1 stream and reports the bytes it made and how it ended. Header-only,
// so that the fuzz and benchmark builds (which have no test libraries) can use it too.
#include "lzmadecoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lzmacompare {

enum class End
{
    Marker,  // the end marker, with the range decoder finished
    Broken,  // a data error
    Starved, // no more output without more input
};

struct Outcome
{
    std::vector<uint8_t> bytes;
    End end = End::Starved;
    bool started = false; // false when the decoder refused the coding
};

// Sets s up as liblzma's raw LZMA1 decoder for an LZMA-alone properties byte and a window;
// false when liblzma refuses them.
inline bool startReference(lzma_stream* s, uint8_t properties, uint32_t window)
{
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, LZMA_PRESET_DEFAULT);
    opt.lc = properties % 9;
    opt.lp = (properties / 9) % 5;
    opt.pb = properties / 45;
    opt.dict_size = window;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_decoder(s, filters) == LZMA_OK;
}

// liblzma's raw decoder on the whole stream, as the reference; stops after maxOutput bytes.
inline Outcome reference(const uint8_t* raw, size_t size, uint8_t properties, uint32_t window,
                         size_t maxOutput = SIZE_MAX)
{
    lzma_stream s = LZMA_STREAM_INIT;
    Outcome o;
    if (!startReference(&s, properties, window))
        return o;
    o.started = true;
    s.next_in = raw;
    s.avail_in = size;
    uint8_t buf[4096];
    while (o.bytes.size() < maxOutput) {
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

// The updater's decoder, fed at most inStep input bytes and outStep bytes of room per call.
inline Outcome own(const uint8_t* raw, size_t size, uint8_t properties, uint32_t window, size_t inStep,
                   size_t outStep, size_t maxOutput = SIZE_MAX)
{
    CLzmaDecoder d;
    Outcome o;
    if (!d.init(properties, window))
        return o;
    o.started = true;
    std::vector<uint8_t> buf(outStep);
    size_t pos = 0;
    while (o.bytes.size() < maxOutput) {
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

} // namespace lzmacompare
