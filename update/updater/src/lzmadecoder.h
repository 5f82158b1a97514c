#pragma once
// The updater's LZMA1 decoder for the packages' raw stream, set up from an LZMA-alone
// properties byte. Its own rather than liblzma's because unpacking is almost all decoding:
// this one checks for the end of input once per symbol, not once per bit, and decodes the
// literals without branches (bench/unpack/bench_lzma compares the two). On every stream it
// produces what liblzma produces and stops where liblzma stops.
#include <cstddef>
#include <cstdint>

class CLzmaDecoder
{
public:
    enum Status
    {
        Progress,  // consumed or produced something; call again
        StreamEnd, // end-of-payload marker seen
        Stalled,   // needs input that the caller says does not exist
        DataError, // the data are not a valid LZMA1 stream for this window
        Failed,    // options unsupported or out of memory
    };

    CLzmaDecoder();
    ~CLzmaDecoder();
    CLzmaDecoder(const CLzmaDecoder&) = delete;
    CLzmaDecoder& operator=(const CLzmaDecoder&) = delete;

    // lc, lp and pb come from the properties byte; window is the dictionary size in bytes.
    // False for streams beyond what packages use (lc + lp > 4, pb > 4) or without memory.
    bool init(uint8_t properties, uint32_t window);

    // Decodes from in[0, inLen) into out[0, outCap); *consumed and *produced say how much was
    // used. inputEnd tells the decoder that no input follows what is given.
    Status decode(const uint8_t* in, size_t inLen, size_t* consumed, uint8_t* out, size_t outCap,
                  size_t* produced, bool inputEnd);

    // Smallest dictionary the decoder keeps, and the limits on the literal and position bits.
    static constexpr uint32_t kMinWindow = 4096;
    static constexpr unsigned kMaxLcLp = 4;
    static constexpr unsigned kMaxPb = 4;

    // What the decoder holds now (history and probability tables), and the most it has held
    // since init.
    size_t allocatedBytes() const;
    size_t peakAllocatedBytes() const;

private:
    void release();
    struct Stream; // the decoder's state, kept out of this header
    Stream* m_stream = nullptr;
};
