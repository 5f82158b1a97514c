// Setup.xml into records, and the reader's installer run from its installation directory.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "dlgdownload.h"
#include "dlgdownload_support.h"
#include "testenv.h"

namespace {

// Drives two DlgDownload methods against real files in temporary directories. ParseSetupInfo reads
// a Setup.xml written from a table row, and the resulting list is compared field by field with the
// expected records. installUpdates runs a shell script placed in the installation directory, and
// the test checks the return value, the file mode and the lines the script recorded. The fixture
// passes the installation directory through the reader's settings, so these are written before the
// call and cleared after each test. Parsed records belong to the caller, which deletes them.
struct ExpectedRecord
{
    const char* name;      // appended to the directory for path; nullptr: null path
    const char* parameter; // nullptr: null parameter
    int isCommon;
};

// An empty xml text still creates a zero-byte Setup.xml, unlike nullptr. Empty records mean the
// list must end up empty.
struct SetupCase
{
    const char* label;
    const char* xml; // nullptr: no Setup.xml at all
    std::vector<ExpectedRecord> records;
};

// One window serves all rows of a test, so a row would also show state left over from the parse
// before it.
class SetupInfoTest : public ::testing::Test
{
protected:
    DlgDownload window{nullptr};
};

TEST_F(SetupInfoTest, SetupXmlCases)
{
    const SetupCase cases[] = {
        {"file and other element",
         "<setup><file name=\"setup.sh\" parameter=\"-q\" iscommon=\"TRUE\"/><other name=\"x\" "
         "parameter=\"y\"/></setup>",
         {{"setup.sh", "-q", 1}, {nullptr, nullptr, 0}}},
        {"capitalised Name is ignored",
         "<setup><file Name=\"a.bin\" parameter=\"p\"/></setup>",
         {{"", "p", 0}}},
        {"iscommon in mixed case",
         "<setup><file name=\"a\" iscommon=\"tRuE\"/></setup>",
         {{"a", nullptr, 1}}},
        {"iscommon other value", "<setup><file name=\"a\" iscommon=\"yes\"/></setup>", {{"a", nullptr, 0}}},
        {"iscommon with a space",
         "<setup><file name=\"a\" iscommon=\" true\"/></setup>",
         {{"a", nullptr, 0}}},
        {"tag compared case-sensitively",
         "<setup><File name=\"a\" parameter=\"p\"/></setup>",
         {{nullptr, nullptr, 0}}},
        {"prefixed file tag counts", "<setup><x:file name=\"a\"/></setup>", {{"a", nullptr, 0}}},
        {"text between entries is skipped",
         "<setup>\n  some text\n  <file name=\"one\"/>more<file name=\"two\"/>\n</setup>",
         {{"one", nullptr, 0}, {"two", nullptr, 0}}},
        {"document order kept",
         "<r><b/><file name=\"z\"/><a/></r>",
         {{nullptr, nullptr, 0}, {"z", nullptr, 0}, {nullptr, nullptr, 0}}},
        {"nested path and any root name",
         "<anything><file name=\"bin/tool\"/></anything>",
         {{"bin/tool", nullptr, 0}}},
        {"unicode survives",
         "<s><file name=\"\xC3\x9C\x62\x65r \xF0\x9D\x84\x9E.txt\" parameter=\"\xE2\x82\xAC\"/></s>",
         {{"\xC3\x9C\x62\x65r \xF0\x9D\x84\x9E.txt", "\xE2\x82\xAC", 0}}},
        {"empty root", "<setup/>", {}},
        {"not xml", "just some words", {}},
        {"empty file", "", {}},
        {"missing file", nullptr, {}},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory per row keeps an earlier Setup.xml from satisfying the "missing file"
        // row.
        QTemporaryDir tmp;
        ASSERT_TRUE(tmp.isValid());
        const QString dir = tmp.path() + QStringLiteral("/");
        if (c.xml) {
            ASSERT_TRUE(dlgtest::writeFile(dir + QStringLiteral("Setup.xml"), QByteArray(c.xml)));
        }

        _SetupInfo stale;
        QVector<_SetupInfo*> list{&stale}; // earlier pointers are dropped, never deleted
        window.ParseSetupInfo(dir, list);
        // Stops the row before c.records is indexed out of range. Where no records are expected,
        // it also proves that the stale pointer is gone.
        ASSERT_EQ(list.size(), int(c.records.size()));
        for (int i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(i);
            const ExpectedRecord& e = c.records[size_t(i)];
            if (e.name) {
                EXPECT_EQ(list[i]->path, dir + QString::fromUtf8(e.name));
            } else {
                // isNull is needed here because QString treats null and empty as equal in a
                // comparison.
                EXPECT_TRUE(list[i]->path.isNull()) << list[i]->path.toStdString();
            }
            if (e.parameter) {
                EXPECT_EQ(list[i]->parameter, QString::fromUtf8(e.parameter));
            } else {
                EXPECT_TRUE(list[i]->parameter.isNull());
            }
            EXPECT_EQ(list[i]->isCommon, e.isCommon);
        }
        qDeleteAll(list);
    }
}

// QTemporaryDir::path() ends without a slash. The separator is needed twice, to find Setup.xml and
// to build the record's path.
TEST_F(SetupInfoTest, DirectoryWithoutSlashGetsOne)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(
        dlgtest::writeFile(tmp.path() + QStringLiteral("/Setup.xml"), "<s><file name=\"setup.sh\"/></s>"));
    QVector<_SetupInfo*> list;
    window.ParseSetupInfo(tmp.path(), list);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]->path, tmp.path() + QStringLiteral("/setup.sh"));
    qDeleteAll(list);
}

// Unlike a missing Setup.xml, which empties the list, an empty directory text returns with the old
// entries still in place.
TEST_F(SetupInfoTest, EmptyDirectoryTextLeavesListUntouched)
{
    _SetupInfo kept;
    QVector<_SetupInfo*> list{&kept};
    window.ParseSetupInfo(QString(), list);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0], &kept);
}

// The parent of "new" exists, so that directory can be made. For "a/b" the parent "a" is missing
// too, and nothing is created at that path.
TEST_F(SetupInfoTest, MissingDirectoryIsCreatedOneLevel)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = tmp.path() + QStringLiteral("/new");
    QVector<_SetupInfo*> list;
    window.ParseSetupInfo(dir, list);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_TRUE(QFileInfo(dir).isDir());

    const QString deep = tmp.path() + QStringLiteral("/a/b");
    window.ParseSetupInfo(deep, list);
    EXPECT_FALSE(QFileInfo(deep).exists());
}

// The installer is the reader's: a script in its installation directory that records its
// arguments and exits with a known status.
struct InstallCase
{
    const char* label;
    const char* script; // nullptr: the recorder (argc line, then the arguments)
    // Used only when script is nullptr; a script given as text sets its own outcome.
    int recorderExit;
    const char* args;
    // The installer's exit status, or -1 after a crash and -2 when it could not be started, as
    // QProcess::execute reports them.
    int expected;
    std::vector<const char*> recorded; // empty: nothing may be recorded
};

class InstallUpdatesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // The single and double spaces would break a command line that was split without quoting
        // the program path.
        installDir = tmp.path() + QStringLiteral("/Kelvra Reader dir/with  spaces");
        ASSERT_TRUE(QDir().mkpath(installDir));
        record = tmp.path() + QStringLiteral("/record.txt");
        testenv::writeReaderOldPath(installDir);
    }
    void TearDown() override { testenv::clearReaderSettings(); }

    QTemporaryDir tmp;
    QString installDir;
    QString record;
    DlgDownload window{nullptr};
};

TEST_F(InstallUpdatesTest, RunsInstallerAndReturnsItsStatus)
{
    const InstallCase cases[] = {
        {"empty argument text", nullptr, 0, "", 0, {"argc=0"}},
        {"exit status passed back", nullptr, 7, "", 7, {"argc=0"}},
        {"arguments split at white space", nullptr, 0, "  -a   b\tc\n", 0, {"argc=3", "-a", "b", "c"}},
        {"crashing installer", "#!/bin/sh\nkill -SEGV $$\n", 0, "", -1, {}},
        {"installer that cannot start", "no interpreter line, not a program\n", 0, "", -2, {}},
    };
    for (const InstallCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, the rows that expect no record would find the one written by an earlier
        // row.
        QFile::remove(record);
        const QString installer = installDir + QStringLiteral("/installUpdate");
        QFile::remove(installer);
        // Written without execute permission: the updater grants it before running.
        if (c.script) {
            ASSERT_TRUE(dlgtest::writeFile(installer, c.script));
            ASSERT_TRUE(QFile::setPermissions(installer, QFile::ReadOwner | QFile::WriteOwner));
        } else {
            ASSERT_TRUE(dlgtest::writeRecorderScript(installer, record, c.recorderExit, false));
        }

        EXPECT_EQ(window.installUpdates(QString::fromUtf8(c.args)), c.expected);

        struct stat st
        {
        };
        ASSERT_EQ(::stat(QFile::encodeName(installer).constData(), &st), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
        // exactly 0755. This holds for the crashing and unstartable rows too, as the mode changes
        // before the run.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        QStringList expected;
        for (const char* line : c.recorded)
            expected << QString::fromUtf8(line);
        if (expected.isEmpty()) {
            EXPECT_FALSE(QFile::exists(record));
        } else {
            EXPECT_EQ(dlgtest::waitForLines(record, 2000), expected);
        }
    }
}

// The "no installer" result must differ from the start failure, the crash and ordinary exit
// statuses, or a caller could not tell them apart.
TEST_F(InstallUpdatesTest, NoInstallerRunsNothing)
{
    const int result = window.installUpdates(QString());
    EXPECT_EQ(result, DlgDownload::kNoInstaller);
    for (int real : {-2, -1, 0, 1, 255})
        EXPECT_NE(result, real);
    EXPECT_FALSE(QFile::exists(installDir + QStringLiteral("/installUpdate")));
}

TEST_F(InstallUpdatesTest, WithoutOldPathUsesProgramDirectory)
{
    // Replaces the path stored by SetUp with an empty one, which makes installUpdates fall back to
    // the program's own directory.
    testenv::writeReaderOldPath(QString());
    const QString installer = QCoreApplication::applicationDirPath() + QStringLiteral("/installUpdate");
    // This directory outlives the test, so a file already there must be neither overwritten nor
    // deleted.
    ASSERT_FALSE(QFile::exists(installer)) << "left over from another run: " << installer.toStdString();
    ASSERT_TRUE(dlgtest::writeRecorderScript(installer, record, 3));
    const int result = window.installUpdates(QString());
    // Removed before the checks, so the script is gone whatever their outcome.
    QFile::remove(installer);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(dlgtest::waitForLines(record, 2000), QStringList{QStringLiteral("argc=0")});
}

} // namespace
