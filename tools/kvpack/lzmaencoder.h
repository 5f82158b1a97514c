#pragma once
// liblzma's raw LZMA1 encoder behind one small class: the stream body of an LZMA-alone
// file, without end marker, so that the size in the header alone ends it.
#include <cstddef>
#include <cstdint>

class CLzmaEncoder
{
public:
    CLzmaEncoder();
    ~CLzmaEncoder();
    CLzmaEncoder(const CLzmaEncoder&) = delete;
    CLzmaEncoder& operator=(const CLzmaEncoder&) = delete;

    // preset 0..9 as for xz; false when liblzma refuses it.
    bool init(uint32_t preset);
    uint8_t properties() const { return m_properties; }
    uint32_t dictionarySize() const { return m_dictionarySize; }

    // Compresses in[0, inLen) (all of it is consumed; output comes through the callback in
    // pieces). finish flushes the rest of the stream. False on an encoder error.
    template <typename Sink> bool encode(const uint8_t* in, size_t inLen, bool finish, Sink&& sink);

private:
    bool step(const uint8_t* in, size_t inLen, bool finish, size_t* consumed, size_t* produced, bool* done);
    struct Stream; // liblzma's stream, kept out of this header
    Stream* m_stream = nullptr;
    uint8_t m_properties = 0;
    uint32_t m_dictionarySize = 0;
    uint8_t m_out[1 << 16];
};

template <typename Sink> bool CLzmaEncoder::encode(const uint8_t* in, size_t inLen, bool finish, Sink&& sink)
{
    for (;;) {
        size_t consumed = 0;
        size_t produced = 0;
        bool done = false;
        if (!step(in, inLen, finish, &consumed, &produced, &done))
            return false;
        in += consumed;
        inLen -= consumed;
        if (produced && !sink(m_out, produced))
            return false;
        if (done || (!finish && inLen == 0 && produced < sizeof m_out))
            return true;
    }
}
