// kvpack run as a child process: packing, listing, checking, unpacking, keys and signatures.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>

namespace {

// An exitCode of -1 means there is no status to trust: the child did not start, ran past the time
// limit or crashed. The tool's own statuses are 0, 1 and 2, so -1 can't satisfy an expectation by
// accident.
struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the tool to its end and collects both streams. The check inside is an EXPECT because the
// ASSERT macros need a function that returns void. The test that called it therefore goes on after
// a sanitizer report, though it is marked as failed.
ToolRun kvpack(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(KVPACK_BINARY), args);
    ToolRun r;
    // The limit is 120 seconds. On a timeout or a failed start the untouched ToolRun goes back
    // with empty texts, and the QProcess destructor kills a child that is still running.
    if (!p.waitForFinished(120000))
        return r;
    // After a crash exitCode() has no meaning, so it is read for a normal exit and replaced by -1
    // otherwise.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    // Under the sanitizers a report would otherwise hide behind the tool's own exit status 1.
    EXPECT_FALSE(r.err.contains("Sanitizer")) << qPrintable(r.err);
    return r;
}

QString corpus(const char* name)
{
    // The two literals are joined at compile time, so the build must define KVPACK_CORPUS_DIR as a
    // quoted string.
    return QStringLiteral(KVPACK_CORPUS_DIR "/") + name;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // The marker text keeps a file that can't be opened from passing for an empty one, which the
    // fixture tree does contain.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Creates missing parent folders first, since QFile::open does not. It returns void so that ASSERT
// can be used; a failed ASSERT leaves this helper, not its caller.
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    ASSERT_EQ(f.write(data), data.size());
}

// Turns a directory into a map that compares with ==. Keys are paths relative to dir, so two trees
// in different places can match. Modes and times are not part of the comparison.
std::map<QString, QByteArray> treeOf(const QString& dir)
{
    std::map<QString, QByteArray> out;
    // Without QDir::Hidden the entry .hidden would be skipped on both sides and its loss would go
    // unnoticed.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(dir).relativeFilePath(path);
        // A directory gets a trailing slash and no content. That way emptydir/ counts as an entry
        // and differs from an empty file called emptydir.
        out[it.fileInfo().isDir() ? rel + '/' : rel] = it.fileInfo().isDir() ? QByteArray() : readFile(path);
    }
    return out;
}

class Kvpack : public ::testing::Test
{
protected:
    // A fatal failure here, including one inside writeFile, makes gtest skip the test body, so no
    // test runs on half a tree.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_tree = m_dir.filePath("tree");
        // The low byte of i * 7 repeats every 256 bytes, and i >> 11 alters the pattern every
        // 2048. Byte 0 is 0, while byte 2048 is 14336 ^ 1, whose low byte is 1. The odd 11 bytes
        // keep the size off a round block boundary.
        QByteArray binary(2 * 1024 * 1024 + 11, '\0');
        for (int i = 0; i < binary.size(); ++i)
            binary[i] = char((i * 7) ^ (i >> 11));
        writeFile(m_tree + "/Setup.xml", "<setup/>\n");
        writeFile(m_tree + "/bin/tool", "#!/bin/sh\necho hi\n");
        writeFile(m_tree + "/bin/data.bin", binary);
        writeFile(m_tree + "/empty.txt", "");
        writeFile(m_tree + QStringLiteral("/docs/\u00e9t\u00e9/lisez-moi.txt"), "bonjour\n");
        writeFile(m_tree + "/.hidden", "h");
        ASSERT_TRUE(QDir().mkpath(m_tree + "/emptydir"));
    }
    QString path(const char* name) const { return m_dir.filePath(name); }

    // gtest builds a new fixture for each test, so each has its own folder, deleted with the
    // object.
    QTemporaryDir m_dir;
    // The tree is a subfolder of m_dir, so packages and keys written through path() land beside it
    // and don't become input of a later create.
    QString m_tree;
};

TEST_F(Kvpack, CreateVerifyListExtractRoundTrip)
{
    const ToolRun created = kvpack({"create", m_tree, path("a.pkg")});
    ASSERT_EQ(created.exitCode, 0) << qPrintable(created.err);
    const ToolRun verified = kvpack({"verify", path("a.pkg")});
    EXPECT_EQ(verified.exitCode, 0) << qPrintable(verified.err);
    // Ten is six files plus the four directories bin, docs, docs/été and emptydir; the root is not
    // counted. A change to SetUp changes this number and the list below.
    EXPECT_TRUE(verified.out.contains("OK (10 entries")) << qPrintable(verified.out);

    const ToolRun listed = kvpack({"list", path("a.pkg")});
    ASSERT_EQ(listed.exitCode, 0) << qPrintable(listed.err);
    QStringList names;
    // Entry lines are told from the others by their two leading spaces, and the name is what
    // follows the last double space. A fixture name with two spaces in a row would be cut short.
    for (const QString& line : listed.out.split('\n', Qt::SkipEmptyParts))
        if (line.startsWith("  "))
            names << line.section("  ", -1).trimmed();
    // Sorted by UTF-8 name at each level; every directory just before what it holds.
    const QStringList expected{".hidden",
                               "Setup.xml",
                               "bin/",
                               "bin/data.bin",
                               "bin/tool",
                               "docs/",
                               QStringLiteral("docs/\u00e9t\u00e9/"),
                               QStringLiteral("docs/\u00e9t\u00e9/lisez-moi.txt"),
                               "empty.txt",
                               "emptydir/"};
    QStringList expectedSorted = expected;
    // This compares whole paths as bytes, slash included. A pair such as bin.txt and bin/ would
    // sort with the file first, because '.' is 0x2E and '/' is 0x2F, so keep such pairs out of the
    // fixture or spell out their order.
    std::sort(expectedSorted.begin(), expectedSorted.end(),
              [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    EXPECT_EQ(names, expectedSorted);

    const ToolRun extracted = kvpack({"extract", path("a.pkg"), path("out")});
    ASSERT_EQ(extracted.exitCode, 0) << qPrintable(extracted.err);
    // The target did not exist before, so the equality catches surplus entries as well as lost or
    // altered ones.
    EXPECT_EQ(treeOf(path("out")), treeOf(m_tree));
}

TEST_F(Kvpack, SameTreeGivesTheSameBytes)
{
    ASSERT_EQ(kvpack({"create", m_tree, path("1.pkg")}).exitCode, 0);
    ASSERT_EQ(kvpack({"create", m_tree, path("2.pkg")}).exitCode, 0);
    EXPECT_EQ(readFile(path("1.pkg")), readFile(path("2.pkg")));
}

TEST_F(Kvpack, VerifyNamesEachFault)
{
    struct Case
    {
        const char* file;
        int exitCode;
        const char* message;
    } cases[] = {
        {"good_kvpack_tree.pkg", 0, "OK (6 entries"},
        {"good_backslash_dirs.pkg", 0, "OK (3 entries"},
        {"good_unknown_size.pkg", 0, "OK (1 entries"},
        {"bad_short_header.pkg", 1, "shorter than the 28-byte header"},
        {"bad_wrong_magic.pkg", 1, "wrong magic"},
        {"bad_flipped_bit.pkg", 1, "CRC mismatch"},
        {"bad_empty_stream.pkg", 1, "shorter than its 13-byte header"},
        {"bad_stream_shorter_than_header.pkg", 1, "shorter than its 13-byte header"},
        {"bad_truncated_stream.pkg", 1, "ends before its index does"},
        {"bad_index_longer_than_stream.pkg", 1, "index lists 460 bytes but the stream holds 100"},
        {"bad_stream_beyond_body.pkg", 1, "exceeds the body"},
        {"bad_truncated_index.pkg", 1, "index ends inside entry 1"},
        {"bad_dotdot_first.pkg", 1, "leaves the target directory"},
        {"bad_dotdot_later.pkg", 1, "leaves the target directory"},
        {"bad_file_without_dir.pkg", 1, "comes before its directory"},
    };
    for (const Case& c : cases) {
        const ToolRun r = kvpack({"verify", corpus(c.file)});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.file << ": " << qPrintable(r.err);
        // Both streams are searched so that one table can hold successes and failures. The
        // messages are fragments: "OK (6 entries" leaves the rest of that line free to change.
        EXPECT_TRUE((r.out + r.err).contains(QLatin1String(c.message)))
            << c.file << ": " << qPrintable(r.out + r.err);
    }
}

// The number in brackets is the unpacker's own result, separate from the exit status. Even "(code
// 0)" comes with exit status 1.
TEST_F(Kvpack, ExtractReportsTheUnpackerResult)
{
    struct Case
    {
        const char* file;
        const char* message;
    } cases[] = {
        {"bad_flipped_bit.pkg", "CRC mismatch (code -2)"},
        {"bad_wrong_magic.pkg", "(code -1)"},
        {"bad_dotdot_first.pkg", "(code 0)"},
        {"bad_index_longer_than_stream.pkg", "(code -4)"},
    };
    for (const Case& c : cases) {
        const ToolRun r = kvpack({"extract", corpus(c.file), path("out")});
        EXPECT_EQ(r.exitCode, 1) << c.file;
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << c.file << ": " << qPrintable(r.err);
    }
    // It writes nothing but the entries, and nothing at all into the updater's work folder.
    const QString area = QDir::tempPath() + "/KelvraPagelet/uncompress/";
    // The folder in area belongs to the system temp directory, not to m_dir, so the check below
    // needs it to be absent before the run.
    ASSERT_EQ(kvpack({"extract", corpus("good_kvpack_tree.pkg"), path("out2")}).exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(area));
    QStringList written = QDir(path("out2")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    // The explicit sort is case-sensitive, which puts Setup.xml before bin whatever order
    // entryList used.
    written.sort();
    EXPECT_EQ(written, QStringList({"Setup.xml", "bin", "docs"}));
}

TEST_F(Kvpack, CreateRefusesWhatAPackageCannotHold)
{
    struct Case
    {
        const char* name;
        // Adds the one offending entry to a tree that is otherwise fine. For the long name, "bin/"
        // plus 252 letters is 256 bytes, one too many for the path, while the file name alone
        // stays within the usual 255-byte limit of file systems.
        std::function<void(const QString& tree)> prepare;
        const char* message;
    } cases[] = {
        {"symbolic link", [](const QString& t) { QFile::link(t + "/Setup.xml", t + "/link"); },
         "symbolic links"},
        {"name over 255 bytes", [](const QString& t) { writeFile(t + "/bin/" + QString(252, 'x'), "x"); },
         "255"},
        {"backslash in a name", [](const QString& t) { writeFile(t + "/bin/a\\b", "x"); }, "backslash"},
    };
    for (const Case& c : cases) {
        // A new folder per case keeps one case's bad entry from causing the next one's refusal.
        QTemporaryDir dir;
        const QString tree = dir.filePath("t");
        writeFile(tree + "/Setup.xml", "s");
        QDir().mkpath(tree + "/bin");
        c.prepare(tree);
        const ToolRun r = kvpack({"create", tree, dir.filePath("p.pkg")});
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << c.name << ": " << qPrintable(r.err);
        // A refused create must not leave a partial package behind.
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("p.pkg"))) << c.name;
    }
    const ToolRun inside = kvpack({"create", m_tree, m_tree + "/self.pkg"});
    EXPECT_EQ(inside.exitCode, 1);
    EXPECT_TRUE(inside.err.contains("inside the tree")) << qPrintable(inside.err);
}

TEST_F(Kvpack, KeysAndSignatures)
{
    const ToolRun keys = kvpack({"keygen", path("priv.key"), path("pub.key")});
    ASSERT_EQ(keys.exitCode, 0) << qPrintable(keys.err);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path("priv.key")).constData(), &st), 0);
    // The mask drops the file type bits, leaving owner read and write with nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // other.key is a new name, so the refusal can come only from the private key that already
    // exists.
    EXPECT_EQ(kvpack({"keygen", path("priv.key"), path("other.key")}).exitCode, 1) << "overwrote a key";

    ASSERT_EQ(kvpack({"create", m_tree, path("a.pkg")}).exitCode, 0);
    const ToolRun signedRun = kvpack({"sign", path("priv.key"), path("a.pkg"), "Kelvra Reader", "7.2.0.1"});
    ASSERT_EQ(signedRun.exitCode, 0) << qPrintable(signedRun.err);
    const QList<QByteArray> sig = readFile(path("a.pkg.sig")).split('\n');
    ASSERT_EQ(sig.size(), 4) << "signature, module, version and the final line end";
    EXPECT_EQ(QByteArray::fromBase64(sig[0]).size(), 64);
    EXPECT_EQ(sig[1], QByteArray("module: Kelvra Reader"));
    EXPECT_EQ(sig[2], QByteArray("version: 7.2.0.1"));
    EXPECT_EQ(kvpack({"sign", path("priv.key"), path("a.pkg")}).exitCode, 2)
        << "module and version are needed";

    // Without --module and --version, the names stored beside the signature are accepted as they
    // are; the runs below show that a given name must match.
    const ToolRun good = kvpack({"verify", "--key", path("pub.key"), path("a.pkg")});
    EXPECT_EQ(good.exitCode, 0) << qPrintable(good.err);
    EXPECT_TRUE(good.out.contains("signature good"));
    const ToolRun named = kvpack({"verify", "--key", path("pub.key"), "--module", "Kelvra Reader",
                                  "--version", "7.2.0.1", path("a.pkg")});
    EXPECT_EQ(named.exitCode, 0) << qPrintable(named.err);
    // The same signature read as another version's or another module's does not verify.
    const ToolRun otherVersion =
        kvpack({"verify", "--key", path("pub.key"), "--version", "7.3.0.0", path("a.pkg")});
    EXPECT_EQ(otherVersion.exitCode, 1);
    EXPECT_TRUE(otherVersion.err.contains("is not the maker's")) << qPrintable(otherVersion.err);
    const ToolRun otherModule =
        kvpack({"verify", "--key", path("pub.key"), "--module", "Plugin", path("a.pkg")});
    EXPECT_EQ(otherModule.exitCode, 1);

    ASSERT_EQ(kvpack({"keygen", path("priv2.key"), path("pub2.key")}).exitCode, 0);
    const ToolRun wrongKey = kvpack({"verify", "--key", path("pub2.key"), path("a.pkg")});
    EXPECT_EQ(wrongKey.exitCode, 1);
    EXPECT_TRUE(wrongKey.err.contains("is not the maker's")) << qPrintable(wrongKey.err);

    // This comes last because the checks above need the signature file. With --key a missing
    // signature is a failure, whereas the round-trip test verifies an unsigned package without a
    // key.
    QFile::remove(path("a.pkg.sig"));
    const ToolRun unsignedRun = kvpack({"verify", "--key", path("pub.key"), path("a.pkg")});
    EXPECT_EQ(unsignedRun.exitCode, 1);
    EXPECT_TRUE(unsignedRun.err.contains("a.pkg.sig")) << qPrintable(unsignedRun.err);
}

TEST_F(Kvpack, LargePackagesShowProgress)
{
    // Zeros pack fast; 65 MiB is past the size where a progress line starts.
    const QString tree = path("big");
    QDir().mkpath(tree);
    QFile f(tree + "/zeros.bin");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Growing an empty file fills it with zeros, here 68157440 bytes, without building them in
    // memory.
    ASSERT_TRUE(f.resize(65ll << 20));
    f.close();
    const ToolRun created = kvpack({"create", "-0", tree, path("big.pkg")});
    ASSERT_EQ(created.exitCode, 0) << qPrintable(created.err);
    EXPECT_TRUE(created.err.contains("pack 100%")) << qPrintable(created.err);
    // The package itself is small, so checking and unpacking it stay quiet.
    const ToolRun extracted = kvpack({"extract", path("big.pkg"), path("bigout")});
    ASSERT_EQ(extracted.exitCode, 0) << qPrintable(extracted.err);
    EXPECT_FALSE(extracted.err.contains('%')) << qPrintable(extracted.err);
    EXPECT_EQ(QFileInfo(path("bigout/zeros.bin")).size(), 65ll << 20);

    // This tree holds little more than 2 MiB, so it covers the quiet side of the size limit for
    // create.
    const ToolRun small = kvpack({"create", m_tree, path("small.pkg")});
    EXPECT_FALSE(small.err.contains('%')) << qPrintable(small.err);
}

TEST_F(Kvpack, Usage)
{
    struct Case
    {
        const char* name;
        QStringList args;
        int exitCode;
        const char* message;
    } cases[] = {
        {"no command", {}, 2, "no command given"},
        {"help", {"--help"}, 0, "Usage: kvpack"},
        {"help after a command", {"extract", "--help"}, 0, "Usage: kvpack"},
        {"unknown command", {"explode"}, 2, "unknown command"},
        {"create without output", {"create", "dir"}, 2, "create needs DIR and OUT"},
        {"missing package", {"list", "/nonexistent/p.pkg"}, 1, "cannot open"},
    };
    // Status 2 marks a malformed command line. A well-formed command on a package that isn't there
    // gives 1, and a help request gives 0 even when the command's arguments are missing.
    for (const Case& c : cases) {
        const ToolRun r = kvpack(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
        EXPECT_TRUE((r.out + r.err).contains(QLatin1String(c.message)))
            << c.name << ": " << qPrintable(r.out + r.err);
    }
}

} // namespace
