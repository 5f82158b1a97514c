// Unpacking of update packages: the corpus in data/packages (expected results in its
// README), packages built here for the cases a file cannot show, and the CRC. A failed
// unpacking must leave the target as it found it.
#include "kvfzip.h"
#include "lzmacompare.h"
#include "packageencoder.h"
#include "testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Built from the path this source had when it was compiled, so the tests need the source tree
// still in place at run time. The Corpus test asserts that each package exists, which turns a
// moved tree into a clear failure.
QString corpusDir()
{
    return QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/data/packages/";
}
// The trailing slash is relied on: tests append entry names straight to this string, as in
// unpackArea() + "far.bin". The parent folder belongs to these tests as well, and the fixture's
// SetUp() deletes it whole.
QString unpackArea()
{
    return QDir::tempPath() + "/KelvraPagelet/uncompress/";
}

// Same text as make_corpus.py's payload(): "line 0000\n", "line 0001\n", ...
QByteArray payload(int n)
{
    // Each line is exactly 10 bytes, so payload(125) builds 13 lines and cuts the last one in
    // half. A shorter payload is a prefix of a longer one, which lets tests cut files out of one
    // text with left() and mid(). The number wraps after 10000 lines, so the text repeats every
    // 100000 bytes.
    QByteArray out;
    for (int i = 0; out.size() < n; ++i)
        out += QByteArray("line ") + QByteArray::number(i % 10000).rightJustified(4, '0') + '\n';
    return out.left(n);
}

// An unreadable or missing file gives the same empty array as an empty one. Where the difference
// matters, a test has to ask for the file's existence separately, as UnzipFileToFile does.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because the ASSERT macros need it. A failed assertion leaves this helper only: the
// test is marked as failed, but its caller carries on with the next line.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    ASSERT_EQ(f.write(data), data.size());
}

// LZMA-alone stream: properties 0x5D (lc 3, lp 0, pb 2), dictionary and size as given.
QByteArray aloneStream(const QByteArray& data, qint64 declared, uint32_t headerDict, uint32_t encodeDict)
{
    // The two dictionary sizes are set apart on purpose: one goes to the encoder as its window,
    // the other is what the stream declares. Likewise the declared size need not match the data,
    // which is how the tests build streams that contradict their own header.
    KVPackage::EncodeOptions options;
    options.dictionary = encodeDict;
    options.declaredDictionary = headerDict;
    options.declaredSize = declared;
    return KVPackage::encodeStream(data, options);
}
QByteArray aloneStream(const QByteArray& data)
{
    return KVPackage::encodeStream(data);
}

// Each pair is an entry's name and its byte count. Files take their bytes from the decoded stream
// one after another in index order, and the tests list a directory as a name ending in "/" with a
// count of 0.
QByteArray makeIndex(const QVector<QPair<QByteArray, uint32_t>>& entries)
{
    return KVPackage::composeIndex(entries);
}

// Takes the stream and index as they are, even damaged or contradicting each other, so a test can
// reach the checks that come after the package's own CRC.
QByteArray makePackage(const QByteArray& stream, const QByteArray& index)
{
    return KVPackage::composePackage(stream, index);
}

// Everything under dir as relative paths, directories with a trailing "/".
std::map<QString, QByteArray> treeOf(const QString& dir)
{
    std::map<QString, QByteArray> out;
    // Hidden and System are needed so that a leftover dot file or a dangling link shows up too.
    // Without them a failed unpacking could leave such an entry behind and the tree would still
    // compare as empty.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(dir).relativeFilePath(path);
        // isDir() follows links, hence the second condition: a link to a directory is listed
        // without the slash, like a file, and cannot pass for a real directory that the unpacker
        // made.
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink())
            out[rel + '/'] = QByteArray();
        else
            out[rel] = readFile(path);
    }
    return out;
}

// Counts the blocks open to unprivileged users (f_bavail) in units of f_frsize, widened to 64 bits
// before the multiplication. A failed call gives 0, the same as a full disk.
quint64 freeBytesOf(const QString& dir)
{
    struct statvfs vfs
    {
    };
    return ::statvfs(QFile::encodeName(dir).constData(), &vfs) == 0 ? quint64(vfs.f_bavail) * vfs.f_frsize
                                                                    : 0;
}

class Unzip : public ::testing::Test
{
protected:
    // Also called by hand at the top of many case loops, to give each row an empty target. It
    // removes the parent folder, so anything dropped beside the target goes as well. The scratch
    // directory is not renewed, and files from earlier rows stay in it.
    void SetUp() override
    {
        QDir(QDir::tempPath() + "/KelvraPagelet").removeRecursively();
        ASSERT_TRUE(QDir().mkpath(unpackArea()));
        ASSERT_TRUE(m_scratch.isValid());
    }

    // The package is written to the scratch directory, outside the target, so that treeOf() on the
    // target sees nothing but what the unpacker left. Each call overwrites the package of the call
    // before.
    int unzipBytes(const QByteArray& package, const QString& target = unpackArea())
    {
        const QString path = m_scratch.filePath("package.bin");
        writeFile(path, package);
        return CKV_Fzip::Unzip2(path, target);
    }

    // Lives as long as one test's fixture object and is deleted with it, together with the
    // packages and alternative targets placed inside.
    QTemporaryDir m_scratch;
};

// CRC

TEST(PackageCrc, CheckValues)
{
    struct Case
    {
        const char* name;
        QByteArray data;
        // The values show a CRC that starts at 0 and is not inverted at the end: no input gives 0,
        // and zero bytes leave 0 unchanged. Leading zeros are therefore invisible to it.
        unsigned long crc;
    } cases[] = {
        {"check string", "123456789", 0x2C46E376UL},
        {"empty body", "", 0UL},
        {"single 0x01 gives the polynomial", QByteArray("\x01", 1), 0x19780625UL},
        {"zeros stay zero", QByteArray(4, '\0'), 0UL},
    };
    for (const Case& c : cases) {
        // Three separate computations are held to the same constant: the table-driven one, the
        // incremental class and the bitwise reference. Later tests compare against the reference
        // and the portable path without constants, so this is where those get their footing.
        EXPECT_EQ(CKV_Fzip::RunCRC32(reinterpret_cast<const unsigned char*>(c.data.constData()),
                                     c.data.size(), CKV_Fzip::kPolynomial),
                  c.crc)
            << c.name;
        KVPackage::Crc32 inc;
        inc.update(c.data.constData(), size_t(c.data.size()));
        EXPECT_EQ(inc.value(), c.crc) << c.name << " (incremental)";
        EXPECT_EQ(KVPackage::referenceCrc32(c.data.constData(), size_t(c.data.size())), c.crc)
            << c.name << " (bit by bit)";
    }
}

TEST(PackageCrc, TableEntries)
{
    // Bits leave at the top. Entry 1 starts as 0x01000000, reaches the top bit after seven shifts,
    // and the eighth replaces it with the polynomial. Entry 2 gets there one shift earlier, so its
    // value is the polynomial shifted once more: 0x19780625 * 2 = 0x32F00C4A.
    unsigned long table[256];
    CKV_Fzip::BuildTable64(CKV_Fzip::kPolynomial, table);
    EXPECT_EQ(table[0], 0UL);
    EXPECT_EQ(table[1], 0x19780625UL);
    EXPECT_EQ(table[2], 0x32F00C4AUL);
    // unsigned long has 64 bits on 64-bit Linux, so a shift that is not masked would leave bits
    // above the 32 of the CRC. The two entries checked above are too small to show that.
    for (unsigned long v : table)
        EXPECT_LE(v, 0xFFFFFFFFUL);
}

TEST(PackageCrc, IncrementalMatchesWholeAtEverySplit)
{
    // The seed is fixed and the generator's sequence is laid down by the C++ standard, so a
    // failing length and split can be reproduced.
    std::mt19937 rng(7);
    QByteArray data(301, '\0');
    for (char& c : data)
        c = char(rng());
    for (int len = 0; len <= data.size(); len += 7) {
        const uint32_t whole = KVPackage::referenceCrc32(data.constData(), size_t(len));
        // Split 0 makes the first update empty, and where the length is a multiple of 5 the last
        // split makes the second one empty. Neither may disturb the running value.
        for (int split = 0; split <= len; split += 5) {
            KVPackage::Crc32 inc;
            inc.update(data.constData(), size_t(split));
            inc.update(data.constData() + split, size_t(len - split));
            ASSERT_EQ(inc.value(), whole) << "length " << len << " split " << split;
        }
    }
    // One byte at a time.
    KVPackage::Crc32 bytewise;
    for (char c : data)
        bytewise.update(&c, 1);
    EXPECT_EQ(bytewise.value(), KVPackage::referenceCrc32(data.constData(), size_t(data.size())));
}

using testfiles::randomBytes;

// Starts from 0, the same state as a new Crc32, so the results can be compared directly. It serves
// as the yardstick for the path that update() picks on this machine.
uint32_t portableCrc(const char* data, size_t length)
{
    return KVPackage::crc32Portable(0, data, length);
}

// Every length the fast path's block, piece and tail steps can meet, at every offset from a
// 16-byte boundary the loads can see.
TEST(PackageCrc, MatchesPortablePathAtEveryLengthAndAlignment)
{
    // The 16 spare bytes keep the furthest read inside the buffer: offset 15 plus length 600 ends
    // at 615 of 616. Sixteen neighbouring offsets cover each position relative to a 16-byte
    // boundary, wherever the buffer itself begins.
    const QByteArray data = randomBytes(600 + 16, 11);
    for (int offset = 0; offset < 16; ++offset) {
        for (int len = 0; len <= 600; ++len) {
            KVPackage::Crc32 crc;
            crc.update(data.constData() + offset, size_t(len));
            ASSERT_EQ(crc.value(), portableCrc(data.constData() + offset, size_t(len)))
                << "length " << len << " offset " << offset
                << (KVPackage::crc32Accelerated() ? " (carry-less path)" : " (portable path)");
        }
    }
}

TEST(PackageCrc, LargeBuffersMatchTheBitwiseCrc)
{
    // In the third row the CRC stays 0 up to the single set bit, and the result then depends
    // purely on how many bytes follow it. A skipped or doubled block in the zeros after the bit
    // would change the value.
    struct Case
    {
        const char* name;
        QByteArray data;
    } cases[] = {
        {"random, 4 MiB + 37", randomBytes((4 << 20) + 37, 3)},
        {"all ones, 3 MiB - 5", QByteArray((3 << 20) - 5, '\xFF')},
        {"one set bit in 5 MiB of zeros", QByteArray(5 << 20, '\0').replace(1234567, 1, "\x80", 1)},
    };
    for (const Case& c : cases) {
        KVPackage::Crc32 crc;
        // Starting one byte in moves the data off the buffer's own alignment, so the long runs are
        // also read from an odd start.
        crc.update(c.data.constData() + 1, size_t(c.data.size() - 1));
        EXPECT_EQ(crc.value(), KVPackage::referenceCrc32(c.data.constData() + 1, size_t(c.data.size() - 1)))
            << c.name;
    }
}

// Pieces of every size from a byte to a megabyte, cut at random points.
TEST(PackageCrc, RandomSplitsMatchOneUpdate)
{
    const QByteArray data = randomBytes((2 << 20) + 3, 5);
    const uint32_t whole = portableCrc(data.constData(), size_t(data.size()));
    std::mt19937 rng(9);
    for (int trial = 0; trial <= 20; ++trial) {
        // Trial 0 allows pieces of 1 byte only, since rng() % 1 + 1 is 1, and trial 20 allows up
        // to 1 MiB. Doubling the limit in between mixes pieces that are too short for the block
        // steps with long ones.
        const int maxPiece = 1 << trial;
        KVPackage::Crc32 crc;
        int pieces = 0;
        for (int at = 0; at < data.size(); ++pieces) {
            // The + 1 keeps a piece from being empty, so the loop is sure to advance, and the
            // minimum cuts the last piece to what is left.
            const int n = std::min(int(rng() % uint32_t(maxPiece)) + 1, data.size() - at);
            crc.update(data.constData() + at, size_t(n));
            at += n;
        }
        ASSERT_EQ(crc.value(), whole) << pieces << " pieces of at most " << maxPiece << " bytes";
    }
}

// the corpus

struct CorpusCase
{
    const char* file;
    // Unzip2's return value. In these tests 1 is success, 0 a refused name or a target that could
    // not be written, -1 a bad header, -2 a CRC mismatch, -3 a package that cannot be read, and -4
    // a stream or index that does not hold together.
    int code;
    std::map<QString, QByteArray> files; // what the target holds afterwards, temporary files aside
};

std::vector<CorpusCase> corpusCases()
{
    // Expected contents are slices of one payload because the entries share one stream. In the
    // first row bin/tool takes bytes 0 to 4 and Setup.xml the 120 after them. Directories need
    // rows of their own, with the trailing "/" that treeOf() gives them.
    const QByteArray p = payload(125);
    return {
        {"good_backslash_dirs.pkg", 1, {{"bin/", ""}, {"bin/tool", p.left(5)}, {"Setup.xml", p.mid(5, 120)}}},
        {"good_empty_index.pkg", 1, {}},
        {"good_both_separators.pkg",
         1,
         {{"d1/", ""},
          {"d1/d2/", ""},
          {"d1/d2/f.txt", payload(30).left(20)},
          {"d1/g.txt", payload(30).mid(20)}}},
        {"good_long_name.pkg", 1, {{QString(255, 'n'), payload(7)}}},
        {"good_nul_name.pkg", 1, {{"keep.txt", payload(9)}}},
        {"good_absolute_name.pkg", 1, {{"abs.txt", payload(4)}}},
        {"good_unknown_size.pkg", 1, {{"x.txt", payload(50)}}},
        {"good_temporary_names.pkg",
         1,
         {{"infile_tmp", payload(30).left(10)},
          {"fileover_tmp", payload(30).mid(10, 10)},
          {"outfile_tmp", payload(30).mid(20)}}},
        {"good_kvpack_tree.pkg",
         1,
         {{"Setup.xml", "<setup><file name=\"bin/tool\" parameter=\"-q\" iscommon=\"true\"/></setup>\n"},
          {"bin/", ""},
          {"bin/tool", payload(5)},
          {"docs/", ""},
          {"docs/en/", ""},
          {"docs/en/readme.txt", payload(20000)}}},
        {"good_kvpack_empty.pkg", 1, {}},
        {"bad_short_header.pkg", -1, {}},
        {"bad_wrong_magic.pkg", -1, {}},
        {"bad_flipped_bit.pkg", -2, {}},
        {"bad_empty_stream.pkg", -4, {}},
        {"bad_stream_shorter_than_header.pkg", -4, {}},
        {"bad_truncated_stream.pkg", -4, {}},
        {"bad_index_longer_than_stream.pkg", -4, {}},
        {"bad_stream_beyond_body.pkg", -1, {}},
        {"bad_truncated_index.pkg", -4, {}},
        {"bad_dotdot_first.pkg", 0, {}},
        {"bad_dotdot_later.pkg", 0, {}},
        {"bad_file_without_dir.pkg", 0, {}},
        {"regress_huge_declared_window.pkg", -4, {}},
        {"regress_empty_index_corrupt_stream.pkg", -4, {}},
    };
}

TEST_F(Unzip, Corpus)
{
    for (const CorpusCase& c : corpusCases()) {
        // The fixture has already run this once for the test; here it empties the target before
        // each row, so entries from one package cannot be mistaken for those of the next.
        SetUp();
        const QString path = corpusDir() + c.file;
        ASSERT_TRUE(QFileInfo::exists(path)) << c.file;
        EXPECT_EQ(CKV_Fzip::Unzip2(path, unpackArea()), c.code) << c.file;
        // Kept for the second comparison below: a walk from the parent folder finds the same
        // entries plus the target directory itself, hence the size plus one. A temporary file left
        // beside the target would make it two more.
        const auto tree = treeOf(unpackArea());
        EXPECT_EQ(tree, c.files) << c.file << ": a failure leaves nothing, a success only the entries";
        // Nothing may appear beside the target.
        EXPECT_EQ(treeOf(QDir::tempPath() + "/KelvraPagelet").size(), tree.size() + 1) << c.file;
    }
}

// Guards the other direction of the Corpus test. That one fails when a row has no file; this one
// fails when a package is added to the folder without an expected result, which would otherwise go
// untested unnoticed.
TEST_F(Unzip, EveryCorpusFileHasARow)
{
    std::vector<QString> listed;
    for (const CorpusCase& c : corpusCases())
        listed.push_back(c.file);
    for (const QString& f : QDir(corpusDir()).entryList({"*.pkg"}, QDir::Files))
        EXPECT_NE(std::find(listed.begin(), listed.end(), f), listed.end()) << qPrintable(f);
}

// built here

TEST_F(Unzip, LargeFilesCrossEveryBufferBoundary)
{
    std::mt19937 rng(1);
    // The odd lengths (3 MiB + 17 and 1.5 MiB + 3) put the file boundaries away from round buffer
    // sizes, so a buffer has to be shared between two files. The empty file sits between them and
    // must still be created.
    QByteArray a = payload(3 * 1024 * 1024 + 17);
    QByteArray b;
    QByteArray c(1536 * 1024 + 3, '\0');
    // Eight equally likely letters carry 3 bits per byte, so this part compresses but has few long
    // repeats, unlike the text of the first file. The decoder meets both kinds of data in one
    // stream.
    for (int i = 0; i < c.size(); ++i)
        c[i] = char("abcdefgh"[rng() % 8]);
    const QByteArray stream = aloneStream(a + b + c);
    ASSERT_FALSE(stream.isEmpty());
    const QByteArray pkg = makePackage(
        stream, makeIndex({{"a.bin", quint32(a.size())}, {"empty", 0}, {"c.bin", quint32(c.size())}}));
    ASSERT_EQ(unzipBytes(pkg), 1);
    const std::map<QString, QByteArray> expected{{"a.bin", a}, {"empty", b}, {"c.bin", c}};
    EXPECT_EQ(treeOf(unpackArea()), expected);
}

TEST_F(Unzip, StreamReachingBeyondItsDeclaredDictionaryStillUnpacks)
{
    // Repeats 200 KiB apart, encoded with a 1 MiB window but declaring 4 KiB: the stream is
    // valid for a decoder that keeps the whole output, as this format allows.
    std::mt19937 rng(3);
    QByteArray block(200 * 1024, '\0');
    for (char& ch : block)
        ch = char(rng());
    const QByteArray data = block + block + block;
    const QByteArray stream = aloneStream(data, quint64(data.size()), 4096, 1 << 20);
    // Random bytes do not compress, so one block costs about 200 KiB. With the far matches the
    // other two cost almost nothing; without them the stream would be near 600 KiB. The limit of
    // 300 KiB tells the two apart, and without it the test could pass without a far match in the
    // stream.
    ASSERT_LT(stream.size(), data.size() / 2) << "the encoder did not use the far matches";
    ASSERT_EQ(unzipBytes(makePackage(stream, makeIndex({{"far.bin", quint32(data.size())}}))), 1);
    EXPECT_EQ(readFile(unpackArea() + "far.bin"), data);
}

TEST_F(Unzip, ProgressRunsThroughThePhasesInOrder)
{
    const QByteArray data = payload(3 << 20);
    const QByteArray pkg = makePackage(aloneStream(data), makeIndex({{"a", 1 << 20}, {"b", 2 << 20}}));
    const QString path = m_scratch.filePath("p.pkg");
    writeFile(path, pkg);
    // Each report is kept as phase, done and total, so order and end values can be judged after
    // the call has returned.
    std::vector<std::pair<CKV_Fzip::Phase, std::pair<quint64, quint64>>> seen;
    ASSERT_EQ(CKV_Fzip::Unzip2(path, unpackArea(),
                               [&](CKV_Fzip::Phase phase, quint64 done, quint64 total) {
                                   seen.push_back({phase, {done, total}});
                               }),
              1);
    ASSERT_FALSE(seen.empty());
    for (size_t i = 1; i < seen.size(); ++i) {
        // Compares the enumerators as numbers, so Phase must list its values in the order they
        // happen. Within one phase the done count may repeat but not fall; it may start again when
        // the phase changes.
        ASSERT_LE(int(seen[i - 1].first), int(seen[i].first)) << "phase went back at report " << i;
        if (seen[i - 1].first == seen[i].first) {
            EXPECT_LE(seen[i - 1].second.first, seen[i].second.first) << "progress went back at report " << i;
        }
    }
    // Gives the last report of a phase, or {0, 1} if there was none. That default cannot equal the
    // expected pairs below, whose two halves are the same, so a phase that is never reported fails
    // the test.
    const auto last = [&](CKV_Fzip::Phase phase) {
        std::pair<quint64, quint64> r{0, 1};
        for (const auto& s : seen)
            if (s.first == phase)
                r = s.second;
        return r;
    };
    // The check counts the package without its first 28 bytes, while the unpacking counts decoded
    // bytes: 3 MiB here, the sum of both files. Each phase has to end with done equal to total.
    EXPECT_EQ(last(CKV_Fzip::Phase::Check),
              std::make_pair(quint64(pkg.size() - 28), quint64(pkg.size() - 28)));
    EXPECT_EQ(last(CKV_Fzip::Phase::Unpack), std::make_pair(quint64(data.size()), quint64(data.size())));
}

// The cancel flag is looked at between pieces: set while checking, nothing is written; set
// after the first report of the unpacking (16 MiB in, inside the second file), what was
// written goes again.
TEST_F(Unzip, CancelStopsAtTheNextPieceAndLeavesNothing)
{
    // With 1 MiB in the first file and 39 MiB in the second, a stop at 16 MiB finds one file
    // finished and one half written. Both have to go.
    const QByteArray data = payload(40 << 20);
    const QByteArray pkg =
        makePackage(aloneStream(data), makeIndex({{"a", 1 << 20}, {"b", (40 << 20) - (1 << 20)}}));
    const QString path = m_scratch.filePath("p.pkg");
    writeFile(path, pkg);
    const struct
    {
        const char* label;
        CKV_Fzip::Phase phase;
    } cases[] = {{"while checking", CKV_Fzip::Phase::Check}, {"while unpacking", CKV_Fzip::Phase::Unpack}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Opened anew for each case and closed here after the call. The target is not reset
        // between the cases: the second one starts from the folder that the first has just been
        // shown to leave empty.
        const int package = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        const int dir =
            ::open(QFile::encodeName(unpackArea()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(package, 0);
        ASSERT_GE(dir, 0);
        std::atomic<bool> cancel{false};
        quint64 unpackedWhenStopped = 0;
        const CPackageResult result = CKV_Fzip::Unpack(
            package, dir,
            [&](CKV_Fzip::Phase phase, quint64 done, quint64) {
                // Acts on the first report of the chosen phase only. Any reports that still arrive
                // after the flag is set leave the recorded amount alone.
                if (phase == c.phase && !cancel.load()) {
                    cancel.store(true);
                    unpackedWhenStopped = phase == CKV_Fzip::Phase::Unpack ? done : 0;
                }
            },
            &cancel);
        ::close(package);
        ::close(dir);
        EXPECT_EQ(result.kind(), CPackageResult::Kind::Cancelled) << result.text().toStdString();
        EXPECT_EQ(result.code(), CKV_Fzip::kUnzipCancelled);
        // The flag must have been raised with data still to come, otherwise the test would show
        // the clean-up after a finished unpacking. While checking, the amount stays 0.
        EXPECT_LT(unpackedWhenStopped, quint64(data.size())) << "stopped before the end";
        EXPECT_TRUE(treeOf(unpackArea()).empty()) << "everything written was removed";
    }
}

TEST_F(Unzip, DuplicateNameKeepsOnlyTheLastCopy)
{
    const QByteArray p = payload(15);
    // The first "a" takes bytes 0 to 9 of the stream and the second bytes 10 to 14. The
    // overwritten copy still uses up its share, so the file ends up as the five bytes "line " and
    // not as the start of the payload.
    ASSERT_EQ(unzipBytes(makePackage(aloneStream(p), makeIndex({{"a", 10}, {"a", 5}}))), 1);
    EXPECT_EQ(readFile(unpackArea() + "a"), p.mid(10, 5));
}

// A trailing separator marks a directory, which has no place for the 5 bytes listed. The entry is
// refused with 0, and no "bin" directory may stay behind.
TEST_F(Unzip, FileNameWithTrailingSeparatorIsRefused)
{
    EXPECT_EQ(unzipBytes(makePackage(aloneStream(payload(5)), makeIndex({{"bin/", 5}}))), 0);
    EXPECT_TRUE(treeOf(unpackArea()).empty());
}

TEST_F(Unzip, TargetWithoutTrailingSlashIsCreatedOneLevel)
{
    // The path has no slash at its end and does not exist yet: the unpacker creates the last
    // component and joins the names itself. For "missing/deeper" the parent is absent too, and it
    // does not create whole chains.
    const QString target = m_scratch.filePath("target");
    ASSERT_EQ(unzipBytes(makePackage(aloneStream(payload(5)), makeIndex({{"f", 5}})), target), 1);
    EXPECT_EQ(readFile(target + "/f"), payload(5));
    EXPECT_EQ(unzipBytes(makePackage(aloneStream(payload(5)), makeIndex({{"f", 5}})),
                         m_scratch.filePath("missing/deeper")),
              0);
}

TEST_F(Unzip, MissingPackage)
{
    EXPECT_EQ(CKV_Fzip::Unzip2(m_scratch.filePath("nothing.pkg"), unpackArea()), -3);
    EXPECT_TRUE(treeOf(unpackArea()).empty());
}

// Names the unpacker once used for its own files in the target arrive intact, in one pass.
TEST_F(Unzip, TemporaryLikeNamesArriveIntact)
{
    const QByteArray a = payload(1000), b = payload(3000).mid(1000), c = payload(6000).mid(3000);
    const QByteArray pkg = KVPackage::buildPackage(
        {{"infile_tmp", a}, {"fileover_tmp", b}, {"outfile_tmp", c}, {"Setup.xml", "<setup/>"}});
    ASSERT_EQ(unzipBytes(pkg), 1);
    const std::map<QString, QByteArray> expected{
        {"infile_tmp", a}, {"fileover_tmp", b}, {"outfile_tmp", c}, {"Setup.xml", "<setup/>"}};
    EXPECT_EQ(treeOf(unpackArea()), expected);
}

// Whatever fails, the target holds afterwards exactly what it held before.
TEST_F(Unzip, FailureRemovesEverythingItWrote)
{
    const QByteArray p = payload(3 << 20);
    QByteArray corrupt = aloneStream(p);
    // The damage is done before makePackage() wraps the stream, so the package's CRC covers the
    // damaged bytes and matches. The fault is left for the decoder to find, which is why the row
    // expects -4 and not the -2 of a flipped bit.
    corrupt[corrupt.size() / 2] = char(corrupt[corrupt.size() / 2] ^ 0x55);
    struct Case
    {
        const char* name;
        QByteArray package;
        int code;
    } cases[] = {
        {"index lists more than the stream holds",
         makePackage(aloneStream(p, 0xFFFFFFFFll, 1 << 20, 1 << 20),
                     makeIndex({{"d/", 0}, {"d/a", 1 << 20}, {"b", 2 << 20}, {"c", 4096}})),
         -4},
        {"stream corrupt in its middle",
         makePackage(corrupt, makeIndex({{"d/", 0}, {"d/a", 1 << 20}, {"b", 2 << 20}})), -4},
        {"a later file cannot be created",
         makePackage(aloneStream(p), makeIndex({{"d/", 0}, {"d/a", 1 << 20}, {"missing/b", 2 << 20}})), 0},
    };
    for (const Case& c : cases) {
        SetUp();
        // Shows that the clean-up removes what this run wrote and not the folder's whole content.
        writeFile(unpackArea() + "before.txt", "kept");
        EXPECT_EQ(unzipBytes(c.package), c.code) << c.name;
        const std::map<QString, QByteArray> expected{{"before.txt", "kept"}};
        EXPECT_EQ(treeOf(unpackArea()), expected) << c.name;
    }
}

// A disk that fills up in the middle of a file (here a file-size limit): nothing stays.
TEST_F(Unzip, FullDiskLeavesNothing)
{
    const QByteArray p = payload(3 << 20);
    // Against the limit of 1.5 MiB set below, "a" with its 1 MiB is written in full and "b" with 2
    // MiB breaks off in its middle, so a finished and an unfinished file both have to be removed.
    const QByteArray pkg = makePackage(aloneStream(p), makeIndex({{"a", 1 << 20}, {"b", 2 << 20}}));
    const QString path = m_scratch.filePath("full.pkg");
    writeFile(path, pkg);
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which the unpacker can then report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, which is what makes restoring the old value possible.
    limited.rlim_cur = 1536 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // No assertion stands between setting the limit and restoring it: a return at this point would
    // leave the lowered limit and the ignored signal in force for the tests that follow.
    const int code = CKV_Fzip::Unzip2(path, unpackArea());
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(treeOf(unpackArea()).empty());
}

// An index that declares close to 4 GiB against a small stream is refused before anything
// is written, and a stream that declares it too ends at its real end.
TEST_F(Unzip, FourGiBDeclaredSizes)
{
    const QByteArray p = payload(5);
    // In the second row 0xFFFFFFF0 + 0x20 is 0x100000010, which cut to 32 bits would be just 16
    // and would seem to fit the declared size. The sum has to be kept in 64 bits to be seen as too
    // large.
    struct Case
    {
        const char* name;
        QByteArray package;
    } cases[] = {
        {"index sum beyond the declared stream",
         makePackage(aloneStream(p), makeIndex({{"huge", 0xFFFFFFFFu}}))},

        {"two entries overflow 32 bits", makePackage(aloneStream(p, 0xFFFFFFFEll, 1 << 20, 1 << 20),
                                                     makeIndex({{"a", 0xFFFFFFF0u}, {"b", 0x20u}}))},
    };
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(unzipBytes(c.package), -4) << c.name;
        EXPECT_TRUE(treeOf(unpackArea()).empty()) << c.name;
    }
    // With room for 4 GiB it is decoded and ends at its real end; without, it is refused for
    // the room it asks for.
    SetUp();
    const QByteArray huge =
        makePackage(aloneStream(p, 0xFFFFFFFEll, 1 << 20, 1 << 20), makeIndex({{"huge", 0xFFFFFFFEu}}));
    // The outcome depends on the machine. With 4294967294 bytes free the package passes the space
    // check and fails as a short stream (-4); with less it is refused for lack of room (0). The
    // folder must exist when this is measured, hence the SetUp() before it.
    const int expected = freeBytesOf(unpackArea()) >= 0xFFFFFFFEull ? -4 : 0;
    EXPECT_EQ(unzipBytes(huge), expected) << "stream declares 4 GiB - 2 and holds 5 bytes";
    EXPECT_TRUE(treeOf(unpackArea()).empty());
}

// The stream reaches 72 MiB back, past the decoder's 64 MiB bound: refused as a bad stream.
TEST_F(Unzip, FarBackReferenceIsRefused)
{
    const uint32_t distance = 72u << 20;
    const QByteArray stream = KVPackage::farReferenceStream(distance);
    // The stream covers more than 72 MiB of output in under 1 MiB, so neither the package nor the
    // test's memory use grows with the distance.
    ASSERT_LT(stream.size(), 1 << 20);
    const QByteArray pkg =
        makePackage(stream, makeIndex({{"far.bin", uint32_t(KVPackage::farReferenceSize(distance))}}));
    EXPECT_EQ(unzipBytes(pkg), -4);
    EXPECT_TRUE(treeOf(unpackArea()).empty());
}

TEST_F(Unzip, TargetDirectoryOpenedByDescriptor)
{
    // The descriptor form must not go back to the folder's path. After the rename a second, empty
    // folder answers to the old path, so an unpacker that looked the path up again would fill the
    // wrong one.
    const QByteArray pkg = KVPackage::buildPackage({{"bin/", {}}, {"bin/tool", payload(5)}});
    const QString path = m_scratch.filePath("d.pkg");
    writeFile(path, pkg);
    const int package = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    const int target =
        ::open(QFile::encodeName(unpackArea()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder's path now names another folder: the descriptor still reaches ours.
    const QString moved = m_scratch.filePath("moved");
    // The descriptor follows the directory itself, not its name. The rename needs both places on
    // one file system, which holds as both lie under the temporary directory; otherwise the
    // assertion stops the test.
    ASSERT_TRUE(QDir().rename(unpackArea(), moved));
    ASSERT_TRUE(QDir().mkpath(unpackArea()));
    EXPECT_EQ(CKV_Fzip::Unzip2(package, target), 1);
    ::close(package);
    ::close(target);
    EXPECT_EQ(readFile(moved + "/bin/tool"), payload(5));
    EXPECT_TRUE(treeOf(unpackArea()).empty());
}

TEST_F(Unzip, SymbolicLinksInTheTargetAreNotFollowed)
{
    // Stands for a place the package must not reach. It is shared by all rows, and its one file is
    // checked after each of them.
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    writeFile(outside.filePath("victim"), "original");
    const QByteArray p = payload(10);
    struct Case
    {
        const char* name;
        const char* link; // planted in the unpack area
        QString linkTarget;
        QByteArray package;
        int code;
    } cases[] = {
        {"directory link", "bin", outside.path(),
         makePackage(aloneStream(p), makeIndex({{"bin/", 0}, {"bin/victim", 10}})), 0},
        {"file link", "Setup.xml", outside.filePath("victim"),
         makePackage(aloneStream(p), makeIndex({{"Setup.xml", 10}})), 0},
        {"link named like a former temporary file", "infile_tmp", outside.filePath("victim"),
         makePackage(aloneStream(p), makeIndex({{"infile_tmp", 10}})), 0},
        {"link below a directory entry", "d", outside.path(),
         makePackage(aloneStream(p), makeIndex({{"d/", 0}, {"d/x", 10}})), 0},
    };
    for (const Case& c : cases) {
        SetUp();
        // Planted after SetUp(), since QFile::link() does not replace an existing file and an
        // earlier row's link would be in the way.
        ASSERT_TRUE(QFile::link(c.linkTarget, unpackArea() + c.link)) << c.name;
        EXPECT_EQ(unzipBytes(c.package), c.code) << c.name;
        // Two checks are needed: the content shows that the existing file was not overwritten
        // through a link, and the count of 1 below shows that nothing new was created, such as the
        // "x" of the last row.
        EXPECT_EQ(readFile(outside.filePath("victim")), QByteArray("original")) << c.name;
        EXPECT_EQ(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 1)
            << c.name;
    }
}

// UnzipFileToFile

TEST_F(Unzip, UnzipFileToFile)
{
    const QByteArray data = payload(4000);
    QByteArray unsupported = aloneStream(data);
    // The first header byte packs three settings as (pb * 5 + lp) * 9 + lc. The usual 0x5D is 93 =
    // (2 * 5 + 0) * 9 + 3, while 8 leaves lp and pb at 0 and sets lc to 8.
    unsupported[0] = char(8); // lc 8: valid LZMA, beyond what the library decodes
    struct Case
    {
        const char* name;
        QByteArray input; // null: no input file at all
        int code;
        // Null and empty mean different things here. QByteArray("") is empty but not null, so the
        // row with a declared size of zero demands an output file of no bytes, while QByteArray()
        // demands that there is none.
        QByteArray output; // null: no output file
    } cases[] = {
        {"no input", QByteArray(), 0, QByteArray()},
        {"shorter than 13 bytes", QByteArray(12, 'x'), 0, QByteArray()},
        {"whole stream", aloneStream(data), 1, data},
        {"declared size shorter than the data", aloneStream(data, 1000, 1 << 20, 1 << 20), 1,
         data.left(1000)},
        {"declared size of zero", aloneStream(data, 0, 1 << 20, 1 << 20), 1, QByteArray("")},
        {"truncated data keep what decodes", aloneStream(data).left(200), 1, QByteArray()},
        {"unsupported properties", unsupported, 0, QByteArray()},
    };
    for (const Case& c : cases) {
        // Input and output are named after the row, as the scratch directory is not emptied
        // between rows. An output left by one row would otherwise spoil the check that another
        // creates none.
        const QString in = m_scratch.filePath(QStringLiteral("in_%1").arg(c.name));
        const QString out = m_scratch.filePath(QStringLiteral("out_%1").arg(c.name));
        if (!c.input.isNull())
            writeFile(in, c.input);
        EXPECT_EQ(CKV_Fzip::UnzipFileToFile(in, out), c.code) << c.name;
        // How much of a cut stream can be decoded is up to the decoder, so this row is judged by
        // rule: some output, less than the whole, and a true prefix of the data. Its null output
        // field is not used.
        if (QByteArray(c.name) == "truncated data keep what decodes") {
            const QByteArray got = readFile(out);
            EXPECT_GT(got.size(), 0) << c.name;
            EXPECT_LT(got.size(), data.size()) << c.name;
            EXPECT_EQ(got, data.left(got.size())) << c.name;
        } else if (c.output.isNull()) {
            EXPECT_FALSE(QFileInfo::exists(out)) << c.name;
        } else {
            EXPECT_EQ(readFile(out), c.output) << c.name;
        }
    }
}

// Why an unpacking failed

// The disk refuses every file byte beyond limit while it lives (SIGXFSZ ignored, so the
// write fails with EFBIG instead of ending the process).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        // A constructor cannot return a failure, so it is remembered and the user has to assert
        // ok(). Without that check a limit that was not applied would look like an unpacker that
        // ignores write errors.
        m_ok = ::getrlimit(RLIMIT_FSIZE, &m_old) == 0;
        m_previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = m_old;
        limited.rlim_cur = limit;
        m_ok = m_ok && ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    // Puts the limit back before the signal handler, so there is no moment in which the low limit
    // is active and SIGXFSZ would end the process.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_previous);
    }
    bool ok() const { return m_ok; }

private:
    struct rlimit m_old
    {
    };
    void (*m_previous)(int) = nullptr;
    bool m_ok = false;
};

// Linux keeps one directory per thread of the process under /proc/self/task. Where that cannot be
// read the result is 0, which the user of this function has to rule out.
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// The unpacker writes through a second thread, or inline when the calling thread may run
// on one core only; the second case pins the test's thread to its first allowed core.
enum class WriterPath
{
    Thread,
    Inline
};

// Adds the choice of writer path to the Unzip fixture, so each TEST_P on it runs once per path
// with the same target and scratch directories.
class UnzipFailureKind : public Unzip, public ::testing::WithParamInterface<WriterPath>
{
protected:
    void SetUp() override
    {
        Unzip::SetUp();
        // The original mask has to be read before the thread is pinned, as TearDown() restores it
        // from here. The first argument 0 means the calling thread.
        ASSERT_EQ(::sched_getaffinity(0, sizeof m_cpus, &m_cpus), 0);
        if (GetParam() == WriterPath::Thread) {
            // With a single core allowed, the unpacker would take the inline path, and this
            // variant would test the same thing as the other under a wrong name.
            if (CPU_COUNT(&m_cpus) < 2)
                GTEST_SKIP() << "one core only: the unpacker never starts its writer thread";
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        // Looks for the first core in the allowed set and does not assume core 0, which a
        // container or taskset may have excluded; pinning to a forbidden core alone would fail.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &m_cpus)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        // Set after the pinning has succeeded, so TearDown() leaves the mask alone for a skipped,
        // threaded or failed set-up.
        m_pinned = true;
    }
    // The tests share one thread, so a mask left in place would hold for the rest of the run: the
    // threaded variants would then be skipped for seeming to have one core.
    void TearDown() override
    {
        if (m_pinned)
            ::sched_setaffinity(0, sizeof m_cpus, &m_cpus);
    }

    cpu_set_t m_cpus;
    bool m_pinned = false;
};

// The writer path the parameter names is the one taken: a thread more while the entries are
// written than while the body is checked, or none.
TEST_P(UnzipFailureKind, WritesGoThroughTheNamedPath)
{
    const QString path = m_scratch.filePath("good.pkg");
    writeFile(path, KVPackage::buildPackage({{"a", payload(1000)}, {"b", payload(2000)}}));
    // -1 means that the phase never reported. The later check for more than 0 catches that, and
    // also a thread count that could not be read.
    int checking = -1, unpacking = -1;
    const int code = CKV_Fzip::Unzip2(path, unpackArea(), [&](CKV_Fzip::Phase phase, quint64, quint64) {
        (phase == CKV_Fzip::Phase::Check ? checking : unpacking) = threadCount();
    });
    ASSERT_EQ(code, 1);
    ASSERT_GT(checking, 0);
    // Taking the difference leaves out threads that existed before, for instance from a sanitizer
    // or the test runner, and leaves the one the writer adds.
    EXPECT_EQ(unpacking - checking, GetParam() == WriterPath::Thread ? 1 : 0);
}

TEST_P(UnzipFailureKind, ResultTellsARefusedWriteFromABadPackage)
{
    using F = CPackageResult::Kind;
    const QByteArray p = payload(3 << 20);
    const QByteArray good = makePackage(aloneStream(p), makeIndex({{"a", 1 << 20}, {"b", 2 << 20}}));
    QByteArray flipped = good;
    // Byte 40 lies beyond the first 28, so the header stays readable and the change is caught by
    // the CRC (-2), not by the header checks (-1).
    flipped[40] = char(flipped[40] ^ 0x01);
    struct Case
    {
        const char* name;
        QByteArray package;   // null: no package file at all
        rlim_t fileSizeLimit; // 0: none
        const char* target;   // below the scratch directory; null: the unpack area
        int code;
        F kind;
        int error; // -1: not looked at
    } cases[] = {
        {"file too large in its middle", good, 1536 * 1024, nullptr, 0, F::WriteFailed, EFBIG},
        {"good package after a failure", good, 0, nullptr, 1, F::Ok, 0},
        // Decoding is done when the refused last slot is written (on the thread).
        {"last slot of the last file refused",
         makePackage(aloneStream(p.left(1 << 20)), makeIndex({{"a", 1 << 20}})), 900 * 1024, nullptr, 0,
         F::WriteFailed, EFBIG},
        {"file in a missing directory",
         makePackage(aloneStream(p), makeIndex({{"a", 1 << 20}, {"missing/b", 2 << 20}})), 0, nullptr, 0,
         F::WriteFailed, ENOENT},
        {"target two levels down", good, 0, "missing/deeper", 0, F::WriteFailed, ENOENT},
        {"entry name with ..", makePackage(aloneStream(p), makeIndex({{"../a", 1 << 20}})), 0, nullptr, 0,
         F::BadPackage, -1},
        {"wrong magic", QByteArray(28, '\0'), 0, nullptr, -1, F::BadPackage, -1},
        {"flipped bit", flipped, 0, nullptr, -2, F::BadPackage, -1},
        {"index longer than the stream", makePackage(aloneStream(p.left(10)), makeIndex({{"a", 20}})), 0,
         nullptr, -4, F::BadPackage, -1},
        {"no package", QByteArray(), 0, nullptr, -3, F::ReadFailed, ENOENT},
    };
    for (const Case& c : cases) {
        Unzip::SetUp(); // not ours: the affinity is taken once
        const QString path = m_scratch.filePath("case.pkg");
        // Needed for the row without a package: the path is the same for all rows, and the package
        // of the row before would be found in its place.
        QFile::remove(path);
        if (!c.package.isNull())
            writeFile(path, c.package);
        const QString target = c.target ? m_scratch.filePath(c.target) : unpackArea();
        CPackageResult result;
        if (c.fileSizeLimit) {
            // The guard lives for this block alone, so the limit is gone again before the checks
            // below and before the next row writes its package.
            FileSizeLimit limit(c.fileSizeLimit);
            ASSERT_TRUE(limit.ok()) << c.name;
            result = CKV_Fzip::Unpack(path, target);
        } else {
            result = CKV_Fzip::Unpack(path, target);
        }
        EXPECT_EQ(result.code(), c.code) << c.name;
        EXPECT_EQ(result.kind(), c.kind) << c.name;
        // Holds in both directions: a success carries no message, and a failure must have one.
        EXPECT_EQ(result.text().isEmpty(), c.code == 1) << c.name << ": " << qPrintable(result.text());
        if (c.error >= 0) {
            EXPECT_EQ(result.error(), c.error) << c.name << ": " << qPrintable(result.text());
        }
        if (result.code() != 1) {
            EXPECT_TRUE(treeOf(unpackArea()).empty()) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, UnzipFailureKind, ::testing::Values(WriterPath::Thread, WriterPath::Inline),
                         [](const ::testing::TestParamInfo<WriterPath>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and the two must differ. They become the ends of the test
                             // names and can be used in a filter.
                             return info.param == WriterPath::Thread ? "WriterThread" : "Inline";
                         });

// The unpacking by descriptor, and the check that writes nothing, tell the same kinds, and the
// codes of the int-returning forms are the results' codes.
TEST_F(Unzip, ResultsOfTheOtherEntries)
{
    using F = CPackageResult::Kind;
    const QString bad = m_scratch.filePath("bad.pkg");
    const QString good = m_scratch.filePath("good.pkg");
    writeFile(bad, QByteArray(28, '\0'));
    writeFile(good, KVPackage::buildPackage({{"a", payload(100)}}));
    EXPECT_EQ(CKV_Fzip::Verify(bad).kind(), F::BadPackage);
    EXPECT_EQ(CKV_Fzip::Check(bad), -1);
    EXPECT_EQ(CKV_Fzip::Verify(good).kind(), F::Ok);
    EXPECT_EQ(CKV_Fzip::Check(good), 1);
    const CPackageResult none = CKV_Fzip::Verify(m_scratch.filePath("none.pkg"));
    EXPECT_EQ(none.kind(), F::ReadFailed);
    EXPECT_EQ(none.error(), ENOENT);
    EXPECT_EQ(CKV_Fzip::Check(m_scratch.filePath("none.pkg")), -3);

    const int package = ::open(QFile::encodeName(good).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(package, 0);
    // A descriptor of -1 stands for a target that cannot be used. When both are -1 the package's
    // fault is the one reported, as the next pair shows: ReadFailed with -3 instead of WriteFailed
    // with 0.
    EXPECT_EQ(CKV_Fzip::Unpack(package, -1).kind(), F::WriteFailed);
    EXPECT_EQ(CKV_Fzip::Unzip2(package, -1), 0);
    EXPECT_EQ(CKV_Fzip::Unpack(-1, -1).kind(), F::ReadFailed);
    EXPECT_EQ(CKV_Fzip::Unzip2(-1, -1), -3);
    const int target =
        ::open(QFile::encodeName(unpackArea()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    // The same two descriptors are used twice in a row. The second run must not depend on where
    // the first left the package's file position, and it has to cope with the "a" already in the
    // target.
    EXPECT_TRUE(CKV_Fzip::Unpack(package, target).isOk());
    EXPECT_EQ(CKV_Fzip::Unzip2(package, target), 1);
    ::close(package);
    ::close(target);
}

// The end of the stream must be where its header puts it, as liblzma's own decoding of the
// stream says: data beyond the declared size, or an end marker before or after it, refuse
// the package, and nothing stays in the target.
TEST_F(Unzip, StreamEndingAgainstItsHeaderIsRefusedAsLiblzmaRefusesIt)
{
    const QByteArray data = payload(5000);
    // The data is the same 5000 bytes in each call; what varies is whether an end marker is
    // written and which size the header claims. Declaring 4000 thus leaves 1000 bytes too many,
    // and 6000 leaves 1000 missing.
    const auto encoded = [&](bool endMarker, qint64 declared) {
        KVPackage::EncodeOptions options;
        options.endMarker = endMarker;
        options.declaredSize = declared;
        return KVPackage::encodeStream(data, options);
    };
    struct Case
    {
        const char* name;
        QByteArray stream;
        // Separate from the declared size, because an index that lists less than the stream is
        // accepted: with 3000 of 5000 listed, the file gets the first 3000 bytes and the rest is
        // dropped.
        uint32_t indexed; // bytes the index lists
        int code;
    } cases[] = {
        {"declared size, no end marker", encoded(false, 5000), 5000, 1},
        {"end marker at the declared size", encoded(true, 5000), 5000, 1},
        {"size unknown, end marker", encoded(true, 0xFFFFFFFFll), 5000, 1},
        {"index shorter than the stream", encoded(false, 5000), 3000, 1},
        {"bytes after the stream's end", encoded(false, 5000) + QByteArray(40, '\x5A'), 5000, 1},
        {"data past the declared size", encoded(false, 4000), 4000, -4},
        {"end marker after the declared size", encoded(true, 4000), 4000, -4},
        {"end marker before the declared size", encoded(true, 6000), 5000, -4},
        {"size unknown, no end marker", encoded(false, 0xFFFFFFFFll), 5000, -4},
        {"declared size, stream cut short", encoded(false, 5000).left(300), 5000, -4},
    };
    for (const Case& c : cases) {
        SetUp();
        ASSERT_FALSE(c.stream.isEmpty()) << c.name;
        const lzmacompare::Outcome reference = lzmacompare::reference(
            reinterpret_cast<const uint8_t*>(c.stream.constData()), size_t(c.stream.size()));
        // Tests the table before the unpacker: a row may expect success exactly when liblzma finds
        // the stream complete. A failure here points to the row or the encoder, one in the next
        // line to the unpacker.
        EXPECT_EQ(reference.end == lzmacompare::End::Complete, c.code == 1) << c.name << ": liblzma differs";
        EXPECT_EQ(unzipBytes(makePackage(c.stream, makeIndex({{"f", c.indexed}}))), c.code) << c.name;
        const std::map<QString, QByteArray> expected =
            c.code == 1 ? std::map<QString, QByteArray>{{"f", data.left(int(c.indexed))}}
                        : std::map<QString, QByteArray>{};
        EXPECT_EQ(treeOf(unpackArea()), expected) << c.name;
    }
}

// A stream with an end marker whose last few bytes lie just past the unpacker's 1 MiB read:
// they reach the decoder together with the bytes before them, and it unpacks.
TEST_F(Unzip, EndMarkerJustPastAReadUnpacks)
{
    KVPackage::EncodeOptions options;
    options.preset = 0;
    options.endMarker = true;
    // Random bytes do not compress, so the stream's length follows the data's length almost one to
    // one. The search below depends on that to close in on an exact length.
    const QByteArray noise = randomBytes(2 << 20, 21);
    const int rawWanted = (1 << 20) + 3; // compressed bytes after the 13-byte header
    // A first guess a little below the wanted length, as incompressible data grows slightly when
    // encoded. The loop corrects it from either side.
    int size = rawWanted - 4096;
    QByteArray stream;
    for (int tries = 0; tries < 40; ++tries) {
        stream = KVPackage::encodeStream(noise.left(size), options);
        const int raw = stream.size() - KVPackage::kStreamHeaderSize;
        if (raw == rawWanted)
            break;
        // Moves by half the difference, but by at least 1 so that it does not stand still: a
        // stream 1000 bytes too long shortens the data by 500, one a single byte too short
        // lengthens it by 1. On the break, size still belongs to the stream just made.
        size += std::max(1, std::abs(rawWanted - raw) / 2) * (raw < rawWanted ? 1 : -1);
    }
    // The length may be skipped over by the encoder, so reaching it is checked. With another
    // length the test would pass without the end marker lying past the read.
    ASSERT_EQ(stream.size() - KVPackage::kStreamHeaderSize, rawWanted) << "no data size gives such a stream";
    ASSERT_EQ(unzipBytes(makePackage(stream, makeIndex({{"noise", uint32_t(size)}}))), 1);
    EXPECT_EQ(readFile(unpackArea() + "noise"), noise.left(size));
}

// An index whose files need more than the unpack folder's file system has free is refused
// before the first byte is written, for the room it needs (the stream itself is tiny).
TEST_F(Unzip, IndexNeedingMoreThanTheFreeSpaceIsRefusedBeforeWriting)
{
    const quint64 free = freeBytesOf(unpackArea());
    ASSERT_GT(free, 0u);
    const quint64 perFile = 0xFFFFFFFFull;
    // One file more than rounding up could need. With 10 GiB free the division gives 2, so 4 files
    // of almost 4 GiB list about 16 GiB. The count stops at 65535, about 256 TiB in all, and the
    // assertion below covers disks larger than that.
    const quint64 files = std::min<quint64>(free / perFile + 2, 65535);
    ASSERT_GT(files * perFile, free) << "the file system is too large for this test";
    QVector<QPair<QByteArray, uint32_t>> entries;
    for (quint64 i = 0; i < files; ++i)
        entries.append({"f" + QByteArray::number(i), uint32_t(perFile)});
    KVPackage::EncodeOptions options;
    options.endMarker = true;
    // With a real size in the header the index would be refused as longer than the stream (-4),
    // before the free space came into play.
    options.declaredSize = 0xFFFFFFFFll; // an end marker ends it: the index may list any total
    const QByteArray pkg = makePackage(KVPackage::encodeStream(payload(10), options), makeIndex(entries));
    const QString path = m_scratch.filePath("huge.pkg");
    writeFile(path, pkg);
    writeFile(unpackArea() + "before.txt", "kept");

    const CPackageResult result = CKV_Fzip::Unpack(path, unpackArea());
    // NoSpace shares the code 0 with other write failures, so the kind, ENOSPC and the amount
    // needed are what tell it apart. The amount has to be the exact 64-bit sum of the entries, and
    // the message must name it.
    EXPECT_EQ(result.kind(), CPackageResult::Kind::NoSpace) << qPrintable(result.text());
    EXPECT_EQ(result.code(), 0);
    EXPECT_EQ(result.error(), ENOSPC);
    EXPECT_EQ(result.needed(), files * perFile);
    EXPECT_TRUE(result.text().contains(QString::number(files * perFile))) << qPrintable(result.text());
    const std::map<QString, QByteArray> untouched{{"before.txt", "kept"}};
    EXPECT_EQ(treeOf(unpackArea()), untouched);
    // The check that writes nothing has no folder to fill: it decodes, and the stream is short.
    EXPECT_EQ(CKV_Fzip::Verify(path).kind(), CPackageResult::Kind::BadPackage);
}

} // namespace
