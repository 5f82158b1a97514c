// The work folder: opened once after its check and reached through its descriptor, refused in
// a temporary directory others can change, and the package program found only among our own
// regular files. Real directories in a per-test temporary directory.
#include "cworkfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates or truncates the file and reports success only if the whole array was accepted. The
// default content makes the file one byte long.
bool writeFile(const QString& path, const QByteArray& data = "x")
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// An unreadable file and an empty one both give an empty array, so the tests compare against
// non-empty content.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Uses lstat so that a link reports on itself and not on its target. The mask drops the file type
// but keeps the sticky bit, and a missing path gives 0, which can't be mistaken for 0700.
mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// chmod is not subject to the umask, so the directory gets exactly the mode asked for. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void setMode(const QString& path, mode_t mode)
{
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << qPrintable(path);
}

// Each test works in its own temporary directory, which QTemporaryDir deletes together with the
// fixture.
class WorkFolder : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& rel) const { return m_dir.path() + QLatin1Char('/') + rel; }
    // A temporary directory of the given mode.
    QString temp(const char* name, mode_t mode)
    {
        const QString dir = path(QString::fromLatin1(name));
        // EXPECT is used because the ASSERT macros can't be used in a function that returns a
        // value.
        EXPECT_TRUE(QDir().mkpath(dir));
        setMode(dir, mode);
        return dir;
    }
    QTemporaryDir m_dir;
};

TEST_F(WorkFolder, TemporaryDirectoriesByMode)
{
    // Write permission for group or others is accepted only with the sticky bit: 0770 is refused,
    // 01770 and 0755 pass. With that bit set, other users can't rename or delete entries they
    // don't own, so the folder can't be exchanged under its name.
    struct Case
    {
        const char* name;
        mode_t mode;
        CWorkFolder::Status status;
    } cases[] = {
        {"private", 0700, CWorkFolder::Status::Ok},
        {"shared sticky", 01777, CWorkFolder::Status::Ok},
        {"readable by all", 0755, CWorkFolder::Status::Ok},
        {"writable by all without sticky bit", 0777, CWorkFolder::Status::UnsafeTemp},
        {"writable by the group without sticky bit", 0770, CWorkFolder::Status::UnsafeTemp},
        {"group-writable with sticky bit", 01770, CWorkFolder::Status::Ok},
    };
    for (const Case& c : cases) {
        const QString tempDir = temp(c.name, c.mode);
        CWorkFolder folder;
        EXPECT_EQ(folder.open(tempDir), c.status) << c.name;
        EXPECT_EQ(folder.isOpen(), c.status == CWorkFolder::Status::Ok) << c.name;
        // The path is filled in even when open() refuses, so a caller can't take a non-empty path
        // as a sign of success.
        EXPECT_EQ(folder.path(), tempDir + QStringLiteral("/KelvraPagelet/")) << c.name;
        // Refused before anything is made there.
        EXPECT_EQ(QFileInfo::exists(tempDir + QStringLiteral("/KelvraPagelet")),
                  c.status == CWorkFolder::Status::Ok)
            << c.name;
        if (c.status == CWorkFolder::Status::Ok) {
            // The folder is private whatever the mode of the directory around it, including 01777.
            EXPECT_EQ(modeOf(tempDir + QStringLiteral("/KelvraPagelet")), mode_t(0700)) << c.name;
        }
    }
}

TEST_F(WorkFolder, RefusesALinkAFileAndNarrowsItsOwnFolder)
{
    const QString linked = temp("linked", 0700);
    const QString elsewhere = temp("elsewhere", 0755);
    ASSERT_TRUE(QFile::link(elsewhere, linked + QStringLiteral("/KelvraPagelet")));
    CWorkFolder folder;
    // The target is an ordinary directory of the same user, so the link itself is the only ground
    // for refusal.
    EXPECT_EQ(folder.open(linked), CWorkFolder::Status::Unusable);
    EXPECT_EQ(modeOf(elsewhere), mode_t(0755)) << "the link's target is left alone";

    const QString filed = temp("filed", 0700);
    ASSERT_TRUE(writeFile(filed + QStringLiteral("/KelvraPagelet")));
    // The same object is used again after a refusal; the successful open further down shows that a
    // failed one leaves it usable.
    EXPECT_EQ(folder.open(filed), CWorkFolder::Status::Unusable);

    const QString open = temp("open", 0700);
    ASSERT_TRUE(QDir().mkpath(open + QStringLiteral("/KelvraPagelet")));
    // A folder of our own that is open to everyone is narrowed to 0700 and accepted, not refused.
    setMode(open + QStringLiteral("/KelvraPagelet"), 0777);
    EXPECT_EQ(folder.open(open), CWorkFolder::Status::Ok);
    EXPECT_EQ(modeOf(open + QStringLiteral("/KelvraPagelet")), mode_t(0700));
}

TEST_F(WorkFolder, RefusesSomeoneElsesFolderAndTemporaryDirectory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the superuser can give a directory to another user";
    const QString tempDir = temp("t", 0755);
    const QString foreign = tempDir + QStringLiteral("/KelvraPagelet");
    ASSERT_TRUE(QDir().mkpath(foreign));
    // The wide mode makes an unwanted change visible: if open() narrowed the folder before
    // checking its owner, 0700 would be found below.
    setMode(foreign, 0777);
    ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
    CWorkFolder folder;
    EXPECT_EQ(folder.open(tempDir), CWorkFolder::Status::Unusable);
    EXPECT_EQ(modeOf(foreign), mode_t(0777)) << "nothing is changed in someone else's directory";

    // Whoever owns the temporary directory may rename what is in it, sticky bit or not.
    const QString theirs = temp("theirs", 01777);
    // The same mode passes in TemporaryDirectoriesByMode, so the owner is the only difference that
    // can cause the refusal.
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
    EXPECT_EQ(folder.open(theirs), CWorkFolder::Status::UnsafeTemp);
}

// The attack: the folder is renamed away and another one, holding another program, put in its
// place. Everything done through the descriptor still reaches our folder.
TEST_F(WorkFolder, SwappedFolderIsNeverUsed)
{
    const QString tempDir = temp("swap", 0700);
    CWorkFolder folder;
    ASSERT_EQ(folder.open(tempDir), CWorkFolder::Status::Ok);
    CWorkFolder::Fd unpack;
    // The descriptor refers to the directory itself and not to its name, so it keeps reaching this
    // directory after the rename below.
    ASSERT_TRUE(folder.recreateFolder(QStringLiteral("uncompress"), &unpack));
    ASSERT_TRUE(
        writeFile(CWorkFolder::descriptorPath(unpack.get(), QStringLiteral("ours.run")), "#!/bin/sh\n"));

    const QString moved = tempDir + QStringLiteral("/moved");
    ASSERT_TRUE(QDir().rename(tempDir + QStringLiteral("/KelvraPagelet"), moved));
    // A second tree now stands at the original path, with its own program and package. Any step
    // that looked things up by path again would find these.
    ASSERT_TRUE(QDir().mkpath(tempDir + QStringLiteral("/KelvraPagelet/uncompress")));
    ASSERT_TRUE(writeFile(tempDir + QStringLiteral("/KelvraPagelet/uncompress/evil.run"), "#!/bin/sh\n"));
    ASSERT_TRUE(writeFile(tempDir + QStringLiteral("/KelvraPagelet/package.pkg"), "theirs"));

    EXPECT_EQ(CWorkFolder::findProgram(unpack.get()), QStringLiteral("ours.run"));
    // -1 stands for a missing file; a lookup by path would have found the six bytes of "theirs".
    EXPECT_EQ(folder.regularFileSize(QStringLiteral("package.pkg")), -1) << "their file is not in our folder";
    // Writing through the descriptor lands in the moved folder. The two reads check both sides:
    // ours has the new content and theirs is unchanged.
    ASSERT_TRUE(writeFile(folder.descriptorPath(QStringLiteral("package.pkg")), "ours"));
    EXPECT_EQ(readFile(moved + QStringLiteral("/package.pkg")), QByteArray("ours"));
    EXPECT_EQ(readFile(tempDir + QStringLiteral("/KelvraPagelet/package.pkg")), QByteArray("theirs"));
    EXPECT_TRUE(folder.removeFile(QStringLiteral("package.pkg")));
    EXPECT_TRUE(QFileInfo::exists(tempDir + QStringLiteral("/KelvraPagelet/package.pkg")));

    CWorkFolder::Fd keep;
    // A path below /proc/self/fd resolves only in a process that has that descriptor open. That is
    // why keep comes with the path and must stay open as long as the path is used, also across the
    // start of the program.
    const QString program = CWorkFolder::programPath(unpack.get(), QStringLiteral("ours.run"), &keep);
    EXPECT_TRUE(program.startsWith(QStringLiteral("/proc/self/fd/"))) << qPrintable(program);
    // canonicalFilePath resolves the descriptor link to the real file. Both sides go through it
    // because the temporary directory's own path may contain links.
    EXPECT_EQ(QFileInfo(program).canonicalFilePath(),
              QFileInfo(moved + QStringLiteral("/uncompress/ours.run")).canonicalFilePath());
    EXPECT_EQ(::fcntl(keep.get(), F_GETFD) & FD_CLOEXEC, 0) << "the started program inherits the descriptor";
    EXPECT_NE(::fcntl(folder.fd(), F_GETFD) & FD_CLOEXEC, 0) << "other programs do not";
}

TEST_F(WorkFolder, RecreateFolderRemovesLinksWithoutFollowingThem)
{
    const QString tempDir = temp("r", 0700);
    const QString outside = temp("outside", 0755);
    ASSERT_TRUE(writeFile(outside + QStringLiteral("/victim"), "original"));
    CWorkFolder folder;
    ASSERT_EQ(folder.open(tempDir), CWorkFolder::Status::Ok);
    const QString area = tempDir + QStringLiteral("/KelvraPagelet/uncompress");
    ASSERT_TRUE(QDir().mkpath(area + QStringLiteral("/deep/er")));
    ASSERT_TRUE(writeFile(area + QStringLiteral("/deep/er/f")));
    // Deleting a file needs write permission on its directory, not on the file, so a read-only
    // file must not stop the cleanup.
    setMode(area + QStringLiteral("/deep/er/f"), 0400);
    // A cleanup that descended into this link would delete the victim file outside. The checks at
    // the end look for that, and for a changed mode on the outside directory.
    ASSERT_TRUE(QFile::link(outside, area + QStringLiteral("/dirlink")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/victim"), area + QStringLiteral("/filelink")));
    setMode(area, 0777);

    CWorkFolder::Fd unpack;
    ASSERT_TRUE(folder.recreateFolder(QStringLiteral("uncompress"), &unpack));
    // Hidden and System are needed because QDir otherwise leaves out dot files and broken links,
    // and leftovers of that kind would go unnoticed.
    EXPECT_TRUE(QDir(area)
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
                    .isEmpty());
    EXPECT_EQ(modeOf(area), mode_t(0700));
    EXPECT_EQ(readFile(outside + QStringLiteral("/victim")), QByteArray("original"));
    EXPECT_EQ(modeOf(outside), mode_t(0755));
}

TEST_F(WorkFolder, ProgramIsTheFirstRegularFileOfOursByName)
{
    const QString dir = temp("programs", 0700);
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/a.run")));
    ASSERT_TRUE(writeFile(dir + QStringLiteral("/target")));
    // Ignoring case, the order is a.run, A0.run, B.run, b2.run, c.RUN, because '.' sorts before
    // digits.
    ASSERT_TRUE(QFile::link(dir + QStringLiteral("/target"), dir + QStringLiteral("/A0.run")));
    ASSERT_TRUE(writeFile(dir + QStringLiteral("/c.RUN")));
    ASSERT_TRUE(writeFile(dir + QStringLiteral("/B.run")));
    ASSERT_TRUE(writeFile(dir + QStringLiteral("/b2.run")));
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The directory and the link sort first but are no program; "B.run" comes before
    // "b2.run" ignoring case; "c.RUN" does not end with ".run".
    EXPECT_EQ(CWorkFolder::findProgram(fd), QStringLiteral("B.run"));
    ASSERT_TRUE(QFile::remove(dir + QStringLiteral("/B.run")));
    ASSERT_TRUE(QFile::remove(dir + QStringLiteral("/b2.run")));
    // c.RUN is still there as well, so this also shows that the ending is matched with its case.
    EXPECT_EQ(CWorkFolder::findProgram(fd), QString()) << "only a directory and a link are left";

    ASSERT_TRUE(writeFile(dir + QStringLiteral("/z.run"), "#!/bin/sh\n"));
    setMode(dir + QStringLiteral("/z.run"), 0600);
    EXPECT_TRUE(CWorkFolder::makeExecutableAt(fd, QStringLiteral("z.run")));
    // The execute bits are added to the existing mode: 0600 | 0111 = 0711, with read and write
    // left as they were.
    EXPECT_EQ(modeOf(dir + QStringLiteral("/z.run")), mode_t(0711));
    EXPECT_FALSE(CWorkFolder::makeExecutableAt(fd, QStringLiteral("A0.run"))) << "never through a link";
    EXPECT_EQ(modeOf(dir + QStringLiteral("/target")) & 0111, 0u);
    // The file is still regular and has the right ending, so its owner is all that rules it out
    // now. Changing the owner needs the superuser.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(QFile::encodeName(dir + QStringLiteral("/z.run")).constData(), 65534, 65534), 0);
        EXPECT_EQ(CWorkFolder::findProgram(fd), QString()) << "someone else's file is not ours";
    }
    ::close(fd);
}

TEST_F(WorkFolder, PrivateDirectoryByPath)
{
    // None of p, q or KelvraPagelet exists yet, so the missing parents have to be created on the
    // way.
    const QString dir = path("p/q/KelvraPagelet");
    EXPECT_TRUE(CWorkFolder::preparePrivateDirectory(dir));
    EXPECT_EQ(modeOf(dir), mode_t(0700));
    EXPECT_TRUE(CWorkFolder::preparePrivateDirectory(dir + QStringLiteral("/"))) << "accepted again";
    // The link leads to a directory of our own, so it is refused for being a link and not for its
    // owner.
    ASSERT_TRUE(QFile::link(path("p"), path("link")));
    EXPECT_FALSE(CWorkFolder::preparePrivateDirectory(path("link")));
}

} // namespace
