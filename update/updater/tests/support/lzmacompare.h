#pragma once
// liblzma's own decoding of a package stream, as the reference the unpacker is compared with
// in the tests and the fuzz targets: the LZMA-alone decoder, given the stream's header as the
// package counts it (only the low 32 bits of the size; all ones there means an end marker
// ends it) and a history of the whole unpacked size (at least 4 KiB, at most the 64 MiB
// bound), so that any distance the format allows decodes. Header-only, so that the fuzz
// builds (which have no test libraries) can use it too.
#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lzmacompare {

enum class End
{
    Complete, // the stream ended where its header says
    Broken,   // a data error: corrupt, or an end that contradicts the header
    Starved,  // the input ran out first
    Refused,  // liblzma would not set up such a stream
};

struct Outcome
{
    std::vector<uint8_t> bytes;
    End end = End::Refused;
};

inline uint32_t readLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Decodes the LZMA-alone stream (13-byte header, then raw data); stops after maxOutput bytes.
inline Outcome reference(const uint8_t* stream, size_t size, size_t maxOutput = SIZE_MAX)
{
    Outcome o;
    if (size < 13)
        return o;
    const uint32_t unpacked = readLE32(stream + 5);
    const uint32_t window = std::min<uint32_t>(std::max<uint32_t>(unpacked, 4096), 64u << 20);
    uint8_t header[13];
    header[0] = stream[0];
    for (int i = 0; i < 4; ++i)
        header[1 + i] = uint8_t(window >> (8 * i));
    for (int i = 0; i < 8; ++i)
        header[5 + i] = unpacked == 0xFFFFFFFFu ? 0xFF : i < 4 ? stream[5 + i] : 0;
    std::vector<uint8_t> input(header, header + 13);
    input.insert(input.end(), stream + 13, stream + size);

    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK)
        return o;
    s.next_in = input.data();
    s.avail_in = input.size();
    uint8_t buf[4096];
    lzma_ret ret = LZMA_OK;
    while (o.bytes.size() < maxOutput) {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        ret = lzma_code(&s, LZMA_FINISH);
        o.bytes.insert(o.bytes.end(), buf, buf + (sizeof buf - s.avail_out));
        if (ret != LZMA_OK)
            break;
    }
    lzma_end(&s);
    o.end = ret == LZMA_STREAM_END                    ? End::Complete
            : ret == LZMA_DATA_ERROR                  ? End::Broken
            : ret == LZMA_OK || ret == LZMA_BUF_ERROR ? End::Starved
                                                      : End::Refused;
    return o;
}

} // namespace lzmacompare
