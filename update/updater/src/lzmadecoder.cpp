#include "lzmadecoder.h"

#include <lzma.h>

#include <new>

struct CLzmaDecoder::Stream
{
    lzma_stream s = LZMA_STREAM_INIT;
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
