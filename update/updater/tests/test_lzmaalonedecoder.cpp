// The wrapper around liblzma's LZMA-alone decoder: any feeding gives the same bytes, each way
// a stream can end or break maps onto its status, and what liblzma allocates follows the
// history given and never passes the 64 MiB bound.
#include "lzmaalonedecoder.h"
#include "packageencoder.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using Status = CLzmaAloneDecoder::Status;

// The fixed seed makes each run of a build see the same text. A token is at most three digits and
// a separator, so the result overshoots slightly: 50000 to 50003 bytes. Numbers below 500 recur
// often enough to give the encoder matches.
QByteArray sample()
{
    std::mt19937 rng(11);
    QByteArray data;
    while (data.size() < 50000)
        data += QByteArray::number(int(rng() % 500)) + (rng() % 3 ? " " : "\n");
    return data;
}

// A declared size other than the data's makes the header disagree with the payload, which is still
// encoded whole: 40000 against about 50000 bytes is one such case.
QByteArray encoded(const QByteArray& data, bool endMarker, qint64 declared = -1)
{
    KVPackage::EncodeOptions options;
    options.endMarker = endMarker;
    options.declaredSize = declared;
    return KVPackage::encodeStream(data, options);
}

struct Decoded
{
    // A header that does not parse leaves both fields at these defaults, so it looks the same as a
    // refusal by start().
    Status start = Status::Unsupported;
    Status end = Status::Unsupported;
    QByteArray bytes;
};

// Decodes an LZMA-alone stream (header included) with the given history, feeding at most
// inStep input bytes (the last kTailBytes together) and offering at most outStep bytes of
// room per call.
Decoded decodeAll(const QByteArray& stream, uint32_t window, size_t inStep, size_t outStep)
{
    Decoded d;
    KVPackage::StreamHeader header;
    if (!KVPackage::parseStreamHeader(stream.constData(), stream.size(), &header))
        return d;
    CLzmaAloneDecoder decoder;
    d.start = decoder.start(header.properties, header.unpackedSize, window);
    if (d.start != Status::Progress)
        return d;
    const auto* raw = reinterpret_cast<const uint8_t*>(stream.constData()) + KVPackage::kStreamHeaderSize;
    const size_t size = size_t(stream.size()) - KVPackage::kStreamHeaderSize;
    size_t pos = 0;
    std::vector<uint8_t> buf(outStep);
    // Only a status other than Progress leaves this loop. It relies on the decoder reporting
    // Stalled once the last input is in and nothing more can come out; otherwise the test would
    // hang.
    for (;;) {
        size_t give = std::min(inStep, size - pos);
        // A remainder shorter than kTailBytes is joined to this step, so a call whose last flag is
        // false has at least that many bytes still to follow. The subtraction cannot wrap, since
        // give is at most size - pos. Once the end has been offered, each later call offers up to
        // it again.
        if (size - pos - give < CLzmaAloneDecoder::kTailBytes)
            give = size - pos;
        size_t used = 0, made = 0;
        d.end = decoder.decode(raw + pos, give, &used, buf.data(), buf.size(), &made, pos + give == size);
        // Advancing by used, not give, offers again whatever the decoder left unread when its
        // output room filled up.
        pos += used;
        // Appended before the status is looked at, so the bytes made by the very call that ends or
        // fails are kept; the prefix check in EndsAndFaults depends on them.
        d.bytes.append(reinterpret_cast<const char*>(buf.data()), int(made));
        if (d.end != Status::Progress)
            return d;
    }
}

TEST(LzmaAloneDecoder, EveryFeedingGivesTheSameBytes)
{
    const QByteArray data = sample();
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
    for (bool endMarker : {false, true}) {
        const QByteArray stream = encoded(data, endMarker);
        ASSERT_FALSE(stream.isEmpty());
        for (const Case& c : cases) {
            // A history of 1 MiB exceeds the whole sample, so no distance can fall outside it and
            // only the feeding varies.
            const Decoded d = decodeAll(stream, 1 << 20, c.inStep, c.outStep);
            EXPECT_EQ(d.end, Status::StreamEnd) << c.name << (endMarker ? ", end marker" : "");
            EXPECT_EQ(d.bytes, data) << c.name << (endMarker ? ", end marker" : "");
        }
    }
}

TEST(LzmaAloneDecoder, EndsAndFaults)
{
    const QByteArray data = sample();
    QByteArray farDistance = encoded(data, true);
    // These are bytes 1 to 3 of the raw data behind the 13-byte header, part of what initialises
    // the range coder. All ones there turn the first decision into a match while there is no
    // output yet to copy from.
    for (int i = 14; i < 17; ++i)
        farDistance[i] = char(0xFF);
    QByteArray lc8 = encoded(data, false);
    // The properties byte is (pb * 5 + lp) * 9 + lc, so 8 means lc 8 with lp and pb 0; liblzma
    // wants lc + lp to be at most 4.
    lc8[0] = char(8);
    QByteArray pb5 = encoded(data, false);
    // 225 is 5 * 45, hence pb 5, one above the largest the format allows.
    pb5[0] = char(225);
    struct Case
    {
        const char* name;
        QByteArray stream;
        uint32_t window;
        Status start;
        Status end;
    } cases[] = {
        {"cut in half", encoded(data, false).left(encoded(data, false).size() / 2), 1 << 20, Status::Progress,
         Status::Stalled},
        {"data past the declared size", encoded(data, false, 40000), 1 << 20, Status::Progress,
         Status::DataError},
        {"end marker before the declared size", encoded(data, true, 60000), 1 << 20, Status::Progress,
         Status::DataError},
        {"end marker after the declared size", encoded(data, true, 40000), 1 << 20, Status::Progress,
         Status::DataError},
        {"size unknown without end marker", encoded(data, false, 0xFFFFFFFFll), 1 << 20, Status::Progress,
         Status::Stalled},
        {"corrupt data", farDistance, 1 << 20, Status::Progress, Status::DataError},
        {"lc 8", lc8, 1 << 20, Status::Unsupported, Status::Unsupported},
        {"pb 5", pb5, 1 << 20, Status::Unsupported, Status::Unsupported},
        {"history narrower than the distances", encoded(data, false), 4096, Status::Progress,
         Status::DataError},
        {"history beyond the bound", encoded(data, false), KVPackage::kMaxWindow + (1u << 20),
         Status::MemoryLimit, Status::MemoryLimit},
        {"history of zero is raised to the least", encoded(data.left(4000), false), 0, Status::Progress,
         Status::StreamEnd},
    };
    // The zero-history case uses only 4000 bytes because liblzma's smallest dictionary is 4096: no
    // distance can then reach past it.
    for (const Case& c : cases) {
        ASSERT_FALSE(c.stream.isEmpty()) << c.name;
        const Decoded d = decodeAll(c.stream, c.window, size_t(-1), 4096);
        EXPECT_EQ(d.start, c.start) << c.name;
        if (c.start == Status::Progress) {
            EXPECT_EQ(d.end, c.end) << c.name;
            // left() returns the whole sample when asked for more, so surplus output fails here
            // too, while empty output passes.
            EXPECT_EQ(d.bytes, data.left(d.bytes.size())) << c.name << ": what came out is the data's start";
        }
    }

    CLzmaAloneDecoder idle;
    // Starting from 1 shows that decode() writes both counts even when it refuses.
    size_t used = 1, made = 1;
    uint8_t out[4];
    EXPECT_EQ(idle.decode(nullptr, 0, &used, out, sizeof out, &made, true), Status::Unsupported)
        << "not set up";
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(made, 0u);
}

// Once the stream has ended, the decoder says so again and takes nothing more.
TEST(LzmaAloneDecoder, StaysEndedAfterTheEnd)
{
    const QByteArray data = sample().left(1000);
    const QByteArray stream = encoded(data, false) + QByteArray(16, 'x');
    CLzmaAloneDecoder decoder;
    // 0x5D is 93 = (2 * 5 + 0) * 9 + 3, that is lc 3, lp 0, pb 2.
    ASSERT_EQ(decoder.start(0x5D, uint32_t(data.size()), 1 << 20), Status::Progress);
    const auto* raw = reinterpret_cast<const uint8_t*>(stream.constData()) + KVPackage::kStreamHeaderSize;
    const size_t size = size_t(stream.size()) - KVPackage::kStreamHeaderSize;
    std::vector<uint8_t> out(4096);
    size_t used = 0, made = 0;
    ASSERT_EQ(decoder.decode(raw, size, &used, out.data(), out.size(), &made, true), Status::StreamEnd);
    EXPECT_EQ(made, size_t(data.size()));
    EXPECT_LT(used, size) << "the bytes after the end are left";
    // The pointer and length are computed from the old used before the call overwrites it through
    // &used.
    EXPECT_EQ(decoder.decode(raw + used, size - used, &used, out.data(), out.size(), &made, true),
              Status::StreamEnd);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(made, 0u);
}

// A stream reaching 72 MiB back, with the widest history a package stream gets: refused
// after everything before the far match decoded, and liblzma never holds more than the bound.
TEST(LzmaAloneDecoder, FarBackReferenceStaysWithinTheMemoryBound)
{
    const uint32_t distance = 72u << 20;
    const QByteArray stream = KVPackage::farReferenceStream(distance);
    ASSERT_LT(stream.size(), 1 << 20);
    KVPackage::StreamHeader header;
    ASSERT_TRUE(KVPackage::parseStreamHeader(stream.constData(), stream.size(), &header));
    const uint32_t window = KVPackage::firstWindow(header);
    EXPECT_EQ(window, KVPackage::kMaxWindow);
    CLzmaAloneDecoder decoder;
    ASSERT_EQ(decoder.start(header.properties, header.unpackedSize, window), Status::Progress);
    // Each call overwrites this buffer and only the counts are kept, so 72 MiB of output takes at
    // least 72 calls.
    std::vector<uint8_t> sink(1 << 20);
    const auto* in = reinterpret_cast<const uint8_t*>(stream.constData()) + KVPackage::kStreamHeaderSize;
    size_t left = size_t(stream.size()) - KVPackage::kStreamHeaderSize;
    quint64 produced = 0;
    Status status = Status::Progress;
    while (status == Status::Progress) {
        size_t used = 0, made = 0;
        status = decoder.decode(in, left, &used, sink.data(), sink.size(), &made, true);
        in += used;
        left -= used;
        produced += made;
    }
    EXPECT_EQ(status, Status::DataError);
    EXPECT_EQ(produced, quint64(distance)) << "everything up to the far match decodes";
    // The lower limit shows that the allocation count really includes the history; without it a
    // count stuck at zero would pass.
    EXPECT_GT(decoder.peakAllocatedBytes(), size_t(KVPackage::kMaxWindow) / 2);
    // The extra 1 MiB leaves room for the decoder's own state beside the history.
    EXPECT_LE(decoder.peakAllocatedBytes(), size_t(KVPackage::kMaxWindow) + (1u << 20));
    EXPECT_EQ(KVPackage::nextWindow(header, window, produced), 0u) << "no wider history is tried";
}

TEST(LzmaAloneDecoder, AllocationFollowsTheHistory)
{
    const QByteArray stream = encoded(sample(), false);
    const auto* raw = reinterpret_cast<const uint8_t*>(stream.constData()) + KVPackage::kStreamHeaderSize;
    for (uint32_t window : {1u << 20, 32u << 20}) {
        CLzmaAloneDecoder decoder;
        // The size need only be near the sample's real length, as at most 64 bytes are decoded.
        ASSERT_EQ(decoder.start(0x5D, 50000, window), Status::Progress);
        uint8_t out[64];
        size_t used = 0, made = 0;
        // liblzma sets the decoder up when the first data arrive.
        ASSERT_EQ(decoder.decode(raw, 64, &used, out, sizeof out, &made, false), Status::Progress);
        // Together the two limits pin the allocation to the window: for 32 MiB it must lie from 32
        // up to, but not including, 33 MiB.
        EXPECT_GE(decoder.allocatedBytes(), size_t(window)) << window;
        EXPECT_LT(decoder.allocatedBytes(), size_t(window) + (1u << 20)) << window;
    }
}

} // namespace
