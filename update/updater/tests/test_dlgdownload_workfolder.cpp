// The work folder under attack, through the whole download window: the folder swapped for one
// holding another program while the user is asked to install, a temporary directory others
// can write without the sticky bit, a second local user trying the swap in a shared sticky
// temporary directory, and a directory named like the package's program.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QProcess>
#include <QTimer>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dlgdownload_fixture.h"
#include "packagesignature.h"

using namespace dlgtest;

namespace {

const char kSecondUser[] = "kvupdattacker";

QByteArray recorderScript(const QString& record)
{
    return QStringLiteral("#!/bin/sh\necho \"$0\" > '%1.part'\nmv '%1.part' '%1'\n").arg(record).toUtf8();
}

// Answers the dialogs itself, so that something can be done at the install question before
// it is answered: `atQuestion` runs once, just before OK is pressed there.
class InstallQuestion : public QObject
{
public:
    explicit InstallQuestion(std::function<void()> atQuestion) : m_atQuestion(std::move(atQuestion))
    {
        connect(&m_timer, &QTimer::timeout, this, &InstallQuestion::poll);
        m_timer.start(10);
    }
    QStringList texts;

private:
    void poll()
    {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || dialog->property("answered").toBool())
            return;
        dialog->setProperty("answered", true);
        QString text;
        for (QLabel* label : dialog->findChildren<QLabel*>())
            text += label->text();
        texts << text;
        if (text == QString::fromLatin1(kInstallQuestion) && m_atQuestion)
            m_atQuestion();
        QAbstractButton* ok = nullptr;
        if (auto* box = dialog->findChild<QDialogButtonBox*>())
            for (QAbstractButton* b : box->buttons())
                if (!ok && box->buttonRole(b) == QDialogButtonBox::AcceptRole)
                    ok = b;
        QTimer::singleShot(0, dialog, [dialog, ok] { ok ? ok->click() : dialog->reject(); });
    }

    std::function<void()> m_atQuestion;
    QTimer m_timer;
};

class WorkFolderAttack : public DownloadRunFixture
{
protected:
    void SetUp() override
    {
        DownloadRunFixture::SetUp();
        ourRecord = tmp.path() + QStringLiteral("/ours.txt");
        evilRecord = tmp.path() + QStringLiteral("/evil.txt");
        QString error;
        ASSERT_TRUE(CPackageSignature::generateKeyPair(&privateKey, &publicKey, &error));
    }
    void TearDown() override
    {
        if (!m_oldTemp.isNull())
            qputenv("TMPDIR", m_oldTemp);
        DownloadRunFixture::TearDown();
    }

    // A signed package with its own program, announced with a trusted key configured.
    MODULEINFO* signedModule()
    {
        const QByteArray package = buildPackage({{QStringLiteral("Setup.xml"), QByteArray("<setup/>")},
                                                 {QStringLiteral("a.run"), recorderScript(ourRecord)}});
        const QString scratch = tmp.path() + QStringLiteral("/scratch.pkg");
        EXPECT_TRUE(writeFile(scratch, package));
        QByteArray signature;
        QString error;
        EXPECT_TRUE(CPackageSignature::signFile(scratch, QStringLiteral("Kelvra Reader"),
                                                QStringLiteral("7.2"), privateKey, &signature, &error));
        testenv::writeUpdaterSetting(QString::fromLatin1(CUpdaterSettings::kKeyPublicKey),
                                     QString::fromLatin1(publicKey));
        MODULEINFO* module = addModule("/pkg/Reader_7.2.pkg", package);
        module->strSignature = QString::fromLatin1(signature);
        return module;
    }

    // Their folder, in place of ours: a program of theirs under our program's name and one more.
    void plantTheirFolder(const QString& work)
    {
        ASSERT_TRUE(QDir().mkpath(work + QStringLiteral("/uncompress")));
        for (const char* name : {"a.run", "0evil.run"}) {
            const QString program = work + QStringLiteral("/uncompress/") + QLatin1String(name);
            ASSERT_TRUE(writeFile(program, recorderScript(evilRecord)));
            ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 0755), 0);
        }
    }

    // Points the temporary directory at a fresh one of the given mode, reachable by others.
    QString useTemporaryDirectory(mode_t mode)
    {
        const QString dir = tmp.path() + QStringLiteral("/shared-tmp");
        EXPECT_TRUE(QDir().mkpath(dir));
        EXPECT_EQ(::chmod(QFile::encodeName(dir).constData(), mode), 0);
        // The test's own directories above it, so that a second user can reach it.
        for (const QString& up : {tmp.path(), QDir::tempPath(), QFileInfo(QDir::tempPath()).path()})
            ::chmod(QFile::encodeName(up).constData(), 0711);
        m_oldTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(dir));
        return dir;
    }

    void expectOursRanAlone()
    {
        EXPECT_EQ(waitForLines(ourRecord).size(), 1);
        QTest::qWait(300);
        EXPECT_FALSE(QFile::exists(evilRecord)) << "their program ran";
        EXPECT_FALSE(QFile::exists(installerRecord));
    }

    QString ourRecord;
    QString evilRecord;
    QByteArray privateKey;
    QByteArray publicKey;

private:
    QByteArray m_oldTemp;
};

// Done as the owner of the folder could do it (the temporary directory is private): renamed
// away and replaced between the unpacking and the start of the program.
TEST_F(WorkFolderAttack, FolderSwappedAtTheInstallQuestionRunsOnlyOurProgram)
{
    MODULEINFO* module = signedModule();
    const QString work = QDir::cleanPath(DlgDownload::downloadDirectory());
    InstallQuestion answer([&] {
        ASSERT_TRUE(QDir().rename(work, work + QStringLiteral("-moved")));
        plantTheirFolder(work);
    });
    window->setSelectUpdates({module});
    window->startShowDownload();
    expectOursRanAlone();
    EXPECT_TRUE(QFile::exists(work + QStringLiteral("-moved/uncompress/a.run")));
}

TEST_F(WorkFolderAttack, TemporaryDirectoryOthersCanWriteIsRefusedAndTold)
{
    const QString shared = useTemporaryDirectory(0777);
    MODULEINFO* module = signedModule();
    InstallQuestion answer(nullptr);
    LogCapture log;
    window->setSelectUpdates({module});
    window->startShowDownload();
    ASSERT_TRUE(waitFor([&] { return app->m_finished && answer.texts.size() == 1; }));
    EXPECT_EQ(answer.texts.value(0), QString::fromLatin1(DlgDownload::kMsgUnsafeTemp));
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(QDir(shared).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty())
        << "nothing is made there";
    EXPECT_TRUE(log.contains(QStringLiteral("lets other users rename what it holds")));
}

// The control: a shared temporary directory with the sticky bit is fine.
TEST_F(WorkFolderAttack, StickyTemporaryDirectoryInstalls)
{
    useTemporaryDirectory(01777);
    MODULEINFO* module = signedModule();
    InstallQuestion answer(nullptr);
    window->setSelectUpdates({module});
    window->startShowDownload();
    expectOursRanAlone();
}

// Runs fn as the second local user in a child process; its exit status is fn's result.
int asSecondUser(const std::function<int()>& fn)
{
    const passwd* user = ::getpwnam(kSecondUser);
    if (!user)
        return -1;
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(125);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A second local user tries the swap in a shared sticky temporary directory: the kernel stops
// the rename, their folder cannot take the place of ours, and only our program runs.
TEST_F(WorkFolderAttack, SecondUserCannotSwapTheFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a second local user can only be made (useradd) and played as root";
    if (!::getpwnam(kSecondUser) &&
        QProcess::execute(QStringLiteral("useradd"),
                          {QStringLiteral("-M"), QStringLiteral("-r"), QStringLiteral("-s"),
                           QStringLiteral("/usr/sbin/nologin"), QString::fromLatin1(kSecondUser)}) != 0)
        GTEST_SKIP() << "useradd could not create the second user " << kSecondUser;
    const QString shared = useTemporaryDirectory(01777);
    const QByteArray work = QFile::encodeName(shared + QStringLiteral("/KelvraPagelet"));
    const QByteArray moved = QFile::encodeName(shared + QStringLiteral("/theirs-moved"));
    const QByteArray unpack = QFile::encodeName(shared + QStringLiteral("/KelvraPagelet/uncompress"));
    MODULEINFO* module = signedModule();
    int renameResult = -2, plantResult = -2;
    InstallQuestion answer([&] {
        renameResult =
            asSecondUser([&] { return ::rename(work.constData(), moved.constData()) == 0 ? 0 : errno; });
        plantResult = asSecondUser([&] { return ::mkdir(unpack.constData(), 0777) == 0 ? 0 : errno; });
    });
    window->setSelectUpdates({module});
    window->startShowDownload();
    expectOursRanAlone();
    EXPECT_EQ(renameResult, EPERM) << "the sticky bit stops the rename";
    EXPECT_EQ(plantResult, EACCES) << "our folder is closed to them";
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(moved)));
}

// A directory named like the program is no program: the regular file after it is started,
// and without one the reader's installer runs.
TEST_F(WorkFolderAttack, DirectoryNamedLikeTheProgramIsNotStarted)
{
    MODULEINFO* module =
        addModule("/pkg/dir.pkg", buildPackage({{QStringLiteral("a.run/"), {}},
                                                {QStringLiteral("a.run/x"), "x"},
                                                {QStringLiteral("b.run"), recorderScript(ourRecord)}}));
    InstallQuestion answer(nullptr);
    window->setSelectUpdates({module});
    window->startShowDownload();
    expectOursRanAlone();
}

TEST_F(WorkFolderAttack, OnlyADirectoryNamedLikeTheProgramRunsTheInstaller)
{
    MODULEINFO* module = addModule(
        "/pkg/dir.pkg", buildPackage({{QStringLiteral("a.run/"), {}}, {QStringLiteral("a.run/x"), "x"}}));
    InstallQuestion answer(nullptr);
    window->setSelectUpdates({module});
    window->startShowDownload();
    EXPECT_EQ(waitForLines(installerRecord), lines({"argc=0"}));
}

} // namespace
