// The package layout helpers: header fields, entry names, index reading at every boundary,
// and the decoder window rules; and the tests' encoder, read back through them and liblzma.
#include "lzmaalonedecoder.h"
#include "lzmacompare.h"
#include "packageencoder.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace {

// Hands out one byte per read, as a slow pipe might.
class TrickleDevice : public QIODevice
{
public:
    explicit TrickleDevice(const QByteArray& data) : m_data(data) { open(QIODevice::ReadOnly); }
    // A sequential device cannot seek or know its size, so the reader has to work with whatever
    // each read returns.
    bool isSequential() const override { return true; }

protected:
    // One byte per call however much is asked for, and -1 at the end. A reader that took a short
    // read for the end of the data would fail on the first field longer than one byte.
    qint64 readData(char* out, qint64 max) override
    {
        if (m_pos >= m_data.size())
            return -1;
        // A request for nothing must neither write to out nor use up a byte.
        if (max <= 0)
            return 0;
        *out = m_data[m_pos++];
        return 1;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
    int m_pos = 0;
};

// Builds an index entry by hand, independently of the package code: name length in one byte, a
// reserved byte, the name, then the size in four bytes, lowest first. entry("Setup.xml", 120)
// gives 09 7f, the nine letters, then 78 00 00 00: 15 bytes, always 6 more than the name. One
// length byte limits names to 255.
QByteArray entry(const QByteArray& name, quint32 size)
{
    QByteArray out;
    out.append(char(name.size()));
    out.append('\x7f'); // the reserved byte is not read
    out.append(name);
    for (int i = 0; i < 4; ++i)
        out.append(char((size >> (8 * i)) & 0xFF));
    return out;
}

TEST(PackageHeader, FieldsAndMagic)
{
    KVPackage::Header h;
    h.magic = KVPackage::kMagic;
    h.crc = 0xA1B2C3D4u;
    h.streamLength = 0x01020304u;
    const QByteArray bytes = KVPackage::composeHeader(h);
    ASSERT_EQ(bytes.size(), 28);
    // Compared as raw bytes, because a round trip alone would also pass if composing and parsing
    // shared the same wrong byte order.
    EXPECT_EQ(bytes.left(4), QByteArray("\x25\x06\x78\x19"));
    KVPackage::Header back;
    ASSERT_TRUE(KVPackage::parseHeader(bytes.constData(), bytes.size(), &back));
    EXPECT_EQ(back.crc, h.crc);
    EXPECT_EQ(back.streamLength, h.streamLength);

    // The value 77 is a marker: if either failed parse wrote to the output, the last check would
    // see it change.
    KVPackage::Header untouched;
    untouched.crc = 77;
    EXPECT_FALSE(KVPackage::parseHeader(bytes.constData(), 27, &untouched)) << "short header";
    QByteArray wrong = bytes;
    // Only the last magic byte differs, so the parser has to compare all four.
    wrong[3] = 0x18;
    EXPECT_FALSE(KVPackage::parseHeader(wrong.constData(), wrong.size(), &untouched)) << "wrong magic";
    EXPECT_EQ(untouched.crc, 77u) << "a failed parse must leave the output alone";
}

TEST(PackageHeader, StreamHeaderUsesLow32BitsOfTheSize)
{
    // The length is given because the data contains zero bytes. One byte of properties is followed
    // by the dictionary size in four bytes and the unpacked size in eight, both lowest byte first:
    // 00 00 80 00 is 0x00800000, and 10 32 54 76 is 0x76543210, with the four ff bytes above it
    // dropped.
    const QByteArray s("\x5d\x00\x00\x80\x00\x10\x32\x54\x76\xff\xff\xff\xff", 13);
    KVPackage::StreamHeader h;
    ASSERT_TRUE(KVPackage::parseStreamHeader(s.constData(), s.size(), &h));
    EXPECT_EQ(h.properties, 0x5D);
    EXPECT_EQ(h.dictionarySize, 0x00800000u);
    EXPECT_EQ(h.unpackedSize, 0x76543210u);
    EXPECT_FALSE(KVPackage::parseStreamHeader(s.constData(), 12, &h));
}

TEST(PackageIndex, EntryNames)
{
    struct Case
    {
        const char* name;
        // A QByteArray, so that a name can hold a NUL. In "cut at NUL" rawName keeps all 12 bytes
        // while the decoded name stops at "keep", so the ".." behind the NUL plays no part.
        QByteArray raw;
        quint32 size;
        const char* decoded;
        // True only for a name ending in a separator together with size 0; "bin/" with 5 bytes of
        // data counts as a file.
        bool directory;
        // Refused as soon as one whole part is "..", even where the path would lead back inside.
        // An absolute path is allowed because its leading slash is dropped, as are "." and empty
        // parts.
        bool allowed;
        QStringList parts;
    } cases[] = {
        {"plain", "Setup.xml", 120, "Setup.xml", false, true, {"Setup.xml"}},
        {"backslash directory", "bin\\", 0, "bin/", true, true, {"bin"}},
        {"slash directory", "bin/", 0, "bin/", true, true, {"bin"}},
        {"directory name with data is a file", "bin/", 5, "bin/", false, true, {"bin"}},
        {"mixed separators", "a\\b/c", 1, "a/b/c", false, true, {"a", "b", "c"}},
        {"cut at NUL", QByteArray("keep\0drop/..", 12), 3, "keep", false, true, {"keep"}},
        {"absolute stays inside", "/etc/passwd", 1, "/etc/passwd", false, true, {"etc", "passwd"}},
        {"dot and doubled separators", "./a//b", 1, "./a//b", false, true, {"a", "b"}},
        {"leading dot-dot", "..\\evil", 1, "../evil", false, false, {}},
        {"inner dot-dot", "a/../../b", 1, "a/../../b", false, false, {}},
        {"dot-dot directory", "../", 0, "../", true, false, {}},
        {"dots inside a name are fine", "a..b/..c", 1, "a..b/..c", false, true, {"a..b", "..c"}},
        {"UTF-8",
         "\xc3\xa9t\xc3\xa9.txt",
         1,
         "\xc3\xa9t\xc3\xa9.txt",
         false,
         true,
         {"\xc3\xa9t\xc3\xa9.txt"}},
        {"empty", "", 0, "", false, true, {}},
    };
    for (const Case& c : cases) {
        QByteArray index("\x01\x00", 2);
        index += entry(c.raw, c.size);
        QBuffer buffer(&index);
        buffer.open(QIODevice::ReadOnly);
        KVPackage::IndexReader reader(&buffer);
        quint16 count = 0;
        ASSERT_TRUE(reader.readCount(&count)) << c.name;
        EXPECT_EQ(count, 1) << c.name;
        KVPackage::IndexEntry e;
        ASSERT_TRUE(reader.readEntry(&e)) << c.name;
        EXPECT_EQ(e.rawName, c.raw) << c.name;
        EXPECT_EQ(e.name, QString::fromUtf8(c.decoded)) << c.name;
        EXPECT_EQ(e.size, c.size) << c.name;
        EXPECT_EQ(e.isDirectory(), c.directory) << c.name;
        // The marker shows that a refused name leaves the caller's list as it was, while an
        // accepted one replaces it, even with an empty list.
        QStringList parts{"untouched"};
        EXPECT_EQ(KVPackage::splitEntryName(e.name, &parts), c.allowed) << c.name;
        EXPECT_EQ(parts, c.allowed ? c.parts : QStringList{"untouched"}) << c.name;
    }
}

TEST(PackageIndex, ReadsTheSameOneByteAtATimeAndStopsAtEveryCut)
{
    QByteArray index("\x03\x00", 2);
    // The three entries take 10, 261 and 15 bytes after the 2-byte count. The middle one has the
    // longest possible name and the largest size, which also shows that the size is read as
    // unsigned.
    index += entry("bin\\", 0) + entry(QByteArray(255, 'n'), 0xFFFFFFFFu) + entry("Setup.xml", 120);
    TrickleDevice trickle(index);
    KVPackage::IndexReader reader(&trickle);
    quint16 count = 0;
    ASSERT_TRUE(reader.readCount(&count));
    ASSERT_EQ(count, 3);
    KVPackage::IndexEntry e;
    ASSERT_TRUE(reader.readEntry(&e));
    EXPECT_EQ(e.name, QString("bin/"));
    ASSERT_TRUE(reader.readEntry(&e));
    EXPECT_EQ(e.name, QString(255, 'n'));
    EXPECT_EQ(e.size, 0xFFFFFFFFu);
    ASSERT_TRUE(reader.readEntry(&e));
    EXPECT_EQ(e.name, QString("Setup.xml"));
    EXPECT_FALSE(reader.readEntry(&e)) << "past the last entry";

    // Every cut inside an entry fails that entry, never an earlier one.
    for (int cut = 0; cut < index.size(); ++cut) {
        QByteArray part = index.left(cut);
        QBuffer buffer(&part);
        buffer.open(QIODevice::ReadOnly);
        KVPackage::IndexReader r(&buffer);
        int complete = 0;
        // The count is complete only from 2 bytes on, so at cuts 0 and 1 no entry is tried.
        if (r.readCount(&count))
            while (complete < 3 && r.readEntry(&e))
                ++complete;
        // The first entry ends at byte 12 and the second at 273: a cut at 11 yields no entry, 12
        // yields one, 272 still one, and 273 up to 287 yield two. The third is never whole, since
        // the last cut is one byte short.
        const int expected = cut < 2 ? 0 : cut < 2 + 10 ? 0 : cut < 2 + 10 + 261 ? 1 : 2;
        EXPECT_EQ(complete, expected) << "cut at " << cut;
    }
}

TEST(PackageWindow, Rules)
{
    struct Case
    {
        const char* name;
        uint32_t dictionary;
        uint32_t unpacked;
        // The smaller of dictionary and output size, raised to at least 4096 and held to 64 MiB at
        // most. An 8 MiB dictionary with 1000 bytes of output gives 1000, which becomes 4096.
        uint32_t first;
    } cases[] = {
        {"declared dictionary", 8u << 20, 100u << 20, 8u << 20},
        {"no larger than the output", 8u << 20, 1000, 4096},
        {"at least the library minimum", 0, 1u << 20, 4096},
        {"huge declarations stay within the bound", 0xFFFFFFFFu, 0xFFFFFFFFu, 64u << 20},
    };
    for (const Case& c : cases) {
        KVPackage::StreamHeader h;
        h.dictionarySize = c.dictionary;
        h.unpackedSize = c.unpacked;
        EXPECT_EQ(KVPackage::firstWindow(h), c.first) << c.name;
    }
    KVPackage::StreamHeader h;
    h.dictionarySize = 4096;
    h.unpackedSize = 10u << 20;
    // The arguments are the window that failed and the bytes produced before the error; 0 means
    // there is no point in trying again. With no more output than the window holds, no reference
    // could have reached beyond it.
    EXPECT_EQ(KVPackage::nextWindow(h, 4096, 4096), 0u) << "error within the window: wider cannot help";
    EXPECT_EQ(KVPackage::nextWindow(h, 4096, 300000), 600000u) << "twice what was produced";
    // Twice 6 MiB would be 12 MiB, but the whole output is 10 MiB, and no reference can reach back
    // further than that.
    EXPECT_EQ(KVPackage::nextWindow(h, 4096, 6u << 20), 10u << 20) << "never beyond the whole stream";
    EXPECT_EQ(KVPackage::nextWindow(h, 10u << 20, 11u << 20), 0u) << "already whole";
    // An output size near 4 GiB takes that limit out of play, so only kMaxWindow can hold back the
    // doubled 400 MiB.
    h.unpackedSize = 0xFFFFFFFEu;
    EXPECT_EQ(KVPackage::nextWindow(h, 4096, 200u << 20), KVPackage::kMaxWindow) << "never beyond the bound";
    EXPECT_EQ(KVPackage::nextWindow(h, KVPackage::kMaxWindow, 200u << 20), 0u) << "at the bound";
}

// The test encoder's packages read back through the same format code.
TEST(PackageEncoder, BuildsWhatTheIndexAndHeaderSay)
{
    const QByteArray pkg =
        KVPackage::buildPackage({{"bin/", {}}, {"bin/tool", "12345"}, {"Setup.xml", "<s/>"}});
    ASSERT_FALSE(pkg.isEmpty());
    KVPackage::Header h;
    ASSERT_TRUE(KVPackage::parseHeader(pkg.constData(), pkg.size(), &h));
    KVPackage::Crc32 crc;
    // The checksum covers everything after the 28-byte header, the compressed stream and the index
    // alike.
    crc.update(pkg.constData() + 28, size_t(pkg.size() - 28));
    EXPECT_EQ(crc.value(), h.crc);
    KVPackage::StreamHeader sh;
    ASSERT_TRUE(KVPackage::parseStreamHeader(pkg.constData() + 28, 13, &sh));
    // The 5 bytes of "12345" and the 4 of "<s/>"; the directory entry adds nothing to the stream.
    EXPECT_EQ(sh.unpackedSize, 9u);
    // streamLength includes the stream's own 13-byte header, so the index begins right after 28 +
    // streamLength bytes.
    QByteArray index = pkg.mid(28 + int(h.streamLength));
    QBuffer buffer(&index);
    buffer.open(QIODevice::ReadOnly);
    KVPackage::IndexReader reader(&buffer);
    quint16 count = 0;
    ASSERT_TRUE(reader.readCount(&count));
    EXPECT_EQ(count, 3);
    KVPackage::IndexEntry e;
    ASSERT_TRUE(reader.readEntry(&e));
    EXPECT_TRUE(e.isDirectory());
    ASSERT_TRUE(reader.readEntry(&e));
    EXPECT_EQ(e.name, QString("bin/tool"));
    EXPECT_EQ(e.size, 5u);
}

// The hand-made far-reference stream is valid LZMA: liblzma with a wide enough window gives
// exactly the bytes it promises.
TEST(PackageEncoder, FarReferenceStreamDecodesExactly)
{
    for (uint32_t distance : {4096u, 100000u, 1u << 20}) {
        const QByteArray stream = KVPackage::farReferenceStream(distance);
        KVPackage::StreamHeader sh;
        ASSERT_TRUE(KVPackage::parseStreamHeader(stream.constData(), stream.size(), &sh));
        ASSERT_EQ(sh.unpackedSize, KVPackage::farReferenceSize(distance));
        const lzmacompare::Outcome whole = lzmacompare::reference(
            reinterpret_cast<const uint8_t*>(stream.constData()), size_t(stream.size()));
        EXPECT_EQ(whole.end, lzmacompare::End::Complete) << distance;
        // The last two bytes lie exactly distance bytes after the first two, "BA", so a decoder
        // has to look back that far to copy them. The total is distance + 2 bytes.
        const QByteArray expected = "B" + QByteArray(int(distance) - 1, 'A') + "BA";
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(whole.bytes.data()), int(whole.bytes.size())),
                  expected)
            << distance;

        // With half the history (above liblzma's least) the same stream is refused.
        if (distance / 2 <= CLzmaAloneDecoder::kMinWindow)
            continue;
        CLzmaAloneDecoder narrow;
        // Properties and size are passed in here, which is why the decode call below starts 13
        // bytes into the stream, behind the header that holds them.
        ASSERT_EQ(narrow.start(sh.properties, sh.unpackedSize, distance / 2),
                  CLzmaAloneDecoder::Status::Progress);
        // Room for the full output, so the decoder cannot stop for lack of space and the error has
        // to come from the reference reaching beyond the window.
        QByteArray out(int(sh.unpackedSize), '\0');
        size_t used = 0, made = 0;
        EXPECT_EQ(narrow.decode(reinterpret_cast<const uint8_t*>(stream.constData()) + 13,
                                size_t(stream.size() - 13), &used, reinterpret_cast<uint8_t*>(out.data()),
                                size_t(out.size()), &made, true),
                  CLzmaAloneDecoder::Status::DataError)
            << distance;
    }
}

} // namespace
