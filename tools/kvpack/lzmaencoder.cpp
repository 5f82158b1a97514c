/*
 * Drives liblzma's raw LZMA1 encoder: init() sets up the stream and the values a header needs,
 * then each step() makes one lzma_code call into m_out, which encode() passes on before the next
 * step overwrites it.
 */
#include "lzmaencoder.h"

#include <lzma.h>

#include <new>

struct CLzmaEncoder::Stream
{
    lzma_stream s = LZMA_STREAM_INIT;
};

CLzmaEncoder::CLzmaEncoder() = default;

CLzmaEncoder::~CLzmaEncoder()
{
    if (m_stream) {
        lzma_end(&m_stream->s);
        delete m_stream;
    }
}

bool CLzmaEncoder::init(uint32_t preset)
{
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, preset))
        return false;
    m_stream = new (std::nothrow) Stream;
    if (!m_stream)
        return false;
    // The extended filter can leave out the end marker, as the maker's packages have it.
    options.ext_flags = 0;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_encoder(&m_stream->s, filters) != LZMA_OK)
        return false;
    // Three settings packed in one byte: lc 3, lp 0 and pb 2 give (2 * 5 + 0) * 9 + 3 = 93, or
    // 0x5d.
    m_properties = uint8_t((options.pb * 5 + options.lp) * 9 + options.lc);
    m_dictionarySize = options.dict_size;
    return true;
}

bool CLzmaEncoder::step(const uint8_t* in, size_t inLen, bool finish, size_t* consumed, size_t* produced,
                        bool* done)
{
    m_stream->s.next_in = in;
    m_stream->s.avail_in = inLen;
    m_stream->s.next_out = m_out;
    m_stream->s.avail_out = sizeof m_out;
    // LZMA_FINISH has to be repeated until LZMA_STREAM_END; encode() loops on done.
    const lzma_ret ret = lzma_code(&m_stream->s, finish ? LZMA_FINISH : LZMA_RUN);
    *consumed = inLen - m_stream->s.avail_in;
    *produced = sizeof m_out - m_stream->s.avail_out;
    *done = ret == LZMA_STREAM_END;
    return ret == LZMA_OK || ret == LZMA_STREAM_END;
}
