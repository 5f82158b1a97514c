// The whole update run as the demo makes it: the built updater started as a child process
// under Xvfb against the local update server, its dialogs answered with real key presses.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "dlgdownload_support.h"

namespace {

QString repositoryRoot()
{
    // This file lives in update/updater/tests/ of the checkout.
    return QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral("../../.."));
}

QString buildRoot()
{
    return QFileInfo(QStringLiteral(KVTOOLS_BINARY_DIR)).absolutePath();
}

bool isPng(const QString& path)
{
    return dlgtest::readFile(path).startsWith("\x89PNG\r\n\x1a\n");
}

TEST(EndToEnd, ManualRunFromCheckToInstallerAndCounter)
{
    for (const char* tool : {"Xvfb", "xdotool", "import"})
        ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            << tool << " is needed";
    const QString updater = QStringLiteral(UPDATER_BINARY);
    ASSERT_TRUE(QFileInfo(updater).isExecutable());
    ASSERT_TRUE(QFileInfo(buildRoot() + QStringLiteral("/tools/kvpack/kvpack")).isExecutable());
    ASSERT_TRUE(QFileInfo(buildRoot() + QStringLiteral("/tools/updateserver/kvupdateserver")).isExecutable());

    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    QProcess demo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // On a real X display Qt loads ICU (common and i18n libraries), whose one-time allocations
    // LeakSanitizer reports in sanitizer builds; they are the system's, so the child suppresses them.
    QStringList lsan = env.value(QStringLiteral("LSAN_OPTIONS")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    QByteArray suppressions;
    for (int i = lsan.size() - 1; i >= 0; --i) {
        if (lsan[i].startsWith(QLatin1String("suppressions="))) {
            suppressions += dlgtest::readFile(lsan[i].mid(int(qstrlen("suppressions=")))) + "\n";
            lsan.removeAt(i);
        }
    }
    // Run by hand, without the options in the environment: the project's own list.
    if (suppressions.isEmpty())
        suppressions = dlgtest::readFile(repositoryRoot() + QStringLiteral("/.ci/lsan.supp")) + "\n";
    suppressions += "leak:libicuuc.so\nleak:libicui18n.so\n";
    const QString suppressionFile = out.path() + QStringLiteral("/lsan.supp");
    ASSERT_TRUE(dlgtest::writeFile(suppressionFile, suppressions));
    // Without frame pointers in ICU the quick unwinder stops inside it, and a report whose
    // only frame lies in a library already unmapped at exit names no module to match.
    lsan << QStringLiteral("suppressions=") + suppressionFile << QStringLiteral("fast_unwind_on_malloc=0");
    env.insert(QStringLiteral("LSAN_OPTIONS"), lsan.join(QLatin1Char(':')));
    demo.setProcessEnvironment(env);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start(QStringLiteral("bash"),
               {repositoryRoot() + QStringLiteral("/scripts/demo.sh"), QStringLiteral("--headless"),
                QStringLiteral("--no-build"), QStringLiteral("--build-dir"), buildRoot(),
                QStringLiteral("--out"), out.path()});
    ASSERT_TRUE(demo.waitForStarted());
    const bool finished = demo.waitForFinished(300000);
    const QString transcript = QString::fromUtf8(demo.readAll());
    if (!finished)
        demo.kill();
    ASSERT_TRUE(finished) << transcript.toStdString();
    EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
    const QString work = out.path() + QStringLiteral("/work");
    const QString log = QString::fromUtf8(dlgtest::readFile(out.path() + QStringLiteral("/updater.log")));
    // The output folder goes with the test, so a failure shows the updater's own log too.
    EXPECT_EQ(demo.exitCode(), 0) << transcript.toStdString() << "\nupdater.log:\n" << log.toStdString();

    const QString serverLog =
        QString::fromUtf8(dlgtest::readFile(out.path() + QStringLiteral("/server.log")));

    // The check reached the server with the reader's parameters, then the package was fetched.
    EXPECT_TRUE(
        serverLog.contains(QStringLiteral("GET /addons/get_addons.php/get_addons.php?addon=Update%20List")))
        << serverLog.toStdString();
    EXPECT_TRUE(serverLog.contains(QStringLiteral("&version=7.1&build=5.0425"))) << serverLog.toStdString();
    EXPECT_TRUE(serverLog.contains(QStringLiteral("GET /packages/KelvraReader_7.2.0.1.pkg")))
        << serverLog.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Begin to download:"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("package signature verified:"))) << log.toStdString();

    // The package's files, unpacked where the updater unpacks them.
    const QString unpacked = work + QStringLiteral("/tmp/KelvraPagelet/uncompress/");
    EXPECT_TRUE(dlgtest::readFile(unpacked + QStringLiteral("Setup.xml"))
                    .contains("<file name=\"doc/WhatsNew.txt\""));
    EXPECT_TRUE(dlgtest::readFile(unpacked + QStringLiteral("doc/WhatsNew.txt"))
                    .startsWith("Kelvra Reader 7.2.0.1:"));
    EXPECT_EQ(dlgtest::readFile(unpacked + QStringLiteral("bin/reader-update.bin")),
              dlgtest::readFile(work + QStringLiteral("/payload/bin/reader-update.bin")));

    // The reader's installer without arguments, then its counter with the four arguments.
    EXPECT_EQ(dlgtest::readFile(work + QStringLiteral("/records/installUpdate.args")),
              QByteArray("argc=0\n"));
    EXPECT_EQ(dlgtest::readFile(work + QStringLiteral("/records/countinstalltion.args")),
              QByteArray("argc=4\n/version\n7.1.5.0500\n/oldversion\n7.1.5.0425\n"));
    EXPECT_TRUE(log.contains(QStringLiteral("excute result: 0"))) << log.toStdString();

    // A picture of each question the user answered: the offer and the "Install" question.
    const QStringList shots =
        QDir(out.path() + QStringLiteral("/screens")).entryList({QStringLiteral("*.png")});
    EXPECT_GE(shots.filter(QStringLiteral("-message.png")).size(), 2)
        << shots.join(QLatin1Char(' ')).toStdString();
    // The demo's server is paced so that the check dialog and the download window are seen.
    EXPECT_EQ(shots.filter(QStringLiteral("-checking.png")).size(), 1)
        << shots.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(shots.filter(QStringLiteral("-download.png")).size(), 1)
        << shots.join(QLatin1Char(' ')).toStdString();
    for (const QString& shot : shots)
        EXPECT_TRUE(isPng(out.path() + QStringLiteral("/screens/") + shot)) << shot.toStdString();

    // The demo kept to its own folder: the summary names what happened.
    const QString summary = QString::fromUtf8(dlgtest::readFile(out.path() + QStringLiteral("/summary.txt")));
    EXPECT_TRUE(
        summary.contains(QStringLiteral("\"/version\" \"7.1.5.0500\" \"/oldversion\" \"7.1.5.0425\"")))
        << summary.toStdString();
}

} // namespace
