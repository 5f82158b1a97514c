#pragma once
// The one place the updater talks to liblzma: a raw LZMA1 decoder set up from an
// LZMA-alone properties byte, freed on every path.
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
    // False when liblzma cannot decode such a stream (lc + lp > 4, pb > 4) or has no memory.
    bool init(uint8_t properties, uint32_t window);

    // Decodes from in[0, inLen) into out[0, outCap); *consumed and *produced say how much was
    // used. inputEnd tells the decoder that no input follows what is given.
    Status decode(const uint8_t* in, size_t inLen, size_t* consumed, uint8_t* out, size_t outCap,
                  size_t* produced, bool inputEnd);

    // Smallest dictionary liblzma accepts.
    static constexpr uint32_t kMinWindow = 4096;

    // What liblzma holds for this decoder now, and the most it has held since init: every
    // allocation it makes goes through the decoder's own allocator.
    size_t allocatedBytes() const;
    size_t peakAllocatedBytes() const;

private:
    void release();
    struct Stream; // liblzma's stream and allocator, kept out of this header
    Stream* m_stream = nullptr;
};
