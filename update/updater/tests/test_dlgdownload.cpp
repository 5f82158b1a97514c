// The download window: its widgets, the download start rules and the whole sequence from
// download to installer and counter, against a loopback server and real scripts.
#include <QApplication>
#include <QDesktopWidget>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

#include "dlgdownload_fixture.h"
#include "downloadresume.h"
#include "packagesignature.h"
#include "ui_dlgdownload.h"

using namespace dlgtest;

namespace {

// The entry names the file with a forward slash, while the package below stores it with a
// backslash.
const QByteArray kSetupXml = "<setup><file name=\"bin/tool\" parameter=\"-q\" iscommon=\"true\"/></setup>";

// Builds a small package with a folder entry, which is a name ending in a backslash with no data,
// placed before the file inside it. Unpacking has to turn the backslashes into directories, since
// the tests read the result back as bin/tool.
QByteArray demoPackage()
{
    return buildPackage({{QStringLiteral("Setup.xml"), kSetupXml},
                         {QStringLiteral("bin\\"), QByteArray()},
                         {QStringLiteral("bin\\tool"), QByteArray("tool bytes")},
                         {QStringLiteral("readme.txt"), QByteArray("hello\n")}});
}

// Returns the whole st_mode including the file type, so that S_ISLNK can be applied to it; callers
// mask with 07777 to compare permissions. lstat keeps a link from being followed, and a failure
// gives 0.
mode_t modeOf(const QString& path)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

TEST(DlgDownloadWindow, BuiltAsDescribed)
{
    DlgDownload window(nullptr);
    Ui_DlgDownload* ui = window.ui;
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(window.objectName(), QStringLiteral("DlgDownload"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Kelvra Updater"));
    EXPECT_EQ(window.size(), QSize(604, 222));
    // Equal minimum and maximum sizes make the window fixed. The centring check in the first run
    // test relies on the same 604 by 222.
    EXPECT_EQ(window.minimumSize(), QSize(604, 222));
    EXPECT_EQ(window.maximumSize(), QSize(604, 222));
    EXPECT_FALSE(window.windowIcon().isNull());
    // Building the window must not show it. startShowDownload decides that, and in some runs the
    // window never appears at all.
    EXPECT_FALSE(window.isVisible());
    // Qt itself adds the title and system menu that any button hint needs.
    const Qt::WindowFlags hints =
        window.windowFlags() & ~Qt::WindowType_Mask & ~(Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
    // With the window type and Qt's own additions masked out, only minimize and close remain, so a
    // maximize button would fail here.
    EXPECT_EQ(hints, Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    EXPECT_EQ(window.centralWidget(), ui->centralwidget);
    ASSERT_EQ(ui->centralwidget->layout(), ui->verticalLayout);
    // The positions are checked one by one because the order in the layout is the order on screen,
    // from top to bottom.
    ASSERT_EQ(ui->verticalLayout->count(), 5);
    EXPECT_EQ(ui->verticalLayout->itemAt(0)->widget(), ui->timeRemainLabel);
    EXPECT_EQ(ui->verticalLayout->itemAt(1)->widget(), ui->progressBar);
    EXPECT_EQ(ui->verticalLayout->itemAt(2)->widget(), ui->descriptionLabel);
    EXPECT_EQ(ui->verticalLayout->itemAt(3)->widget(), ui->descriptionEdit);
    EXPECT_EQ(ui->verticalLayout->itemAt(4)->layout(), ui->horizontalLayout);
    ASSERT_EQ(ui->horizontalLayout->count(), 2);
    EXPECT_EQ(ui->horizontalLayout->itemAt(0)->spacerItem(), ui->horizontalSpacer);
    EXPECT_EQ(ui->horizontalSpacer->sizeHint(), QSize(40, 20));
    // The expanding spacer in front of the button takes the spare width and pushes the button to
    // the far end of the row.
    EXPECT_EQ(ui->horizontalSpacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(ui->horizontalLayout->itemAt(1)->widget(), ui->cancelButton);

    // This is the text the form starts with, before any download has supplied real figures.
    EXPECT_EQ(ui->timeRemainLabel->text(), QStringLiteral("Time Remaining: 31 seconds ( 0.16/1.56 MB)"));
    EXPECT_EQ(ui->progressBar->value(), 0);
    EXPECT_FALSE(ui->progressBar->isTextVisible());
    EXPECT_EQ(ui->descriptionLabel->text(), QStringLiteral("Description:"));
    EXPECT_TRUE(ui->descriptionEdit->isReadOnly());
    EXPECT_EQ(ui->cancelButton->text(), QStringLiteral("Cannel"));
    // No downloader exists before a download starts. EmptySelectionDoesNothing uses the same null
    // pointer to show that none was started.
    EXPECT_EQ(window.m_downloader, nullptr);
    EXPECT_EQ(window.m_downloadOffset, 0);
}

TEST(DlgDownloadWindow, CancelClosesTheWindow)
{
    DlgDownload window(nullptr);
    window.show();
    // The window has to be on screen before the click, otherwise the visibility check below would
    // pass without the button doing anything.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.ui->cancelButton->click();
    EXPECT_FALSE(window.isVisible());
}

// The text before the first upper-case B, or the whole text if there is none, must be a plain
// whole number. "12KB" leaves "12K" and "1.5B" leaves "1.5", so both give 0, as do negative
// numbers. Units are not converted: 0 means the size is unknown.
TEST(DlgDownloadRules, ExpectedSizeFromSizeText)
{
    const struct
    {
        const char* label;
        const char* text;
        // 64 bits are needed: 4294967296 is 2^32, one more than an unsigned 32-bit integer can
        // hold.
        qint64 expected;
    } cases[] = {
        {"bytes with B", "1536000B", 1536000},
        {"without B the whole text", "1536000", 1536000},
        {"text after the first B ignored", "12B34B", 12},
        {"decimal point", "1.5B", 0},
        {"other unit", "12KB", 0},
        {"megabytes", "3MB", 0},
        {"empty", "", 0},
        {"only B", "B", 0},
        {"not a number", "abcB", 0},
        {"beyond 32 bits (packages of 4 GiB)", "4294967296B", 4294967296LL},
        {"negative", "-5B", 0},
        {"lower-case b is not the unit", "100b", 0},
    };
    for (const auto& c : cases) {
        // Adds the label to any failure message, since all rows share the same check.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(DlgDownload::expectedSizeFromText(QString::fromUtf8(c.text)), c.expected);
    }
}

// The name is whatever follows the last slash of the raw text, without parsing or decoding the
// URL. So "get?f=a/b.pkg" gives "b.pkg", and a trailing slash gives an empty name. The result can
// also be a name unfit for a file, such as "..", which the download start has to refuse.
TEST(DlgDownloadRules, TargetNameFromUrl)
{
    const struct
    {
        const char* label;
        const char* url;
        const char* name;
    } cases[] = {
        {"plain", "http://host/pkg/Reader_7.2.pkg", "Reader_7.2.pkg"},
        {"query stays in the name", "http://host/get.php?file=a", "get.php?file=a"},
        {"query with a slash", "http://host/get?f=a/b.pkg", "b.pkg"},
        {"no slash: the whole text", "update.pkg", "update.pkg"},
        {"trailing slash: empty", "http://host/dir/", ""},
        {"encoded text kept as written", "http://host/a%20b.pkg", "a%20b.pkg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(DlgDownload::targetNameFromUrl(QString::fromUtf8(c.url)), QString::fromUtf8(c.name));
    }
}

TEST(DlgDownloadRules, WorkingDirectoryMustBeOurs)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString base = tmp.path();

    // Several parents are missing here and have to be created along with the directory itself.
    const QString fresh = base + QStringLiteral("/a/b/KelvraPagelet/");
    EXPECT_TRUE(DlgDownload::prepareOwnedDirectory(fresh));
    EXPECT_EQ(modeOf(fresh) & 07777, 0700u) << "created for the owner only";

    const QString wide = base + QStringLiteral("/wide");
    ASSERT_TRUE(QDir().mkdir(wide));
    // mkdir applies the umask, so the wide mode is set explicitly to be sure that there is
    // something to narrow.
    ASSERT_EQ(::chmod(QFile::encodeName(wide).constData(), 0777), 0);
    EXPECT_TRUE(DlgDownload::prepareOwnedDirectory(wide + QStringLiteral("/")));
    EXPECT_EQ(modeOf(wide) & 07777, 0700u) << "narrowed to the owner";

    const QString target = base + QStringLiteral("/target");
    ASSERT_TRUE(QDir().mkdir(target));
    // 0755 differs from the 0700 that the function sets, so a mode change made through the link
    // would show up on the target.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0755), 0);
    const QString link = base + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(target, link));
    // The slash at the end matters: the system resolves a link named with a trailing slash to its
    // target, so a check on the unchanged path would see a normal directory.
    EXPECT_FALSE(DlgDownload::prepareOwnedDirectory(link + QStringLiteral("/")));
    // The link must still be there, neither removed nor replaced by a fresh directory.
    EXPECT_TRUE(S_ISLNK(modeOf(link)));
    EXPECT_EQ(modeOf(target) & 07777, 0755u) << "a link's target is never touched";

    const QString file = base + QStringLiteral("/file");
    ASSERT_TRUE(writeFile(file, "x"));
    EXPECT_FALSE(DlgDownload::prepareOwnedDirectory(file));

    // Only the superuser can give a directory away, so this part is left out for other users while
    // the checks above still count.
    if (::geteuid() == 0) {
        const QString foreign = base + QStringLiteral("/foreign");
        ASSERT_TRUE(QDir().mkdir(foreign));
        ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0777), 0);
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        EXPECT_FALSE(DlgDownload::prepareOwnedDirectory(foreign));
        EXPECT_EQ(modeOf(foreign) & 07777, 0777u) << "someone else's directory is left alone";
    }
}

// Adds nothing to the fixture; it gives the run tests a suite name of their own.
class DlgDownloadRun : public DownloadRunFixture
{
};

TEST_F(DlgDownloadRun, WithoutRunFileInstallerThenCounter)
{
    const QByteArray package = demoPackage();
    ASSERT_FALSE(package.isEmpty());
    MODULEINFO* module = addModule("/pkg/Reader_7.2.pkg", package, QStringLiteral("Faster page rendering."));
    ModalAnswerer answerer({ModalAnswerer::Ok});
    LogCapture log;

    window->setSelectUpdates({module});
    window->startShowDownload();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->ui->descriptionEdit->toPlainText(), QStringLiteral("Faster page rendering."));
    const QRect desktop = QApplication::desktop()->geometry();
    EXPECT_EQ(window->pos(), QPoint((desktop.width() - 604) / 2, (desktop.height() - 222) / 2));

    ASSERT_EQ(waitForLines(counterRecord),
              lines({"argc=4", "/version", kRecordedVersion, "/oldversion", kInstalledVersion}));
    EXPECT_EQ(waitForLines(installerRecord), lines({"argc=0"}));
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }));

    ASSERT_EQ(answerer.seen.size(), 1);
    EXPECT_EQ(answerer.seen[0].className, QStringLiteral("DlgMessage"));
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kInstallQuestion));
    EXPECT_EQ(readFile(unpacked(QStringLiteral("Setup.xml"))), kSetupXml);
    EXPECT_EQ(readFile(unpacked(QStringLiteral("bin/tool"))), QByteArray("tool bytes"));
    EXPECT_EQ(readFile(unpacked(QStringLiteral("readme.txt"))), QByteArray("hello\n"));
    EXPECT_FALSE(QFile::exists(DlgDownload::downloadDirectory() + QStringLiteral("Reader_7.2.pkg")))
        << "removed once the installation started";
    EXPECT_EQ(window->ui->progressBar->value(), 100);
    EXPECT_EQ(window->m_downloadOffset, package.size());

    EXPECT_TRUE(log.contains(QStringLiteral("Begin to download:")));
    EXPECT_TRUE(log.contains(QStringLiteral("excute result: 0")));
    EXPECT_TRUE(log.contains(QStringLiteral("countinstallpath: \"%1/countinstalltion\"").arg(pageletDir)));
    EXPECT_TRUE(log.contains(QStringLiteral("installing an unsigned package")));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_FALSE(app->m_finished) << "the event loop ends the run when the window closes";
}

TEST_F(DlgDownloadRun, AlreadyCompleteSkipsTheDownload)
{
    const QByteArray package = demoPackage();
    MODULEINFO* module = addModule("/pkg/Reader_7.2.pkg", package);
    ASSERT_TRUE(DlgDownload::prepareOwnedDirectory(DlgDownload::downloadDirectory()));
    const QString target = DlgDownload::downloadDirectory() + QStringLiteral("Reader_7.2.pkg");
    ASSERT_TRUE(writeFile(target, package));
    // What a run that downloaded it whole and was killed before installing leaves.
    ASSERT_TRUE(CDownloadResume::record(target, module->strUrl, package.size(), "\"v1\""));
    ModalAnswerer answerer({ModalAnswerer::Ok});
    QStringList shownWhileVisible;
    QObject::connect(window->ui->progressBar, &QProgressBar::valueChanged, [&] {
        if (window->isVisible())
            shownWhileVisible << window->ui->timeRemainLabel->text();
    });

    window->setSelectUpdates({module});
    window->startShowDownload();

    // The file is hashed and unpacked on the worker while the window shows that; no download.
    EXPECT_FALSE(app->m_finished) << "the event loop ends the run when the window closes";
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->ui->timeRemainLabel->text(), QStringLiteral("Verifying the update..."));
    EXPECT_EQ(waitForLines(installerRecord), lines({"argc=0"}));
    EXPECT_EQ(waitForLines(counterRecord),
              lines({"argc=4", "/version", kRecordedVersion, "/oldversion", kInstalledVersion}));
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }));
    ASSERT_EQ(answerer.seen.size(), 1);
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kInstallQuestion));
    EXPECT_EQ(window->ui->progressBar->value(), 100);
    for (const QString& text : shownWhileVisible)
        EXPECT_TRUE(text == QLatin1String("Verifying the update...") ||
                    text == QLatin1String("Unpacking the update..."))
            << text.toStdString();
    EXPECT_EQ(readFile(unpacked(QStringLiteral("readme.txt"))), QByteArray("hello\n"));
    QTest::qWait(200);
    EXPECT_EQ(server.requestCount(), 0) << "no request may reach the server";
}

// A file of the announced size that no download of ours recorded may be an earlier release
// published at the same URL: it is fetched again, and the installed files are the new ones.
TEST_F(DlgDownloadRun, WholeSizedLeftoverWithoutItsRecordIsDownloadedAgain)
{
    const QByteArray package = demoPackage();
    MODULEINFO* module = addModule("/pkg/Reader_7.2.pkg", package);
    ASSERT_TRUE(DlgDownload::prepareOwnedDirectory(DlgDownload::downloadDirectory()));
    const QString target = DlgDownload::downloadDirectory() + QStringLiteral("Reader_7.2.pkg");
    ASSERT_TRUE(writeFile(target, QByteArray(package.size(), 'o')));
    ModalAnswerer answerer({ModalAnswerer::Ok});

    window->setSelectUpdates({module});
    window->startShowDownload();
    EXPECT_FALSE(waitForLines(installerRecord).isEmpty());
    EXPECT_EQ(readFile(unpacked(QStringLiteral("readme.txt"))), QByteArray("hello\n"));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_FALSE(QFile::exists(target)) << "removed once the installation started";
}

TEST_F(DlgDownloadRun, PartialLeftoverIsDownloadedAgain)
{
    const QByteArray package = demoPackage();
    MODULEINFO* module = addModule("/pkg/Reader_7.2.pkg", package);
    ASSERT_TRUE(DlgDownload::prepareOwnedDirectory(DlgDownload::downloadDirectory()));
    ASSERT_TRUE(
        writeFile(DlgDownload::downloadDirectory() + QStringLiteral("Reader_7.2.pkg"), package.left(10)));
    ModalAnswerer answerer({ModalAnswerer::Ok});

    window->setSelectUpdates({module});
    window->startShowDownload();
    EXPECT_FALSE(app->m_finished);
    ASSERT_EQ(waitForLines(counterRecord).size(), 5);
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.bytesSent(), package.size());
}

TEST_F(DlgDownloadRun, ThreeSelectedDownloadOnlyTheFirst)
{
    const QByteArray package = demoPackage();
    MODULEINFO* first = addModule("/pkg/first.pkg", package, QStringLiteral("first module"));
    MODULEINFO* second = addModule("/pkg/second.pkg", package, QStringLiteral("second module"));
    MODULEINFO* third = addModule("/pkg/third.pkg", package, QStringLiteral("third module"));
    ModalAnswerer answerer({ModalAnswerer::Ok, ModalAnswerer::Ok, ModalAnswerer::Ok});

    window->setSelectUpdates({first, second, third});
    window->startShowDownload();
    EXPECT_EQ(window->m_currentModule, first);
    EXPECT_EQ(window->ui->descriptionEdit->toPlainText(), QStringLiteral("first module"));
    ASSERT_EQ(waitForLines(counterRecord).size(), 5);
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }));
    QTest::qWait(300);

    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().at(0).path, QByteArray("/pkg/first.pkg"));
    EXPECT_EQ(answerer.seen.size(), 1);
    EXPECT_FALSE(QFile::exists(DlgDownload::downloadDirectory() + QStringLiteral("second.pkg")));
    EXPECT_FALSE(QFile::exists(DlgDownload::downloadDirectory() + QStringLiteral("third.pkg")));
}

TEST_F(DlgDownloadRun, TwoRunFilesStartOnlyTheFirstByName)
{
    const QString recordA = tmp.path() + QStringLiteral("/run-a.txt");
    const QString recordB = tmp.path() + QStringLiteral("/run-b.txt");
    // The script writes to a .part file and renames it at the end. The rename makes the record
    // appear in one step, so waitForLines can't read a half-written one.
    const auto runScript = [](const QString& record) {
        return QStringLiteral(
                   "#!/bin/sh\n{ echo \"argc=$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '%1.part'\n"
                   "mv '%1.part' '%1'\n")
            .arg(record)
            .toUtf8();
    };
    // Sorted ignoring case "a.run" comes first; a case-sensitive sort would pick "B.run".
    const QByteArray package = buildPackage({{QStringLiteral("Setup.xml"), kSetupXml},
                                             {QStringLiteral("B.run"), runScript(recordB)},
                                             {QStringLiteral("a.run"), runScript(recordA)}});
    MODULEINFO* module = addModule("/pkg/self.pkg", package);
    ModalAnswerer answerer({ModalAnswerer::Ok});
    LogCapture log;

    window->setSelectUpdates({module});
    window->startShowDownload();
    EXPECT_EQ(waitForLines(recordA), lines({"argc=0"}));
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }));
    // The second script, the installer and the counter would need a moment to leave their records,
    // so their absence means something only after a wait.
    QTest::qWait(500);

    EXPECT_FALSE(QFile::exists(recordB));
    EXPECT_FALSE(QFile::exists(installerRecord)) << "installUpdates must not run";
    EXPECT_FALSE(QFile::exists(counterRecord));
    // This line is logged after the installer step, so its absence shows that the step was skipped
    // and not merely that it failed.
    EXPECT_FALSE(log.contains(QStringLiteral("excute result:")));
    // All three execute bits are set on the program that is started. B.run was unpacked as well
    // but lacks the bit, so it is added to the chosen file and not during unpacking.
    const mode_t mode = modeOf(unpacked(QStringLiteral("a.run")));
    EXPECT_EQ(mode & (S_IXUSR | S_IXGRP | S_IXOTH), mode_t(S_IXUSR | S_IXGRP | S_IXOTH));
    EXPECT_EQ(modeOf(unpacked(QStringLiteral("B.run"))) & S_IXOTH, 0u);
}

TEST_F(DlgDownloadRun, MissingInstallerStillStartsTheCounter)
{
    // Without this program the installer step can't start anything, while the rest of the run
    // stays as usual.
    ASSERT_TRUE(QFile::remove(installDir + QStringLiteral("/installUpdate")));
    MODULEINFO* module = addModule("/pkg/Reader_7.2.pkg", demoPackage());
    ModalAnswerer answerer({ModalAnswerer::Ok});
    LogCapture log;

    window->setSelectUpdates({module});
    window->startShowDownload();
    EXPECT_EQ(waitForLines(counterRecord),
              lines({"argc=4", "/version", kRecordedVersion, "/oldversion", kInstalledVersion}));
    // The missing installer shows up only as a result code in the log. The counter is started all
    // the same, with the same arguments as after a successful installation.
    EXPECT_TRUE(log.contains(QStringLiteral("excute result: %1").arg(DlgDownload::kNoInstaller)));
    EXPECT_EQ(answerer.seen.size(), 1) << "nothing but the install question is shown";
}

TEST_F(DlgDownloadRun, DeclinedInstallRunsNothing)
{
    MODULEINFO* module = addModule("/pkg/Reader_7.2.pkg", demoPackage());
    ModalAnswerer answerer({ModalAnswerer::Cancel});

    window->setSelectUpdates({module});
    window->startShowDownload();
    // Both conditions are needed: the window is also hidden before the run starts, so that alone
    // would not show that the question had been answered.
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1 && !window->isVisible(); }));
    QTest::qWait(500);
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kInstallQuestion));
    EXPECT_FALSE(QFile::exists(installerRecord));
    EXPECT_FALSE(QFile::exists(counterRecord));
}

// Returns before a downloader is created and without ending the application, so m_finished stays
// false.
TEST_F(DlgDownloadRun, EmptySelectionDoesNothing)
{
    window->setSelectUpdates({});
    window->startShowDownload();
    EXPECT_EQ(window->m_downloader, nullptr);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(app->m_finished);
}

// Every way the run can end without installing: the user is told what failed, nothing runs
// and the run ends.
struct FailureCase
{
    // Also used as the test name, so it may contain only letters, digits and underscores and must
    // be unique.
    const char* label;
    // Runs in the test body, when the server and the directories of the fixture are ready. It
    // arranges the failure and returns the module to select.
    std::function<MODULEINFO*(DownloadRunFixture&)> prepare;
    const char* message;
    const char* logLine;
    // Number of requests the server must have seen: 0 for rows that fail before the network is
    // used or that find a leftover, 1 for rows that fail after the download.
    int requests;
};

const char* const kMsgDownload =
    "Could not download the update. Please check your network connection. Kelvra Reader was not updated.";

const FailureCase kFailures[] = {
    {"CorruptedPackage",
     [](DownloadRunFixture& f) {
         // One flipped bit leaves the length unchanged, so the download counts as complete and the
         // damage comes to light only when unpacking.
         QByteArray package = demoPackage();
         package[40] = char(package[40] ^ 0x01);
         return f.addModule("/pkg/bad.pkg", package);
     },
     "Could not unpack the downloaded update. Kelvra Reader was not updated.", "Uncompress Failed", 1},
    {"CorruptedLeftoverOfTheAnnouncedSize",
     [](DownloadRunFixture& f) {
         QByteArray package = demoPackage();
         package[40] = char(package[40] ^ 0x01);
         DlgDownload::prepareOwnedDirectory(DlgDownload::downloadDirectory());
         const QString target = DlgDownload::downloadDirectory() + QStringLiteral("bad.pkg");
         writeFile(target, package);
         MODULEINFO* m = f.addModule("/pkg/bad.pkg", package);
         // Recorded whole by an earlier run, which was killed before unpacking it.
         CDownloadResume::record(target, m->strUrl, package.size(), "\"v1\"");
         return m;
     },
     "Could not unpack the downloaded update. Kelvra Reader was not updated.",
     "removed the rejected package:", 0},
    {"EmptyDownload",
     [](DownloadRunFixture& f) {
         // The server delivers no bytes although 1000 are announced. The user is told about the
         // download, even though the log records the failure at the unpacking step.
         MODULEINFO* m = f.addModule("/pkg/empty.pkg", QByteArray());
         m->strSize = QStringLiteral("1000B");
         return m;
     },
     kMsgDownload, "The download was answered with status 416", 1},
    {"EmptyDownloadWithKeyConfigured",
     [](DownloadRunFixture& f) {
         // With a public key configured, an empty file must still be reported as a failed download
         // and not as a problem with the signature.
         QByteArray priv, pub;
         CPackageSignature::generateKeyPair(&priv, &pub, nullptr);
         testenv::writeUpdaterSetting(QString::fromLatin1(CUpdaterSettings::kKeyPublicKey),
                                      QString::fromLatin1(pub));
         MODULEINFO* m = f.addModule("/pkg/empty.pkg", QByteArray());
         m->strSize = QStringLiteral("1000B");
         // The signature is not empty, so a missing one can't be the reason for the failure.
         m->strSignature = QStringLiteral("c2lnbmF0dXJl");
         return m;
     },
     kMsgDownload, "The download was answered with status 416", 1},
    {"DownloadDirectoryIsALink",
     [](DownloadRunFixture& f) {
         // The link leads to a directory of our own, so only the fact that it is a link can stop
         // the run. cleanPath removes the trailing slash, with which no link could be created.
         const QString elsewhere = f.tmp.path() + QStringLiteral("/elsewhere");
         QDir().mkpath(elsewhere);
         QFile::link(elsewhere, QDir::cleanPath(DlgDownload::downloadDirectory()));
         return f.addModule("/pkg/Reader.pkg", demoPackage());
     },
     "Could not create a folder for the update. Kelvra Reader was not updated.",
     "can not make path for store the downloads:", 0},
    {"UrlTheDownloaderRefuses",
     [](DownloadRunFixture& f) {
         MODULEINFO* m = f.addModule("/pkg/Reader.pkg", demoPackage());
         // Only the scheme changes; the address still points to the running server, so a request
         // sent anyway would be counted.
         m->strUrl.replace(QStringLiteral("http://"), QStringLiteral("ftp://"));
         return m;
     },
     kMsgDownload, "can not start the download:", 0},
    {"UrlNamingTheParentDirectory",
     [](DownloadRunFixture& f) {
         MODULEINFO* m = f.addModule("/pkg/Reader.pkg", demoPackage());
         // The text after the last slash is "..", which as a file name would mean the directory
         // above the download directory. The run has to stop before anything is requested or
         // written.
         m->strUrl = f.server.url().toString() + QStringLiteral("/pkg/..");
         return m;
     },
     kMsgDownload, "can not name the download after the url:", 0},
};

// The fixture is already a gtest test class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DlgDownloadFailure : public DownloadRunFixture, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(DlgDownloadFailure, TellsTheUserAndEndsTheRun)
{
    const FailureCase& c = GetParam();
    // Must come before the start, because it creates the files and settings that the run is going
    // to find.
    MODULEINFO* module = c.prepare(*this);
    ModalAnswerer answerer({ModalAnswerer::Ok});
    LogCapture log;

    window->setSelectUpdates({module});
    window->startShowDownload();
    // Some rows fail inside startShowDownload and others only after the server has answered;
    // waiting for both conditions covers the two kinds alike.
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1 && app->m_finished; }));
    EXPECT_EQ(answerer.seen[0].className, QStringLiteral("DlgMessage"));
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(c.message));
    // On failure the whole captured log is printed, since the message alone does not tell at which
    // step the run ended.
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.logLine))) << log.all().toStdString();
    EXPECT_FALSE(window->isVisible());
    QTest::qWait(200);
    EXPECT_EQ(server.requestCount(), c.requests);
    EXPECT_FALSE(QFile::exists(installerRecord));
    EXPECT_FALSE(QFile::exists(counterRecord));
    // Even the rows that fail while unpacking must not leave a Setup.xml behind.
    EXPECT_FALSE(QFile::exists(unpacked(QStringLiteral("Setup.xml"))));
    // Kept, a rejected package of the announced size would fail every later run the same way.
    EXPECT_EQ(QDir(DlgDownload::downloadDirectory()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // Removes the link made by the row with the linked download directory. In the other rows the
    // path is a real directory, which QFile::remove does not delete.
    QFile::remove(QDir::cleanPath(DlgDownload::downloadDirectory()));
}

INSTANTIATE_TEST_SUITE_P(Cases, DlgDownloadFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
