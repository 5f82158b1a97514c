// The LZMA decoder: whole and byte-at-a-time decoding agree, each way a stream can end or
// break maps onto its status, and on valid and damaged streams alike it produces exactly what
// liblzma's decoder produces and stops where it stops.
#include "lzmacompare.h"
#include "lzmadecoder.h"
#include "packageformat.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <lzma.h>
#include <vector>

#include <random>

namespace {

struct Coding
{
    unsigned lc = 3;
    unsigned lp = 0;
    unsigned pb = 2;
    uint32_t dict = 1 << 20;
    uint8_t properties() const { return uint8_t((pb * 5 + lp) * 9 + lc); }
};

// Raw LZMA1 data, with or without the end marker.
QByteArray encode(const QByteArray& data, bool endMarker, const Coding& coding = Coding())
{
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = coding.dict;
    opt.lc = coding.lc;
    opt.lp = coding.lp;
    opt.pb = coding.pb;
    opt.ext_flags = endMarker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, filters) != LZMA_OK)
        return QByteArray();
    QByteArray out(data.size() * 2 + 1024, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(data.constData());
    s.avail_in = size_t(data.size());
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = size_t(out.size());
    const bool ok = lzma_code(&s, LZMA_FINISH) == LZMA_STREAM_END;
    out.resize(int(size_t(out.size()) - s.avail_out));
    lzma_end(&s);
    return ok ? out : QByteArray();
}

// The fixed seed gives the same data on each run. Numbers below 500 repeat often enough to produce
// matches as well as literals. The length may pass 50000 by up to three bytes, so callers use the
// real size.
QByteArray sample()
{
    std::mt19937 rng(11);
    QByteArray data;
    while (data.size() < 50000)
        data += QByteArray::number(int(rng() % 500)) + (rng() % 3 ? " " : "\n");
    return data;
}

// Feeds at most inStep input bytes and offers at most outStep bytes of room per call.
CLzmaDecoder::Status decodeAll(const QByteArray& raw, size_t inStep, size_t outStep, QByteArray* out,
                               size_t limit = size_t(-1))
{
    CLzmaDecoder d;
    // The properties byte packs the settings as (pb * 5 + lp) * 9 + lc. For pb 2, lp 0 and lc 3
    // that is 93, or 0x5D.
    if (!d.init(0x5D, 1 << 20))
        return CLzmaDecoder::Failed;
    size_t pos = 0;
    uint8_t buf[4096];
    for (;;) {
        // A step of size_t(-1) offers all the remaining input at once.
        const size_t give = std::min(inStep, size_t(raw.size()) - pos);
        // The output must start empty and never exceed the limit, because the subtraction is
        // unsigned and would wrap. Once the limit is reached the room is 0 and the function
        // reports Progress, meaning that the decoder itself saw no end.
        const size_t room = std::min({outStep, sizeof buf, limit - size_t(out->size())});
        if (room == 0)
            return CLzmaDecoder::Progress;
        size_t used = 0, made = 0;
        const CLzmaDecoder::Status st =
            d.decode(reinterpret_cast<const uint8_t*>(raw.constData()) + pos, give, &used, buf, room, &made,
                     pos + give == size_t(raw.size()));
        // Advances by what was consumed, not by what was offered, so leftover input is offered
        // again on the next turn. The last argument of decode is true once the offered slice
        // reaches the end of the input.
        pos += used;
        out->append(reinterpret_cast<const char*>(buf), int(made));
        if (st != CLzmaDecoder::Progress)
            return st;
    }
}

TEST(LzmaDecoder, EveryFeedingGivesTheSameBytes)
{
    const QByteArray data = sample();
    const QByteArray marked = encode(data, true);
    ASSERT_FALSE(marked.isEmpty());
    struct Case
    {
        const char* name;
        size_t inStep;
        size_t outStep;
    } cases[] = {{"whole", size_t(-1), 4096},
                 {"one input byte", 1, 4096},
                 {"one output byte", size_t(-1), 1},
                 {"one and one", 1, 1},
                 {"odd sizes", 7, 13}};
    for (const Case& c : cases) {
        QByteArray out;
        EXPECT_EQ(decodeAll(marked, c.inStep, c.outStep, &out), CLzmaDecoder::StreamEnd) << c.name;
        EXPECT_EQ(out, data) << c.name;
    }
}

TEST(LzmaDecoder, EndsAndFaults)
{
    const QByteArray data = sample();
    const QByteArray plain = encode(data, false);
    QByteArray out;
    // Without an end marker the data simply run out: the caller stops at the declared size.
    EXPECT_EQ(decodeAll(plain, size_t(-1), 4096, &out, size_t(data.size())), CLzmaDecoder::Progress);
    EXPECT_EQ(out, data);
    out.clear();
    // Half of the stream is missing, so the decoder runs out of input while it still wants more.
    // What it produced until then must be an exact beginning of the original data.
    EXPECT_EQ(decodeAll(plain.left(plain.size() / 2), size_t(-1), 4096, &out), CLzmaDecoder::Stalled)
        << "truncated";
    EXPECT_EQ(out, data.left(out.size()));
    EXPECT_GT(out.size(), 0);

    // A distance beyond everything produced is a data error.
    out.clear();
    // Only bytes 1 to 3 change, which belong to the range coder's starting value. Byte 0 is 0 in
    // valid LZMA data and stays so, which keeps the fault in the coded data itself.
    QByteArray bad = encode(data, true);
    bad[1] = char(0xFF);
    bad[2] = char(0xFF);
    bad[3] = char(0xFF);
    EXPECT_EQ(decodeAll(bad, size_t(-1), 4096, &out), CLzmaDecoder::DataError);

    CLzmaDecoder d;
    EXPECT_FALSE(d.init(8, 4096)) << "lc 8 is beyond liblzma";
    // By the same packing, 225 is (5 * 5 + 0) * 9 + 0, one above the largest valid value, 224,
    // where pb is 4.
    EXPECT_FALSE(d.init(225, 4096)) << "pb 5";
    // Both counters start at 1 so that the zeros checked below prove that decode resets them even
    // when it fails.
    size_t used = 1, made = 1;
    uint8_t o[4];
    EXPECT_EQ(d.decode(nullptr, 0, &used, o, sizeof o, &made, true), CLzmaDecoder::Failed) << "not set up";
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(made, 0u);
    EXPECT_TRUE(d.init(0x5D, 0)) << "a zero window is raised to the minimum";
}

// A 1 MiB-sized package stream reaching 200 MiB back: with the window the unpacker gives it
// (the declared dictionary, capped at the bound) the decoder refuses it, and what liblzma
// allocated for it never exceeds the bound.
TEST(LzmaDecoder, FarBackReferenceStaysWithinTheMemoryBound)
{
    const uint32_t distance = 200u << 20;
    const QByteArray stream = KVPackage::farReferenceStream(distance);
    ASSERT_LT(stream.size(), 1 << 20);
    KVPackage::StreamHeader sh;
    ASSERT_TRUE(KVPackage::parseStreamHeader(stream.constData(), stream.size(), &sh));
    const uint32_t window = KVPackage::firstWindow(sh);
    EXPECT_EQ(window, KVPackage::kMaxWindow);
    CLzmaDecoder decoder;
    ASSERT_TRUE(decoder.init(sh.properties, window));
    // The buffer is overwritten on every turn because only the number of bytes matters. Nearly 200
    // MiB of output can thus be counted with 1 MiB of memory.
    std::vector<uint8_t> sink(1 << 20);
    // The decoder takes raw data, so the 13 header bytes already read by parseStreamHeader are
    // skipped.
    const uint8_t* in = reinterpret_cast<const uint8_t*>(stream.constData()) + 13;
    size_t left = size_t(stream.size() - 13);
    quint64 produced = 0;
    CLzmaDecoder::Status status = CLzmaDecoder::Progress;
    while (status == CLzmaDecoder::Progress) {
        size_t used = 0, made = 0;
        status = decoder.decode(in, left, &used, sink.data(), sink.size(), &made, true);
        in += used;
        left -= used;
        produced += made;
    }
    EXPECT_EQ(status, CLzmaDecoder::DataError);
    EXPECT_EQ(produced, quint64(distance)) << "everything up to the far match decodes";
    // The lower bound guards against a counter that records nothing, which would pass the upper
    // one trivially. The upper bound leaves 1 MiB beside the window for the decoder's own state.
    EXPECT_GT(decoder.peakAllocatedBytes(), size_t(KVPackage::kMaxWindow) / 2);
    EXPECT_LE(decoder.peakAllocatedBytes(), size_t(KVPackage::kMaxWindow) + (1u << 20));
    EXPECT_EQ(KVPackage::nextWindow(sh, window, produced), 0u) << "no wider window is tried";
}

// The memory held must cover the window but exceed it by less than 1 MiB: 1 to 2 MiB for the small
// decoder and 32 to 33 MiB for the large one.
TEST(LzmaDecoder, AllocationFollowsTheWindow)
{
    CLzmaDecoder small;
    ASSERT_TRUE(small.init(0x5D, 1u << 20));
    CLzmaDecoder large;
    ASSERT_TRUE(large.init(0x5D, 32u << 20));
    EXPECT_GE(small.allocatedBytes(), size_t(1u << 20));
    EXPECT_LT(small.allocatedBytes(), size_t(2u << 20));
    EXPECT_GE(large.allocatedBytes(), size_t(32u << 20));
    EXPECT_LT(large.allocatedBytes(), size_t(33u << 20));
}

using lzmacompare::End;

struct Outcome
{
    QByteArray bytes;
    End end;
};

Outcome asBytes(const lzmacompare::Outcome& o)
{
    return {QByteArray(reinterpret_cast<const char*>(o.bytes.data()), int(o.bytes.size())), o.end};
}

const uint8_t* bytesOf(const QByteArray& raw)
{
    return reinterpret_cast<const uint8_t*>(raw.constData());
}

// liblzma's raw decoder on the whole stream, as the reference.
Outcome referenceDecode(const QByteArray& raw, const Coding& coding, uint32_t window)
{
    return asBytes(lzmacompare::reference(bytesOf(raw), size_t(raw.size()), coding.properties(), window));
}

// The decoder under test, fed inStep input bytes and outStep bytes of room at a time.
Outcome ownDecode(const QByteArray& raw, const Coding& coding, uint32_t window, size_t inStep, size_t outStep)
{
    return asBytes(
        lzmacompare::own(bytesOf(raw), size_t(raw.size()), coding.properties(), window, inStep, outStep));
}

// Payloads that exercise literals, matched literals, short and long matches, repeated
// distances and distances up to the window.
QByteArray payload(int kind, int size, uint32_t seed)
{
    std::mt19937 rng(seed);
    QByteArray data;
    data.reserve(size);
    while (data.size() < size) {
        switch (kind) {
        case 0: // words
            data += QByteArray::number(int(rng() % 700)) + (rng() % 5 ? " " : "\n");
            break;
        case 1: // noise
            data += char(rng());
            break;
        case 2: { // structured records with small changes: many repeated distances
            QByteArray rec =
                "record " + QByteArray::number(int(rng() % 40)) + ":" + QByteArray(int(rng() % 30), 'x');
            rec[int(rng() % uint32_t(rec.size()))] = char(rng());
            data += rec;
            break;
        }
        default: // copies of earlier stretches from near and far
            if (data.size() > 64 && rng() % 3) {
                const int from = int(rng() % uint32_t(data.size()));
                data += data.mid(from, int(rng() % 300) + 1);
            } else {
                data += char(rng() % 8);
            }
        }
    }
    data.resize(size);
    return data;
}

const Coding kCodings[] = {
    {3, 0, 2, 1 << 20}, {0, 2, 0, 1 << 16}, {4, 0, 4, 4096},
    {0, 4, 1, 1 << 20}, {1, 3, 3, 4096},    {0, 0, 0, 65536},
};

// Every coding, payload and end agrees with the original bytes and with liblzma, also with the
// history far smaller than the payload (the window wraps many times).
TEST(LzmaDecoder, DecodesWhatLiblzmaEncodesInEveryCoding)
{
    for (const Coding& coding : kCodings) {
        for (int kind = 0; kind < 4; ++kind) {
            const QByteArray data = payload(kind, 150000, uint32_t(kind * 31 + coding.lc));
            for (bool marker : {true, false}) {
                const QByteArray raw = encode(data, marker, coding);
                ASSERT_FALSE(raw.isEmpty());
                const Outcome own = ownDecode(raw, coding, coding.dict, raw.size(), 65536);
                const std::string what = "lc " + std::to_string(coding.lc) + " lp " +
                                         std::to_string(coding.lp) + " pb " + std::to_string(coding.pb) +
                                         " dict " + std::to_string(coding.dict) + " kind " +
                                         std::to_string(kind) + (marker ? " marker" : "");
                if (marker) {
                    EXPECT_EQ(own.end, End::Marker) << what;
                    EXPECT_TRUE(own.bytes == data) << what;
                } else {
                    EXPECT_TRUE(own.bytes.startsWith(data)) << what;
                }
                const Outcome ref = referenceDecode(raw, coding, coding.dict);
                EXPECT_TRUE(own.bytes == ref.bytes) << what;
                EXPECT_EQ(own.end, ref.end) << what;
            }
        }
    }
}

// Damaged streams: bytes flipped, overwritten or cut anywhere. Whatever the damage makes of
// the stream, the decoder produces the same bytes as liblzma and ends the same way, however
// the input and output are cut into pieces.
TEST(LzmaDecoder, DamagedStreamsEndAsLiblzmaEnds)
{
    std::mt19937 rng(5);
    int broken = 0;
    int tailBroken = 0;
    int cut = 0;
    for (int round = 0; round < 400; ++round) {
        const Coding& coding = kCodings[round % 6];
        const QByteArray data = payload(round % 4, 6000 + int(rng() % 20000), uint32_t(round));
        QByteArray raw = encode(data, round % 2 == 0, coding);
        ASSERT_FALSE(raw.isEmpty());
        const int damage = int(rng() % 4);
        if (damage == 3) { // the range coder's last bytes, read only to finish it after the end marker
            const int at = raw.size() - 1 - int(rng() % 4);
            raw[at] = char(raw[at] ^ char(1u << (rng() % 8)));
        } else if (damage == 0) {
            const int at = int(rng() % uint32_t(raw.size()));
            raw[at] = char(raw[at] ^ char(1u << (rng() % 8)));
        } else if (damage == 1) {
            for (int i = 0; i < 4; ++i)
                raw[int(rng() % uint32_t(raw.size()))] = char(rng());
        } else {
            raw.truncate(int(rng() % uint32_t(raw.size())));
            ++cut;
        }
        const uint32_t window = rng() % 2 ? coding.dict : 4096;
        const Outcome ref = referenceDecode(raw, coding, window);
        broken += ref.end == End::Broken;
        tailBroken += damage == 3 && round % 2 == 0 && ref.end == End::Broken;
        const size_t steps[][2] = {{size_t(raw.size()), 8192}, {1, 1}, {7, 300}, {23, 4096}};
        for (const auto& step : steps) {
            const Outcome own = ownDecode(raw, coding, window, step[0], step[1]);
            ASSERT_TRUE(own.bytes == ref.bytes)
                << "round " << round << " in " << step[0] << " out " << step[1] << ": " << own.bytes.size()
                << " bytes against " << ref.bytes.size();
            ASSERT_EQ(own.end, ref.end) << "round " << round << " in " << step[0] << " out " << step[1];
        }
    }
    EXPECT_GT(broken, 20) << "the damage should break a fair share of the streams";
    EXPECT_GT(tailBroken, 5) << "an end marker before unfinished range coding is an error";
    EXPECT_GT(cut, 50);
}

// A match that reaches exactly the oldest byte of the history decodes; one byte further is a
// data error, as it is for liblzma.
TEST(LzmaDecoder, HistoryEndsExactlyAtTheWindow)
{
    const uint32_t window = 1u << 16;
    for (uint32_t distance : {window - 1, window, window + 1}) {
        const QByteArray raw = KVPackage::farReferenceStream(distance).mid(KVPackage::kStreamHeaderSize);
        const Outcome own = ownDecode(raw, Coding(), window, size_t(raw.size()), 4096);
        const Outcome ref = referenceDecode(raw, Coding(), window);
        EXPECT_TRUE(own.bytes == ref.bytes) << distance;
        EXPECT_EQ(own.end, ref.end) << distance;
        if (distance <= window) {
            EXPECT_TRUE(own.bytes.startsWith("BA")) << distance;
            EXPECT_EQ(own.bytes.mid(int(distance), 2), QByteArray("BA")) << distance;
        } else {
            EXPECT_EQ(own.end, End::Broken);
            EXPECT_EQ(quint64(own.bytes.size()), quint64(distance));
        }
    }
}

} // namespace
