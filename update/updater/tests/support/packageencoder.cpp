#include "packageencoder.h"

#include <lzma.h>

#include <algorithm>
#include <vector>

namespace KVPackage {

QByteArray encodeStream(const QByteArray& data, const EncodeOptions& options)
{
    lzma_options_lzma lzma{};
    if (lzma_lzma_preset(&lzma, options.preset))
        return QByteArray();
    lzma.dict_size = options.dictionary;
    lzma.ext_flags = options.endMarker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    lzma.ext_size_low = options.endMarker ? UINT32_MAX : uint32_t(data.size());
    lzma.ext_size_high = options.endMarker ? UINT32_MAX : 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, filters) != LZMA_OK)
        return QByteArray();
    QByteArray raw(data.size() + data.size() / 2 + 4096, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(data.constData());
    s.avail_in = size_t(data.size());
    s.next_out = reinterpret_cast<uint8_t*>(raw.data());
    s.avail_out = size_t(raw.size());
    const lzma_ret ret = lzma_code(&s, LZMA_FINISH);
    raw.resize(int(size_t(raw.size()) - s.avail_out));
    const uint8_t properties = uint8_t((lzma.pb * 5 + lzma.lp) * 9 + lzma.lc);
    lzma_end(&s);
    if (ret != LZMA_STREAM_END)
        return QByteArray();
    const uint32_t dictionary =
        options.declaredDictionary < 0 ? options.dictionary : uint32_t(options.declaredDictionary);
    const quint64 size = options.declaredSize < 0 ? quint64(data.size()) : quint64(options.declaredSize);
    return composeStreamHeader(properties, dictionary, size) + raw;
}

QByteArray composePackage(const QByteArray& stream, const QByteArray& index)
{
    const QByteArray body = stream + index;
    Crc32 crc;
    crc.update(body.constData(), size_t(body.size()));
    Header header;
    header.magic = kMagic;
    header.crc = crc.value();
    header.streamLength = uint32_t(stream.size());
    return composeHeader(header) + body;
}

QByteArray buildPackage(const QVector<PackageFile>& files, const EncodeOptions& options)
{
    QByteArray data;
    QVector<QPair<QByteArray, uint32_t>> entries;
    for (const PackageFile& file : files) {
        data += file.data;
        entries.append({file.name, uint32_t(file.data.size())});
    }
    const QByteArray stream = encodeStream(data, options);
    return stream.isEmpty() ? QByteArray() : composePackage(stream, composeIndex(entries));
}

namespace {

// Just enough of an LZMA1 encoder (lc 3, lp 0, pb 2) to write literals at the start, a
// distance-1 match and rep0 matches after it, and one match of any distance.
class SymbolEncoder
{
public:
    QByteArray finish()
    {
        for (int i = 0; i < 5; ++i)
            shiftLow();
        return m_out;
    }

    void literal(uint8_t byte)
    {
        bit(m_isMatch[(m_state << 2) | posState()], 0);
        uint16_t* probs = &m_literal[size_t(0x300) * (m_previous >> 5)];
        unsigned m = 1;
        for (int i = 7; i >= 0; --i) {
            const unsigned b = (byte >> i) & 1;
            bit(probs[m], b);
            m = (m << 1) | b;
        }
        m_state = m_state < 4 ? 0 : m_state < 10 ? m_state - 3 : m_state - 6;
        m_previous = byte;
        ++m_pos;
    }

    void match(uint32_t distance, unsigned length)
    {
        bit(m_isMatch[(m_state << 2) | posState()], 1);
        bit(m_isRep[m_state], 0);
        encodeLength(m_matchLength, length);
        const uint32_t d = distance - 1;
        const unsigned slot = distanceSlot(d);
        tree(&m_slot[std::min(length - 2, 3u) * 64], 6, slot);
        if (slot >= 4) {
            const unsigned footer = (slot >> 1) - 1;
            const uint32_t base = (2 | (slot & 1)) << footer;
            const uint32_t reduced = d - base;
            if (slot < 14) {
                reverseTree(&m_special[base - slot - 1], footer, reduced);
            } else {
                direct(reduced >> 4, footer - 4);
                reverseTree(m_align, 4, reduced & 15);
            }
        }
        m_state = m_state < 7 ? 7 : 10;
        advance(length);
    }

    void rep0(unsigned length)
    {
        bit(m_isMatch[(m_state << 2) | posState()], 1);
        bit(m_isRep[m_state], 1);
        bit(m_isRepG0[m_state], 0);
        bit(m_isRep0Long[(m_state << 2) | posState()], 1);
        encodeLength(m_repLength, length);
        m_state = m_state < 7 ? 8 : 11;
        advance(length);
    }

private:
    struct Length
    {
        uint16_t choice = 1024, choice2 = 1024;
        uint16_t low[4][8], mid[4][8], high[256];
        Length()
        {
            std::fill(&low[0][0], &low[0][0] + 32, uint16_t(1024));
            std::fill(&mid[0][0], &mid[0][0] + 32, uint16_t(1024));
            std::fill(high, high + 256, uint16_t(1024));
        }
    };

    unsigned posState() const { return unsigned(m_pos & 3); }
    void advance(unsigned length)
    {
        m_pos += length;
        m_previous = 'A'; // every match here copies 'A's, or ends on one
    }

    static unsigned distanceSlot(uint32_t d)
    {
        if (d < 4)
            return d;
        unsigned top = 31;
        while (!(d >> top))
            --top;
        return 2 * top + ((d >> (top - 1)) & 1);
    }

    void encodeLength(Length& coder, unsigned length)
    {
        const unsigned l = length - 2;
        if (l < 8) {
            bit(coder.choice, 0);
            tree(coder.low[posState()], 3, l);
        } else if (l < 16) {
            bit(coder.choice, 1);
            bit(coder.choice2, 0);
            tree(coder.mid[posState()], 3, l - 8);
        } else {
            bit(coder.choice, 1);
            bit(coder.choice2, 1);
            tree(coder.high, 8, l - 16);
        }
    }

    void tree(uint16_t* probs, unsigned bits, unsigned symbol)
    {
        unsigned m = 1;
        for (int i = int(bits) - 1; i >= 0; --i) {
            const unsigned b = (symbol >> i) & 1;
            bit(probs[m], b);
            m = (m << 1) | b;
        }
    }

    void reverseTree(uint16_t* probs, unsigned bits, unsigned symbol)
    {
        unsigned m = 1;
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned b = symbol & 1;
            bit(probs[m], b);
            m = (m << 1) | b;
            symbol >>= 1;
        }
    }

    void direct(uint32_t value, unsigned bits)
    {
        while (bits--) {
            m_range >>= 1;
            if ((value >> bits) & 1)
                m_low += m_range;
            normalize();
        }
    }

    void bit(uint16_t& prob, unsigned b)
    {
        const uint32_t bound = (m_range >> 11) * prob;
        if (b == 0) {
            m_range = bound;
            prob = uint16_t(prob + ((2048 - prob) >> 5));
        } else {
            m_low += bound;
            m_range -= bound;
            prob = uint16_t(prob - (prob >> 5));
        }
        normalize();
    }

    void normalize()
    {
        while (m_range < (1u << 24)) {
            m_range <<= 8;
            shiftLow();
        }
    }

    void shiftLow()
    {
        if (uint32_t(m_low) < 0xFF000000u || (m_low >> 32) != 0) {
            uint8_t carry = uint8_t(m_low >> 32);
            uint8_t temp = m_cache;
            do {
                m_out.append(char(uint8_t(temp + carry)));
                temp = 0xFF;
            } while (--m_cacheSize != 0);
            m_cache = uint8_t(m_low >> 24);
        }
        ++m_cacheSize;
        m_low = (m_low & 0x00FFFFFFu) << 8;
    }

    QByteArray m_out;
    uint64_t m_low = 0;
    uint32_t m_range = 0xFFFFFFFFu;
    uint8_t m_cache = 0;
    uint64_t m_cacheSize = 1;
    unsigned m_state = 0;
    quint64 m_pos = 0;
    uint8_t m_previous = 0;
    std::vector<uint16_t> m_literalStore = std::vector<uint16_t>(0x300 * 8, 1024);
    uint16_t* m_literal = m_literalStore.data();
    uint16_t m_isMatch[12 * 4], m_isRep[12], m_isRepG0[12], m_isRep0Long[12 * 4];
    uint16_t m_slot[4 * 64], m_special[114], m_align[16];
    Length m_matchLength, m_repLength;

public:
    SymbolEncoder()
    {
        for (uint16_t* p : {m_isMatch, m_isRep0Long})
            std::fill(p, p + 48, uint16_t(1024));
        for (uint16_t* p : {m_isRep, m_isRepG0})
            std::fill(p, p + 12, uint16_t(1024));
        std::fill(m_slot, m_slot + 256, uint16_t(1024));
        std::fill(m_special, m_special + 114, uint16_t(1024));
        std::fill(m_align, m_align + 16, uint16_t(1024));
    }
};

} // namespace

quint64 farReferenceSize(uint32_t distance)
{
    return quint64(distance) + 2;
}

QByteArray farReferenceStream(uint32_t distance)
{
    // Positions 0 and 1 are 'B' and 'A'; a distance-1 match and rep0 matches fill 'A' up to
    // `distance` bytes; the last match copies "BA" from position 0.
    SymbolEncoder encoder;
    encoder.literal('B');
    encoder.literal('A');
    quint64 made = 2;
    bool first = true;
    while (made < distance) {
        const quint64 rest = distance - made;
        unsigned length = unsigned(std::min<quint64>(273, rest));
        // Never leave a single byte behind a match: a literal there is coded differently.
        if (rest - length == 1 && length > 2)
            --length;
        if (length < 2 && first) {
            encoder.literal('A');
            made += 1;
            continue;
        }
        if (first)
            encoder.match(1, length);
        else
            encoder.rep0(length);
        first = false;
        made += length;
    }
    encoder.match(distance, 2);
    return composeStreamHeader(0x5D, distance, farReferenceSize(distance)) + encoder.finish();
}

uint32_t referenceCrc32(const void* data, size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t r = 0;
    for (size_t i = 0; i < length; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = ((r >> 31) ^ ((p[i] >> bit) & 1)) != 0;
            r = top ? (r << 1) ^ kPolynomial : r << 1;
        }
    return r;
}

} // namespace KVPackage
