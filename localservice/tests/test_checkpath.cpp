/*
 * Checks where CCheckPath places its data directory and that asking for the path creates it on
 * disk. The directory is removed before the call under test, so finding it afterwards proves that
 * the call made it.
 */
#include "checkpath.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// The test main points XDG_DATA_HOME at a private temporary directory.
TEST(CheckPathTest, DataDirectoryIsCreatedUnderAppData)
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // Guards the recursive removal below: the test ends here if the path lies outside the
    // temporary directory.
    ASSERT_TRUE(appData.startsWith(qEnvironmentVariable("XDG_DATA_HOME"))) << qPrintable(appData);
    QDir(appData).removeRecursively();

    const QString path = CCheckPath::GetProgramDataPath();
    EXPECT_EQ(path, appData + QStringLiteral("/KelvraTethra/"));
    EXPECT_TRUE(QFileInfo(path).isDir());
}

TEST(CheckPathTest, DataBasePathIsTheSameDirectory)
{
    // This call just learns the path; GetDataBasePath must then recreate the removed directory by
    // itself.
    const QString program = CCheckPath::GetProgramDataPath();
    QDir(program).removeRecursively();
    const QString db = CCheckPath::GetDataBasePath();
    EXPECT_EQ(db, program);
    EXPECT_TRUE(db.endsWith(QStringLiteral("/KelvraTethra/")));
    EXPECT_TRUE(QFileInfo(db).isDir());
}

TEST(CheckPathTest, WorkPathIsEmpty)
{
    EXPECT_TRUE(CCheckPath::GetWorkPath().isEmpty());
}

} // namespace
