#include "lzmadecoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace {

constexpr unsigned kStates = 12;
constexpr unsigned kPosStates = 16;
constexpr unsigned kFirstMatchState = 7; // states below follow a literal
constexpr uint32_t kTopValue = 1u << 24;
constexpr unsigned kProbBits = 11;
constexpr uint16_t kProbInit = 1u << (kProbBits - 1);
constexpr unsigned kMoveBits = 5;
constexpr unsigned kMinMatch = 2;
constexpr uint32_t kEndMarker = 0xFFFFFFFFu;
constexpr size_t kRcInitBytes = 5;
// No symbol, the end marker's final normalisation included, reads more input than this (each
// byte read widens the range by 8 bits, and a symbol's at most 22 probability bits and 26
// direct bits narrow it by at most 6 and 1 bits each: about 21 bytes); the fast loop runs only
// while that much lies ahead, so it never checks for the end of input.
constexpr size_t kMaxSymbolInput = 24;
constexpr size_t kLiteralCoderSize = 0x300;
// The ring holds this much more than the window, and is followed by this much padding, so that
// a match copied in whole 8-byte chunks never overwrites history a match may still reach.
constexpr uint32_t kRingSlack = 64;
constexpr size_t kCopyOverrun = 8;

struct LengthProbs
{
    uint16_t choice;
    uint16_t choice2;
    uint16_t low[kPosStates][8];
    uint16_t mid[kPosStates][8];
    uint16_t high[256];
};

struct Probs
{
    uint16_t isMatch[kStates][kPosStates];
    uint16_t isRep[kStates];
    uint16_t isRepG0[kStates];
    uint16_t isRepG1[kStates];
    uint16_t isRepG2[kStates];
    uint16_t isRep0Long[kStates][kPosStates];
    uint16_t distSlot[4][64];
    uint16_t distSpecial[115]; // reverse trees of the slots 4..13, indexed from 1
    uint16_t align[16];
    LengthProbs matchLength;
    LengthProbs repLength;
};

struct Counters
{
    size_t allocated = 0;
    size_t peak = 0;
};

// Each block carries its size in front, so that freeing it can be counted too.
constexpr size_t kSizeHeader = alignof(std::max_align_t);
constexpr size_t kHugePage = size_t(2) << 20; // the usual transparent huge page (4 KiB base pages)

// The dictionary is read at random distances up to its size, so on small pages the decoding
// waits on address translation; a block of a huge page or more is aligned to one and asked to
// be backed by huge pages (only advice: the kernel may decline, and nothing else changes).
void* allocateBlock(size_t total)
{
    if (total < kHugePage)
        return std::malloc(total);
    void* block = nullptr;
    if (::posix_memalign(&block, kHugePage, total) != 0)
        return nullptr;
    ::madvise(block, total & ~(kHugePage - 1), MADV_HUGEPAGE); // the whole huge pages inside it
    return block;
}

void* countedAlloc(Counters& counters, size_t bytes)
{
    if (bytes > SIZE_MAX - kSizeHeader)
        return nullptr;
    auto* block = static_cast<unsigned char*>(allocateBlock(bytes + kSizeHeader));
    if (!block)
        return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    counters.allocated += bytes;
    counters.peak = std::max(counters.peak, counters.allocated);
    return block + kSizeHeader;
}

void countedFree(Counters& counters, void* ptr)
{
    if (!ptr)
        return;
    unsigned char* block = static_cast<unsigned char*>(ptr) - kSizeHeader;
    size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    counters.allocated -= bytes;
    std::free(block);
}

// The range decoder, normalising before each bit: a symbol needs input only when its range
// runs low, so a stream's last symbols decode from what the caller has.
struct RangeDecoder
{
    uint32_t range;
    uint32_t code;
    const uint8_t* in;

    [[gnu::always_inline]] void normalize()
    {
        if (range < kTopValue) {
            range <<= 8;
            code = (code << 8) | *in++;
        }
    }

    [[gnu::always_inline]] unsigned bit(uint16_t& prob)
    {
        normalize();
        const uint32_t bound = (range >> kProbBits) * prob;
        if (code < bound) {
            range = bound;
            prob = uint16_t(prob + (((1u << kProbBits) - prob) >> kMoveBits));
            return 0;
        }
        range -= bound;
        code -= bound;
        prob = uint16_t(prob - (prob >> kMoveBits));
        return 1;
    }

    // Unrolled, so that each bit position has its own branches to predict.
    template <unsigned Bits> [[gnu::always_inline]] unsigned tree(uint16_t* probs)
    {
        unsigned m = 1;
#pragma GCC unroll 8
        for (unsigned i = 0; i < Bits; ++i)
            m = (m << 1) | bit(probs[m]);
        return m - (1u << Bits);
    }

    // One bit without branches: the literals' bits follow the data and would mispredict
    // about every other time. Returns all ones for a one bit, zero for a zero bit.
    [[gnu::always_inline]] uint32_t bitMask(uint16_t& prob, uint32_t p)
    {
        normalize();
        const uint32_t bound = (range >> kProbBits) * p;
        const uint32_t mask = 0u - uint32_t(code >= bound);
        range = bound ^ ((bound ^ (range - bound)) & mask);
        code -= bound & mask;
        const uint32_t zero = p + (((1u << kProbBits) - p) >> kMoveBits);
        const uint32_t one = p - (p >> kMoveBits);
        prob = uint16_t(zero ^ ((zero ^ one) & mask));
        return mask;
    }

    // A plain literal. Both children of a node are loaded before its bit is known, so the
    // next probability is a select rather than a load that waits on the bit.
    [[gnu::always_inline]] unsigned literal(uint16_t* probs)
    {
        unsigned m = 1;
        uint32_t p = probs[1];
#pragma GCC unroll 8
        for (unsigned i = 0; i < 8; ++i) {
            const uint32_t next0 = probs[2 * m];
            const uint32_t next1 = probs[2 * m + 1];
            const uint32_t mask = bitMask(probs[m], p);
            m = 2 * m + (mask & 1);
            p = next0 ^ ((next0 ^ next1) & mask);
        }
        return m - 0x100;
    }

    // A literal after a match: the byte at rep0 selects the coders as long as the decoded bits
    // agree with its bits; from the first difference on, offset 0 selects the plain ones.
    [[gnu::always_inline]] unsigned matchedLiteral(uint16_t* probs, unsigned matchByte)
    {
        unsigned symbol = 1;
        unsigned offset = 0x100;
#pragma GCC unroll 8
        for (unsigned i = 0; i < 8; ++i) {
            matchByte <<= 1;
            const unsigned matchBit = matchByte & offset;
            uint16_t& prob = probs[offset + matchBit + symbol];
            const uint32_t mask = bitMask(prob, prob);
            symbol = (symbol << 1) | (mask & 1);
            offset &= matchBit ^ ~mask; // keeps the match byte's coders while the bits agree
        }
        return symbol - 0x100;
    }

    unsigned reverseTree(uint16_t* probs, unsigned bits)
    {
        unsigned m = 1;
        unsigned symbol = 0;
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned b = bit(probs[m]);
            m = (m << 1) | b;
            symbol |= b << i;
        }
        return symbol;
    }

    uint32_t direct(unsigned bits)
    {
        uint32_t result = 0;
        for (unsigned i = 0; i < bits; ++i) {
            normalize();
            range >>= 1;
            const uint32_t below = (code - range) >> 31; // 1 when code < range: a zero bit
            code -= range & (below - 1);
            result = (result << 1) | (1 - below);
        }
        return result;
    }

    unsigned length(LengthProbs& p, unsigned posState)
    {
        if (!bit(p.choice))
            return tree<3>(p.low[posState]);
        if (!bit(p.choice2))
            return 8 + tree<3>(p.mid[posState]);
        return 16 + tree<8>(p.high);
    }

    // The distance minus one of a new match whose length minus two is len.
    uint32_t distance(Probs& probs, unsigned len)
    {
        const unsigned slot = tree<6>(probs.distSlot[std::min(len, 3u)]);
        if (slot < 4)
            return slot;
        const unsigned bits = (slot >> 1) - 1;
        const uint32_t base = (2u | (slot & 1)) << bits;
        if (slot < 14)
            return base + reverseTree(probs.distSpecial + base - slot, bits);
        return base + (direct(bits - 4) << 4) + reverseTree(probs.align, 4);
    }
};

unsigned afterLiteral(unsigned state)
{
    return state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
}

// Where the byte distance + 1 back from `at` lies in a ring of `size` bytes.
uint32_t ringSource(uint32_t at, uint32_t distance, uint32_t size)
{
    return at > distance ? at - distance - 1 : at + size - distance - 1;
}

// Copies count bytes from distance + 1 back to `to` and returns the position after them; the
// caller keeps to + count within the ring. Eight bytes at a time where no chunk reads what it
// writes: the last chunk may write up to seven bytes past the match, which lands in the ring's
// slack (older than any match may reach) or in the padding after it.
uint32_t copyMatch(uint8_t* d, uint32_t size, uint32_t to, uint32_t distance, uint32_t count)
{
    uint32_t from = ringSource(to, distance, size);
    uint8_t* out = d + to;
    if (distance >= 7 && from + count <= size) {
        const uint8_t* src = d + from;
        for (uint32_t i = 0; i < count; i += 8)
            std::memcpy(out + i, src + i, 8);
        return to + count;
    }
    if (distance == 0) {
        std::memset(out, d[from], count);
        return to + count;
    }
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = d[from];
        if (++from == size)
            from = 0;
    }
    return to + count;
}

enum Phase
{
    Running,
    Ended,     // end marker seen
    Broken,    // data error
    Truncated, // a symbol needs input beyond the declared end
};

// The decoder's state while it decodes a run of symbols, in one local object: every byte
// stored into the history could alias the stream's members, which would then be reloaded
// after each one.
struct Cursor
{
    RangeDecoder rc;
    Probs& probs;
    uint16_t* const literals;
    uint8_t* const d;
    const uint32_t size;     // of the ring
    const uint32_t reach;    // the window
    const uint32_t start;    // where this run began writing
    const uint32_t history0; // bytes of history when it began
    const uint32_t base;     // bytes produced before d[0]
    const unsigned lc;
    const uint32_t lpMask;
    const uint32_t pbMask;
    uint32_t p;
    unsigned state;
    uint32_t rep0, rep1, rep2, rep3;

    uint32_t from(uint32_t distance) const { return ringSource(p, distance, size); }
    uint32_t history() const { return std::min(history0 + (p - start), reach); }
    unsigned posState() const { return (base + p) & pbMask; }

    [[gnu::always_inline]] void literal()
    {
        const uint8_t prev = p > 0 ? d[p - 1] : (history0 ? d[size - 1] : 0);
        uint16_t* coder = literals + kLiteralCoderSize * ((((base + p) & lpMask) << lc) + (prev >> (8 - lc)));
        const unsigned symbol =
            state >= kFirstMatchState ? rc.matchedLiteral(coder, d[from(rep0)]) : rc.literal(coder);
        d[p++] = uint8_t(symbol);
        state = afterLiteral(state);
    }

    // After the isRep bit: false for a one-byte short rep (already stored), otherwise true
    // with the length minus two of a match at the chosen repeated distance, now rep0.
    [[gnu::always_inline]] bool repeated(unsigned posState, unsigned* len)
    {
        if (!rc.bit(probs.isRepG0[state])) {
            if (!rc.bit(probs.isRep0Long[state][posState])) {
                state = state < kFirstMatchState ? 9 : 11;
                d[p] = d[from(rep0)];
                ++p;
                return false;
            }
        } else {
            uint32_t distance;
            if (!rc.bit(probs.isRepG1[state])) {
                distance = rep1;
            } else {
                if (!rc.bit(probs.isRepG2[state])) {
                    distance = rep2;
                } else {
                    distance = rep3;
                    rep3 = rep2;
                }
                rep2 = rep1;
            }
            rep1 = rep0;
            rep0 = distance;
        }
        state = state < kFirstMatchState ? 8 : 11;
        *len = rc.length(probs.repLength, posState);
        return true;
    }

    // After the isRep bit: a match at a new distance. Running with its length minus two, or
    // the end (the marker, with the range decoder finished) or a distance beyond the history.
    [[gnu::always_inline]] Phase newMatch(unsigned posState, unsigned* len)
    {
        rep3 = rep2;
        rep2 = rep1;
        rep1 = rep0;
        *len = rc.length(probs.matchLength, posState);
        state = state < kFirstMatchState ? 7 : 10;
        rep0 = rc.distance(probs, *len);
        if (rep0 < history())
            return Running;
        if (rep0 != kEndMarker)
            return Broken;
        rc.normalize();
        return rc.code == 0 ? Ended : Broken;
    }
};

} // namespace

struct CLzmaDecoder::Stream
{
    Counters counters;
    Probs probs;
    uint16_t* literal = nullptr;
    uint8_t* dict = nullptr;
    uint32_t dictSize = 0; // the ring: the window and a little slack
    uint32_t window = 0;   // the most history a match may reach
    uint32_t pos = 0;      // next write position in dict
    uint32_t full = 0;     // bytes of history in dict, at most window
    uint32_t base = 0;     // bytes produced before dict[0], modulo 2^32 (low bits select coders)
    unsigned lc = 0;
    uint32_t lpMask = 0;
    uint32_t pbMask = 0;
    uint32_t range = 0xFFFFFFFFu;
    uint32_t code = 0;
    size_t initBytes = 0;
    unsigned state = 0;
    uint32_t rep[4] = {};
    uint32_t pending = 0; // bytes of the current match not yet copied
    Phase phase = Running;
    uint8_t stage[kMaxSymbolInput] = {};
    size_t staged = 0;

    ~Stream()
    {
        countedFree(counters, literal);
        countedFree(counters, dict);
    }

    bool allocate(size_t literalProbs)
    {
        literal = static_cast<uint16_t*>(countedAlloc(counters, literalProbs * sizeof(uint16_t)));
        dict = static_cast<uint8_t*>(countedAlloc(counters, size_t(dictSize) + kCopyOverrun));
        if (!literal || !dict)
            return false;
        std::fill_n(literal, literalProbs, kProbInit);
        std::fill_n(reinterpret_cast<uint16_t*>(&probs), sizeof probs / sizeof(uint16_t), kProbInit);
        return true;
    }

    // Decodes symbols into dict until pos reaches limit, the input pointer passes inLimit or
    // the stream ends or breaks.
    void run(RangeDecoder& rcState, const uint8_t* inLimit, uint32_t limit)
    {
        Cursor c{rcState, probs,  literal, dict, dictSize, window, pos,    full,   base,
                 lc,      lpMask, pbMask,  pos,  state,    rep[0], rep[1], rep[2], rep[3]};
        Phase result = Running;
        while (c.p < limit && c.rc.in <= inLimit) {
            const unsigned posState = c.posState();
            if (!c.rc.bit(probs.isMatch[c.state][posState])) {
                c.literal();
                continue;
            }
            unsigned len;
            if (c.rc.bit(probs.isRep[c.state])) {
                if (c.history() == 0) {
                    result = Broken;
                    break;
                }
                if (!c.repeated(posState, &len))
                    continue;
            } else if ((result = c.newMatch(posState, &len)) != Running) {
                break;
            }
            len += kMinMatch;
            const uint32_t now = std::min(len, limit - c.p);
            pending = len - now;
            c.p = copyMatch(dict, dictSize, c.p, c.rep0, now);
        }
        pos = c.p;
        state = c.state;
        rep[0] = c.rep0;
        rep[1] = c.rep1;
        rep[2] = c.rep2;
        rep[3] = c.rep3;
        if (result != Running)
            phase = result;
        rcState = c.rc;
    }

    RangeDecoder rangeDecoder(const uint8_t* in) const { return RangeDecoder{range, code, in}; }

    void keep(const RangeDecoder& rc)
    {
        range = rc.range;
        code = rc.code;
    }

    // One symbol from the stage, topped up from the input: used where fewer than
    // kMaxSymbolInput bytes are left. Zeros stand in beyond the declared end of input; a
    // symbol that reads them is not kept. False when it needs more input first.
    bool stepStaged(const uint8_t* in, size_t inLen, size_t* inPos, bool inputEnd)
    {
        const size_t take = std::min(inLen - *inPos, kMaxSymbolInput - staged);
        std::memcpy(stage + staged, in + *inPos, take);
        const size_t have = staged + take;
        if (have < kMaxSymbolInput && !inputEnd) {
            staged = have;
            *inPos += take;
            return false;
        }
        std::memset(stage + have, 0, kMaxSymbolInput - have);
        RangeDecoder rc = rangeDecoder(stage);
        const uint32_t before = pos;
        run(rc, stage, pos + 1); // pos + 1: exactly one symbol
        const size_t used = size_t(rc.in - stage);
        if (used > have) {
            pos = before;
            pending = 0;
            phase = Truncated;
            staged = have;
            *inPos += take;
            return false;
        }
        keep(rc);
        if (used >= staged) {
            *inPos += used - staged;
            staged = 0;
        } else {
            std::memmove(stage, stage + used, staged - used);
            staged -= used;
        }
        return true;
    }

    // Fills dict from pos towards limit by one step: the rest of a match, a run of the fast
    // loop or one staged symbol. False when nothing more can be made now.
    bool step(const uint8_t* in, size_t inLen, size_t* inPos, bool inputEnd, uint32_t limit)
    {
        if (pending) {
            const uint32_t now = std::min(pending, limit - pos);
            pos = copyMatch(dict, dictSize, pos, rep[0], now);
            pending -= now;
            return true;
        }
        if (phase != Running)
            return false;
        if (staged == 0 && inLen - *inPos >= kMaxSymbolInput) {
            RangeDecoder rc = rangeDecoder(in + *inPos);
            run(rc, in + inLen - kMaxSymbolInput, limit);
            *inPos = size_t(rc.in - in);
            keep(rc);
            return true;
        }
        return stepStaged(in, inLen, inPos, inputEnd);
    }

    // The range decoder's first five bytes; the first is always zero.
    bool readInit(const uint8_t* in, size_t inLen, size_t* inPos)
    {
        while (initBytes < kRcInitBytes && *inPos < inLen) {
            const uint8_t b = in[(*inPos)++];
            if (initBytes++ == 0 && b != 0) {
                phase = Broken;
                return false;
            }
            code = (code << 8) | b;
        }
        return initBytes == kRcInitBytes;
    }
};

CLzmaDecoder::CLzmaDecoder() = default;

CLzmaDecoder::~CLzmaDecoder()
{
    release();
}

void CLzmaDecoder::release()
{
    delete m_stream;
    m_stream = nullptr;
}

bool CLzmaDecoder::init(uint8_t properties, uint32_t window)
{
    release();
    // The properties byte packs lc, lp and pb as ((pb * 5) + lp) * 9 + lc.
    const unsigned lc = properties % 9;
    const unsigned lp = (properties / 9) % 5;
    const unsigned pb = properties / 45;
    if (pb > kMaxPb || lc + lp > kMaxLcLp)
        return false;
    m_stream = new (std::nothrow) Stream;
    if (!m_stream)
        return false;
    m_stream->lc = lc;
    m_stream->lpMask = (1u << lp) - 1;
    m_stream->pbMask = (1u << pb) - 1;
    // Whole 16-byte units, as the format's reference decoder sizes its history.
    m_stream->window = (std::max(window, kMinWindow) + 15) & ~15u;
    m_stream->dictSize = m_stream->window + kRingSlack;
    if (m_stream->window < window || m_stream->dictSize < window ||
        !m_stream->allocate(kLiteralCoderSize << (lc + lp))) {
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
    Stream& s = *m_stream;
    size_t inPos = 0;
    size_t outPos = 0;
    if (s.phase == Running && s.readInit(in, inLen, &inPos)) {
        while (outPos < outCap) {
            const uint32_t start = s.pos;
            const uint32_t limit = uint32_t(std::min<size_t>(s.dictSize, start + (outCap - outPos)));
            const bool made = s.step(in, inLen, &inPos, inputEnd, limit);
            const uint32_t count = s.pos - start;
            std::memcpy(out + outPos, s.dict + start, count);
            outPos += count;
            s.full = std::min(s.full + count, s.window);
            if (s.pos == s.dictSize) {
                s.pos = 0;
                s.base += s.dictSize;
            }
            if (!made)
                break;
        }
    }
    *consumed = inPos;
    *produced = outPos;
    switch (s.phase) {
    case Ended:
        return StreamEnd;
    case Broken:
        return DataError;
    default:
        return (inPos || outPos) ? Progress : Stalled;
    }
}

size_t CLzmaDecoder::allocatedBytes() const
{
    return m_stream ? m_stream->counters.allocated : 0;
}

size_t CLzmaDecoder::peakAllocatedBytes() const
{
    return m_stream ? m_stream->counters.peak : 0;
}
