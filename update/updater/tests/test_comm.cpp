// Wide strings to Qt strings, walking parsed XML, and directory removal (links removed as links,
// targets untouched, on real files in a per-test temporary directory).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "comm.h"
#include "kv_basic_bstring.h"
#include "kv_basic_wstring.h"
#include "kv_xml_parser.h"

namespace {

// A short write counts as failure because the byte count is compared with the full size. The QFile
// closes when the function returns, so the data is flushed before the caller's next step. The
// parent directory must already exist.
bool writeFile(const QString& path, const QByteArray& data = "x")
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type. A missing path gives 0, which a file
// with mode 0 would give too.
mode_t modeOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// QFileInfo::exists follows links and answers false for a dangling one, so a link left behind
// would look deleted. lstat sees the directory entry itself.
bool existsNoFollow(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

class CommTest : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no test builds paths from an
    // empty directory name.
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    QString path(const QString& rel) const { return m_tmp.path() + "/" + rel; }
    QTemporaryDir m_tmp;
};

struct WideCase
{
    const char* name;
    std::vector<wchar_t> chars; // the wide string's characters, NULs included
    QString text;
};

// The expected texts pin two rules: a NUL ends the text even when more characters follow, and a
// code point above U+FFFF becomes two UTF-16 units.
TEST(CommWs2qs, Table)
{
    const WideCase cases[] = {
        {"ASCII", {L'R', L'e', L'a', L'd'}, "Read"},
        {"empty", {}, ""},
        {"NUL in the middle ends the text", {L'a', L'b', 0, L'c'}, "ab"},
        {"leading NUL", {0, L'x'}, ""},
        {"latin-1 and BMP", {0xe9, 0x20ac}, QString::fromUtf8("\xc3\xa9\xe2\x82\xac")},
        {"astral code point becomes a surrogate pair", {0x1f600}, QString::fromUtf8("\xf0\x9f\x98\x80")},
    };
    for (const WideCase& c : cases) {
        // The length comes from the vector, so characters after a NUL are handed over as well. A
        // constructor that looks for the terminator would never pass on the "c" of the third row.
        const CKV_WideString wide(c.chars.data(), static_cast<KV_STRSIZE>(c.chars.size()));
        const QString out = Comm::ws2qs(wide);
        EXPECT_EQ(out, c.text) << c.name;
    }
    // QString compares a null and an empty string as equal, so this check accepts either one.
    EXPECT_EQ(Comm::ws2qs(CKV_WideString()), QString()) << "a null wide string";
    EXPECT_EQ(Comm::ws2qs(CKV_WideString(L"\U0001F600")).size(), 2);
}

TEST(CommXmlWalk, AttributesAndChildElementsComeInDocumentOrderAndTextIsPassedOver)
{
    // The attributes stand in reverse alphabetical order, so a walk that sorts them would fail.
    // Text surrounds the first child, and "z" sits one level deeper to show that the walk does not
    // descend.
    const char xml[] = R"(<r b="two" a="1">text<x n="first"/>more<y n="second"><z n="nested"/></y></r>)";
    // The length leaves out the literal's terminating NUL. The caller owns the parsed tree, hence
    // the unique_ptr.
    const std::unique_ptr<CXML_Element> root(CXML_Element::Parse(xml, sizeof xml - 1));
    ASSERT_TRUE(root);
    QStringList attributes;
    Comm::forEachAttribute(*root, [&](const CKV_ByteString& name, const CKV_WideString& value) {
        attributes << QString::fromLatin1(name.GetCStr(), name.GetLength()) + "=" + Comm::ws2qs(value);
    });
    EXPECT_EQ(attributes, (QStringList{"b=two", "a=1"}));
    QStringList children;
    Comm::forEachChildElement(*root,
                              [&](CXML_Element& child) { children << Comm::ws2qs(child.GetAttrValue("n")); });
    EXPECT_EQ(children, (QStringList{"first", "second"})) << "only direct children that are elements";
}

// An absent directory is a success, so a caller can clean up without testing for the directory
// first.
TEST_F(CommTest, DeleteDirOfMissingDirectoryIsTrue)
{
    EXPECT_TRUE(Comm::deleteDir(path("nothing-here")));
}

TEST_F(CommTest, DeleteDirRemovesWholeTreeIncludingReadOnlyAndHiddenFiles)
{
    const QString root = path("tree");
    ASSERT_TRUE(QDir().mkpath(root + "/a/b/c"));
    ASSERT_TRUE(writeFile(root + "/top.txt"));
    ASSERT_TRUE(writeFile(root + "/.hidden"));
    ASSERT_TRUE(writeFile(root + "/a/b/readonly.bin"));
    // Unlinking a file needs write permission on its directory, not on the file, so a read-only
    // file must not stop the removal. Entries whose names begin with a dot matter as well: one
    // left behind would keep its parent from being removed.
    ASSERT_TRUE(QFile::setPermissions(root + "/a/b/readonly.bin", QFileDevice::ReadOwner));
    ASSERT_TRUE(QDir().mkpath(root + "/.hiddendir"));
    ASSERT_TRUE(writeFile(root + "/.hiddendir/f"));

    EXPECT_TRUE(Comm::deleteDir(root));
    EXPECT_FALSE(existsNoFollow(root));
}

TEST_F(CommTest, DeleteDirAcceptsTrailingSeparator)
{
    const QString root = path("trail");
    ASSERT_TRUE(QDir().mkpath(root + "/sub"));
    ASSERT_TRUE(writeFile(root + "/sub/f"));
    EXPECT_TRUE(Comm::deleteDir(root + "/"));
    EXPECT_FALSE(existsNoFollow(root));
}

TEST_F(CommTest, DeleteDirRemovesLinkToFileAndLeavesTargetAndItsPermissions)
{
    const QString target = path("outside.txt");
    ASSERT_TRUE(writeFile(target, "keep me"));
    // chmod follows links, so a removal that changed the permissions of each entry first would
    // alter this target. The explicit mode gives the later comparison a known value.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    const QString root = path("withlink");
    ASSERT_TRUE(QDir().mkpath(root));
    ASSERT_TRUE(QFile::link(target, root + "/link.txt"));

    EXPECT_TRUE(Comm::deleteDir(root));
    EXPECT_FALSE(existsNoFollow(root));
    ASSERT_TRUE(QFileInfo::exists(target));
    EXPECT_EQ(modeOf(target), mode_t(0640));
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("keep me"));
}

// A test for "is a directory" that follows links is true for this entry, so the link test has to
// come first. Otherwise the recursion would delete "precious" outside the tree.
TEST_F(CommTest, DeleteDirRemovesLinkToDirectoryWithoutEnteringIt)
{
    const QString target = path("outside-dir");
    ASSERT_TRUE(QDir().mkpath(target + "/inner"));
    ASSERT_TRUE(writeFile(target + "/inner/precious"));
    const QString root = path("withdirlink");
    ASSERT_TRUE(QDir().mkpath(root));
    ASSERT_TRUE(QFile::link(target, root + "/dirlink"));

    EXPECT_TRUE(Comm::deleteDir(root));
    EXPECT_FALSE(existsNoFollow(root));
    EXPECT_TRUE(QFileInfo::exists(target + "/inner/precious"));
}

TEST_F(CommTest, DeleteDirRemovesDanglingLink)
{
    const QString root = path("dangling");
    ASSERT_TRUE(QDir().mkpath(root));
    // An existence test that follows links reports this entry as missing. If it were skipped for
    // that reason, the directory would not be empty and could not be removed.
    ASSERT_TRUE(QFile::link(path("never-existed"), root + "/broken"));
    EXPECT_TRUE(Comm::deleteDir(root));
    EXPECT_FALSE(existsNoFollow(root));
}

TEST_F(CommTest, DeleteDirOnALinkToADirectoryRemovesOnlyTheLink)
{
    // The unpack directory is named with a trailing separator; written so, a link in its
    // place must not be followed either.
    struct Case
    {
        const char* name;
        const char* suffix;
    };
    const Case cases[] = {{"plain path", ""}, {"trailing separator", "/"}, {"two separators", "//"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own target and alias, named after the row, so a failure in one row
        // leaves nothing in the way of the next.
        const QString target = path(QString("real-%1").arg(c.name));
        const QString alias = path(QString("alias-%1").arg(c.name));
        ASSERT_TRUE(QDir().mkpath(target + "/inner"));
        ASSERT_TRUE(writeFile(target + "/f"));
        ASSERT_TRUE(writeFile(target + "/inner/g"));
        ASSERT_TRUE(QFile::link(target, alias));

        // With a trailing slash the system resolves the link and looks at the directory behind it.
        // The separators therefore have to be taken off before the path is tested for being a
        // link.
        EXPECT_TRUE(Comm::deleteDir(alias + c.suffix));
        EXPECT_FALSE(existsNoFollow(alias));
        EXPECT_TRUE(QFileInfo::exists(target + "/f"));
        EXPECT_TRUE(QFileInfo::exists(target + "/inner/g"));
    }
}

TEST_F(CommTest, DeleteDirReportsFailureButTriesEveryEntry)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop the superuser from removing files";
    const QString root = path("partly");
    ASSERT_TRUE(QDir().mkpath(root + "/locked"));
    ASSERT_TRUE(writeFile(root + "/locked/stuck"));
    ASSERT_TRUE(writeFile(root + "/zz-after"));
    // Mode 0500 lets the directory be listed and entered but not changed, so "stuck" cannot be
    // unlinked. The checks below are EXPECTs, so the chmod back to 0700 still runs after a failure
    // and the temporary directory can be cleaned up.
    ASSERT_EQ(::chmod(QFile::encodeName(root + "/locked").constData(), 0500), 0);

    EXPECT_FALSE(Comm::deleteDir(root));
    EXPECT_TRUE(QFileInfo::exists(root + "/locked/stuck"));
    // This entry lies outside the locked directory, so nothing but giving up after the first
    // failure could leave it in place.
    EXPECT_FALSE(QFileInfo::exists(root + "/zz-after"));
    ::chmod(QFile::encodeName(root + "/locked").constData(), 0700);
}

} // namespace
