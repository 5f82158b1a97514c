#pragma once
// The one place the package code talks to liblzma: its LZMA-alone decoder, set up from a
// package stream's header with the history the unpacker chooses and with liblzma's memory
// limit at the history bound. liblzma's codes are mapped onto Status; what it allocated is
// freed on every path (and counted, so that tests can see the bound hold).
#include <cstddef>
#include <cstdint>

class CLzmaAloneDecoder
{
public:
    enum class Status
    {
        Progress,    // call again (liblzma may take a call without consuming or producing)
        StreamEnd,   // the stream ended where its header says (size reached, or end marker)
        Stalled,     // no progress possible: the input ended, or there was no room for output
        DataError,   // corrupt data, a distance beyond the history, or an end that contradicts the header
        MemoryLimit, // the stream would need more history than the bound
        NoMemory,
        Unsupported, // properties liblzma cannot decode (lc + lp > 4, pb > 4), or not set up
    };

    // The least history liblzma keeps. liblzma's memory limit is what it needs for the most a
    // package stream is given, KVPackage::kMaxWindow: a wider one is refused (MemoryLimit).
    static constexpr uint32_t kMinWindow = 4096;
    // liblzma 5.4 calls a stream with a known size and an end marker corrupt when its last few
    // bytes (the marker and the range coder's flush) arrive in a call of their own, so a
    // feeder hands over the stream's last kTailBytes together with what comes before them.
    static constexpr size_t kTailBytes = 64;

    CLzmaAloneDecoder();
    ~CLzmaAloneDecoder();
    CLzmaAloneDecoder(const CLzmaAloneDecoder&) = delete;
    CLzmaAloneDecoder& operator=(const CLzmaAloneDecoder&) = delete;

    // Sets the decoder up for a stream with this properties byte and unpacked size (only the
    // low 32 bits count; KVPackage::kUnknownSize means the stream ends with its end marker),
    // keeping window bytes of history (raised to kMinWindow). Progress when it is ready.
    Status start(uint8_t properties, uint32_t unpackedSize, uint32_t window);

    // Decodes from in[0, inLen) into out[0, outCap); *consumed and *produced say how much was
    // used. inputEnd says that no input follows what is given.
    Status decode(const uint8_t* in, size_t inLen, size_t* consumed, uint8_t* out, size_t outCap,
                  size_t* produced, bool inputEnd);

    // What liblzma holds for this decoder now, and the most it has held since start.
    size_t allocatedBytes() const;
    size_t peakAllocatedBytes() const;

private:
    void release();
    struct State; // liblzma's stream and the counting allocator, kept out of this header
    State* m_state = nullptr;
};
