#include "dlgdownload.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "comm.h"
#include "csetup_commandline.h"
#include "cworkfolder.h"
#include "dlgmessage.h"
#include "downloadresume.h"
#include "kv_xml_parser.h"
#include "kvfzip.h"
#include "packagesignature.h"
#include "qhttpdownloads.h"
#include "ui_dlgdownload.h"
#include "updatedefine.h"
#include "updaterapp.h"
#include "updatersettings.h"

namespace {

const char* const kInstallQuestion = QT_TRANSLATE_NOOP(
    "DlgMessage",
    "Download completed. Please close Kelvra Reader when you complete your job, and click \"Install\".");
// What the user is told when the run ends without installing anything.
const char* const kMsgNoFolder = QT_TRANSLATE_NOOP(
    "DlgMessage", "Could not create a folder for the update. Kelvra Reader was not updated.");
const char* const kMsgDownloadFailed = QT_TRANSLATE_NOOP(
    "DlgMessage",
    "Could not download the update. Please check your network connection. Kelvra Reader was not updated.");
const char* const kMsgUnpackFailed =
    QT_TRANSLATE_NOOP("DlgMessage", "Could not unpack the downloaded update. Kelvra Reader was not updated.");
const char* const kMsgNotVerified = QT_TRANSLATE_NOOP(
    "DlgMessage",
    "Could not verify the downloaded update. It was not installed, and Kelvra Reader was not updated.");
const char* const kMsgConnection =
    QT_TRANSLATE_NOOP("DlgMessage", "Could not connect to the server. Please check your network connection.");
const char* const kMsgWriteFailed =
    QT_TRANSLATE_NOOP("DlgMessage", "Could not save the update. Please check the free disk space.");
const char* const kMsgNoSpace = QT_TRANSLATE_NOOP(
    "DlgMessage", "There is not enough free disk space for the update (%1 MB needed in \"%2\"). "
                  "Kelvra Reader was not updated.");
const char* const kMsgTooLarge = QT_TRANSLATE_NOOP(
    "DlgMessage",
    "The server sent more than the announced size of the update. Kelvra Reader was not updated.");
const char* const kMsgCannotStart = QT_TRANSLATE_NOOP(
    "DlgMessage", "Could not start the update installer \"%1\". Kelvra Reader was not updated.");

static_assert(sizeof(wchar_t) == sizeof(uint), "wide strings hold one UCS-4 code point per unit");

QString fromWide(const CKV_WideString& text)
{
    return QString::fromUcs4(reinterpret_cast<const uint*>(text.GetCStr()), text.GetLength());
}

// The parsed Setup.xml; null when it cannot be read, is empty or does not parse.
CXML_Element* parseSetupFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray data = file.readAll();
    if (data.isEmpty())
        return nullptr;
    return CXML_Element::Parse(data.constData(), data.size(), false, nullptr, nullptr);
}

// One entry of Setup.xml; only a "file" entry carries a path, parameter and common flag.
_SetupInfo* readSetupEntry(const CXML_Element& element, const QString& dir)
{
    auto* info = new _SetupInfo;
    if (element.GetTagName(false) != CKV_ByteStringC("file"))
        return info;
    QString name;
    Comm::forEachAttribute(element, [&](const CKV_ByteString& attrName, const CKV_WideString& value) {
        if (attrName == CKV_ByteStringC("name"))
            name = fromWide(value);
        else if (attrName == CKV_ByteStringC("parameter"))
            info->parameter = fromWide(value);
        else if (attrName == CKV_ByteStringC("iscommon"))
            info->isCommon = fromWide(value).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ? 1 : 0;
    });
    info->path = dir + name;
    return info;
}

} // namespace

DlgDownload::DlgDownload(UpdaterApp* app, QWidget* parent)
    : QMainWindow(parent), ui(new Ui_DlgDownload), m_app(app)
{
    ui->setupUi(this);
    setWindowFlags(Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    connect(ui->cancelButton, SIGNAL(clicked()), this, SLOT(cancel()));
    setWindowTitle(tr("Kelvra Updater"));
    setFixedSize(size());
    ui->descriptionEdit->setReadOnly(true);
    hide();
}

DlgDownload::~DlgDownload()
{
    // Stops a worker still running (the program is quitting) before its files go.
    delete m_worker;
    delete m_downloader;
    delete ui;
}

void DlgDownload::setSelectUpdates(QVector<MODULEINFO*> updates)
{
    m_selectedUpdates = updates;
}

void DlgDownload::startShowDownload()
{
    if (!m_selectedUpdates.isEmpty())
        downloadUpates();
}

QString DlgDownload::downloadDirectory()
{
    return CWorkFolder::defaultPath();
}

QString DlgDownload::unpackDirectory()
{
    return CWorkFolder::defaultPath() + QLatin1String(UpdateDefine::kUnpackFolderName) + QLatin1Char('/');
}

QString DlgDownload::targetNameFromUrl(const QString& url)
{
    return url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
}

qint64 DlgDownload::expectedSizeFromText(const QString& sizeText)
{
    // 64-bit: packages of 2 GiB and more are announced too.
    const int b = sizeText.indexOf(QLatin1Char('B'));
    const qint64 size = (b < 0 ? sizeText : sizeText.left(b)).toLongLong();
    return size > 0 ? size : 0;
}

qint64 DlgDownload::freeBytes(const QString& dir)
{
    struct statvfs vfs
    {
    };
    if (::statvfs(QFile::encodeName(dir).constData(), &vfs) != 0)
        return -1;
    return qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
}

bool DlgDownload::prepareOwnedDirectory(const QString& dir)
{
    return CWorkFolder::preparePrivateDirectory(dir);
}

bool DlgDownload::openWorkFolder()
{
    if (m_workFolder.isOpen())
        return true;
    const CWorkFolder::Status status = m_workFolder.open();
    if (status == CWorkFolder::Status::Ok)
        return true;
    qDebug() << "can not make path for store the downloads:" << downloadDirectory();
    failRun(DlgMessage::tr(status == CWorkFolder::Status::UnsafeTemp ? kMsgUnsafeTemp : kMsgNoFolder));
    return false;
}

void DlgDownload::downloadUpates()
{
    qDebug("Begin to download:");
    if (m_selectedUpdates.isEmpty())
        return;
    beginModule(m_selectedUpdates.first());

    // Opened once, after its check: every later step goes through its descriptor.
    m_workFolder = CWorkFolder();
    if (!openWorkFolder())
        return;
    const QString name = packageNameOrFail();
    if (name.isEmpty())
        return;
    const QString target = m_workFolder.descriptorPath(name);
    m_expectedSize = expectedSizeFromText(m_currentModule->strSize);
    if (finishIfAlreadyDownloaded(name, target) || !startTransfer(target, m_expectedSize))
        return;

    UpdaterApp::centreOnDesktop(this);
    activateWindow();
    show();
}

void DlgDownload::beginModule(MODULEINFO* module)
{
    // The description is the server's text: shown as it stands, never as markup.
    ui->descriptionEdit->setPlainText(module->strDescription);
    ui->timeRemainLabel->clear();

    m_currentModule = module;
    m_failed = false;
    m_downloadOffset = 0;
    delete m_downloader;
    m_downloader = new QHttpDownLoadS(nullptr, ui->progressBar, ui->timeRemainLabel, &m_downloadOffset);
}

QString DlgDownload::packageNameOrFail()
{
    // The name comes from the server: one that names the directory itself or its parent
    // would make the download replace something other than a file of ours.
    const QString name = targetNameFromUrl(m_currentModule->strUrl);
    if (!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."))
        return name;
    qDebug() << "can not name the download after the url:" << m_currentModule->strUrl;
    failRun(DlgMessage::tr(kMsgDownloadFailed));
    return QString();
}

bool DlgDownload::finishIfAlreadyDownloaded(const QString& name, const QString& target)
{
    // An unreadable size text (0) never matches a leftover empty file: it is downloaded again.
    // Only a download of ours of the release announced now counts: a file of that size
    // without its record may be an earlier release at the same URL.
    const qint64 expected = m_expectedSize;
    if (expected <= 0 || m_workFolder.regularFileSize(name) != expected ||
        !CDownloadResume::isComplete(target, m_currentModule->strUrl, expected))
        return false;
    QMetaObject::invokeMethod(m_downloader, "downloadProgress", Qt::DirectConnection, Q_ARG(qint64, expected),
                              Q_ARG(qint64, expected));
    // No download hashed this file: the worker hashes it whole while the window shows that.
    installDownloaded(target);
    return true;
}

bool DlgDownload::checkFreeSpace(qint64 needed)
{
    const qint64 available = freeBytes(m_workFolder.descriptorPath());
    if (needed <= 0 || available < 0 || available >= needed)
        return true;
    qDebug() << "not enough free space for the download:" << downloadDirectory() << "needs" << needed << "has"
             << available;
    failNoSpace(needed, downloadDirectory());
    return false;
}

void DlgDownload::failNoSpace(qint64 needed, const QString& dir)
{
    failRun(DlgMessage::tr(kMsgNoSpace)
                .arg(QString::number(double(needed) / 1024 / 1024, 'f', 1), QDir::toNativeSeparators(dir)));
}

// Continues a partial package an earlier run left (see CDownloadResume), else starts from 0.
bool DlgDownload::startTransfer(const QString& target, qint64 expected)
{
    const QString url = m_currentModule->strUrl;
    QByteArray validator;
    const qint64 offset = CDownloadResume::prepare(target, url, expected, &validator);
    if (!checkFreeSpace(expected - offset))
        return false;

    m_downloadOffset = offset;
    const bool configured = m_downloader->setUrlAndFilePath(QUrl(url), target, offset > 0);
    // Never more than announced; without an announced size, never more than the disk holds.
    m_downloader->setMaximumBytes(expected > 0 ? expected
                                               : qMax<qint64>(0, freeBytes(m_workFolder.descriptorPath())));
    m_downloader->setIfRange(validator);
    m_downloader->setAnnouncedSize(expected);
    if (offset > 0 && expected > 0)
        ui->progressBar->setValue(int(offset * 100 / expected)); // continuing: the bar starts there
    connect(m_downloader, SIGNAL(oneDownLoadFinish(QString)), this, SLOT(oneDownloadFinish(QString)));
    connect(m_downloader, SIGNAL(errorfinish(QString)), this, SLOT(errorfinish(QString)));
    connect(m_downloader, SIGNAL(replyAccepted(QString)), this, SLOT(recordValidator(QString)));
    // A URL the downloader refuses, or a target it cannot open, would leave a window that
    // waits for ever: end the run instead.
    if (!configured || !m_downloader->startDownLoads(false)) {
        qDebug() << "can not start the download:" << url;
        failRun(DlgMessage::tr(kMsgDownloadFailed));
        return false;
    }
    return true;
}

void DlgDownload::recordValidator(QString filePath)
{
    if (m_downloader && m_currentModule)
        CDownloadResume::record(filePath, m_currentModule->strUrl, m_expectedSize, m_downloader->validator());
}

void DlgDownload::oneDownloadFinish(QString filePath)
{
    if (m_failed)
        return; // the user was told the download failed: nothing after that installs
    // The downloader also ends this way when no answer, or an error status, came: only a
    // whole reply is the package.
    if (!m_downloader || !m_downloader->replyWhole()) {
        failUnfinishedTransfer(filePath);
        return;
    }
    installDownloaded(filePath);
}

void DlgDownload::failUnfinishedTransfer(const QString& filePath)
{
    const int status = m_downloader ? m_downloader->httpStatus() : 0;
    if (status == 0) {
        qDebug() << "The download got no answer from the server:" << filePath;
        endWithTransferFailure(filePath, QHttpDownLoadS::Failure::Network);
        return;
    }
    qDebug() << "The download was answered with status" << status << ":" << filePath;
    // 416: the bytes we have are not the start of the server's file; nothing to continue.
    if (status == 416)
        CDownloadResume::discard(filePath);
    else
        keepPartialForResume(filePath, QHttpDownLoadS::Failure::Network);
    failRun(DlgMessage::tr(kMsgDownloadFailed));
}

void DlgDownload::installDownloaded(const QString& filePath)
{
    if (filePath.isEmpty()) {
        failRun(DlgMessage::tr(kMsgDownloadFailed));
        return;
    }
    // The record stays beside the whole package until the installation has started: a run
    // killed while checking or unpacking lets the next run take the package as it is.
    if (!openWorkFolder())
        return;
    // The package is the file of that name in our folder, reached through its descriptor.
    startVerifyAndUnpack(targetNameFromUrl(filePath));
}

bool DlgDownload::recreateUnpackFolder(CWorkFolder::Fd* unpackDir)
{
    if (m_workFolder.recreateFolder(QLatin1String(UpdateDefine::kUnpackFolderName), unpackDir))
        return true;
    qDebug() << "can not make path for uncompress the updater:" << unpackDirectory();
    failRun(DlgMessage::tr(kMsgNoFolder));
    return false;
}

bool DlgDownload::startVerifyAndUnpack(const QString& name)
{
    if (!recreateUnpackFolder(&m_unpackDir))
        return false;
    m_package = CWorkFolder::Fd(m_workFolder.openFile(name, O_RDONLY));
    // An empty file is what a transfer that delivered nothing leaves behind: there is nothing
    // in it to verify or run, and the user is told the download failed.
    if (m_workFolder.regularFileSize(name) <= 0) {
        qDebug("Uncompress Failed");
        dropRejectedPackage(name);
        failRun(DlgMessage::tr(kMsgDownloadFailed));
        return false;
    }
    m_packageName = name;
    m_cancelRequested = false;
    m_worker = new CPackageWorker(workerJob(name), this);
    connect(m_worker, &CPackageWorker::progressed, this, &DlgDownload::showWorkerProgress);
    connect(m_worker, &CPackageWorker::finishedWith, this, &DlgDownload::workerFinished);
    showStage(CPackageWorker::Stage::Verifying);
    if (!isVisible()) {
        UpdaterApp::centreOnDesktop(this);
        show();
    }
    m_worker->start();
    return true;
}

CPackageWorker::Job DlgDownload::workerJob(const QString& name) const
{
    CPackageWorker::Job job;
    job.packageFd = m_package.get();
    job.unpackDirFd = m_unpackDir.get();
    job.packagePath = downloadDirectory() + name;
    job.publicKey = CUpdaterSettings::packagePublicKey();
    job.verify = !job.publicKey.isEmpty();
    if (m_currentModule) {
        job.signature = m_currentModule->strSignature.toUtf8();
        job.module = m_currentModule->strName;
        job.version = m_currentModule->strVersion;
    }
    if (m_app && m_app->m_cmd)
        job.installedVersion = m_app->m_cmd->getValue(QStringLiteral("version"));
    if (m_downloader)
        job.digest = m_downloader->digest();
    return job;
}

void DlgDownload::showStage(CPackageWorker::Stage stage)
{
    m_stage = stage;
    ui->timeRemainLabel->setText(stage == CPackageWorker::Stage::Verifying ? tr("Verifying the update...")
                                                                           : tr("Unpacking the update..."));
    ui->progressBar->setValue(0);
}

void DlgDownload::showWorkerProgress(CPackageWorker::Stage stage, qint64 done, qint64 total)
{
    if (!m_worker || m_cancelRequested)
        return;
    if (stage != m_stage)
        showStage(stage);
    ui->progressBar->setValue(total > 0 ? int(qBound<qint64>(0, done * 100 / total, 100)) : 0);
}

void DlgDownload::workerFinished(CPackageWorker::Outcome outcome, CPackageResult result)
{
    if (!m_worker)
        return;
    m_worker->wait();
    m_worker->deleteLater();
    m_worker = nullptr;
    m_package.reset();
    const QString name = m_packageName;
    if (m_cancelRequested || outcome == CPackageWorker::Outcome::Cancelled) {
        endCancelled();
        return;
    }
    switch (outcome) {
    case CPackageWorker::Outcome::NotVerified:
        dropRejectedPackage(name);
        failRun(DlgMessage::tr(kMsgNotVerified));
        return;
    case CPackageWorker::Outcome::UnpackFailed:
        failUnpacking(result, name);
        return;
    default:
        break;
    }
    // The question comes only now that every file is in place.
    hide();
    offerInstallation(m_unpackDir.get(), name);
}

// The downloaded package and its record stay: the next run takes it as it is.
void DlgDownload::endCancelled()
{
    qDebug() << "the update was cancelled while it was checked or unpacked; nothing was installed";
    CWorkFolder::Fd emptied;
    m_unpackDir.reset();
    m_workFolder.recreateFolder(QLatin1String(UpdateDefine::kUnpackFolderName), &emptied);
    close();
}

void DlgDownload::offerInstallation(int unpackDirFd, const QString& name)
{
    // The records take no part in the installation; they are read and released.
    QVector<_SetupInfo*> setupInfo;
    ParseSetupInfo(CWorkFolder::descriptorPath(unpackDirFd, QString()), setupInfo);
    const bool asked = askToInstall();
    const bool started = !asked || startInstallation(unpackDirFd);
    qDeleteAll(setupInfo);
    if (!started) {
        failRun(DlgMessage::tr(kMsgCannotStart).arg(m_failedProgram));
        return;
    }
    if (asked)
        removeInstalledPackage(name);
    close();
}

// Installed: the next release may come at the same URL with the same size, and must be
// fetched then, not taken from here.
void DlgDownload::removeInstalledPackage(const QString& name)
{
    m_workFolder.removeFile(name);
    m_workFolder.removeFile(name + QStringLiteral(".resume"));
    m_workFolder.removeFile(QLatin1String(UpdateDefine::kReplyFileName));
    qDebug() << "removed the installed package:" << downloadDirectory() + name;
}

bool DlgDownload::askToInstall()
{
    DlgMessage question(nullptr);
    question.setInformation(DlgMessage::tr(kInstallQuestion));
    question.setOkButtonText(DlgMessage::tr("Install"));
    UpdaterApp::centreOnDesktop(&question);
    question.exec();
    return question.m_accepted;
}

void DlgDownload::failUnpacking(const CPackageResult& result, const QString& name)
{
    qDebug() << "Uncompress Failed" << result.code();
    dropRejectedPackage(name);
    // A refused write (disk full, file too large, no permission) or a disk without room for
    // the files is the disk's fault, not the package's, and the user is told so.
    switch (result.kind()) {
    case CPackageResult::Kind::NoSpace:
        failNoSpace(result.needed(), unpackDirectory());
        break;
    case CPackageResult::Kind::WriteFailed:
        failRun(DlgMessage::tr(kMsgWriteFailed));
        break;
    default:
        failRun(DlgMessage::tr(kMsgUnpackFailed));
    }
}

bool DlgDownload::startInstallation(int unpackDirFd)
{
    const QString found = CWorkFolder::findProgram(unpackDirFd);
    if (!found.isEmpty())
        return startPackageProgram(unpackDirFd, found);
    return runReaderInstaller();
}

bool DlgDownload::startPackageProgram(int unpackDirFd, const QString& found)
{
    // Made executable and started through the unpack folder's descriptor.
    CWorkFolder::Fd keep;
    const QString program = CWorkFolder::programPath(unpackDirFd, found, &keep);
    if (CWorkFolder::makeExecutableAt(unpackDirFd, found) && QProcess::startDetached(program, QStringList()))
        return true;
    m_failedProgram = QDir::toNativeSeparators(unpackDirectory() + found);
    qDebug() << "can not start the package program:" << m_failedProgram;
    return false;
}

bool DlgDownload::runReaderInstaller()
{
    const int result = installUpdates(QString());
    qDebug() << "excute result:" << result;
    // -2: the installer is there but cannot be started (bad interpreter, no permission), so
    // nothing was installed. (A reader without an installer still gets its counter started.)
    if (result == -2) {
        m_failedProgram = QDir::toNativeSeparators(installerPath());
        qDebug() << "can not start the installer:" << m_failedProgram;
        return false;
    }

    const QString recorded =
        m_app && m_app->m_moduleManager ? m_app->m_moduleManager->m_recordedVersion : QString();
    const QString oldVersion =
        m_app && m_app->m_cmd ? m_app->m_cmd->getValue(QStringLiteral("version")) : QString();
    const QString pageletPath =
        m_app && m_app->m_cmd ? m_app->m_cmd->getValue(QStringLiteral("pageletpath")) : QString();
    QStringList arguments;
    arguments << QStringLiteral("/version") << recorded << QStringLiteral("/oldversion") << oldVersion;
    const QString counter = pageletPath + QStringLiteral("/countinstalltion");
    qDebug().nospace() << "countinstallpath: " << counter;
    QProcess::startDetached(counter, arguments);
    return true;
}

QString DlgDownload::installerPath()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromLatin1(UpdateDefine::kReaderOrganisation),
                       QString::fromLatin1(UpdateDefine::kReaderApplication));
    const QVariant oldPath = settings.value(QString::fromLatin1(UpdateDefine::kReaderKeyOldPath));
    const QString dir = oldPath.isNull() ? QCoreApplication::applicationDirPath() : oldPath.toString();
    return dir + QStringLiteral("/installUpdate");
}

int DlgDownload::installUpdates(QString args)
{
    const QString installer = installerPath();
    if (!QFile::exists(installer))
        return kNoInstaller;

    QProcess::execute(QStringLiteral("chmod"), QStringList() << QStringLiteral("-R") << QStringLiteral("755")
                                                             << QStringLiteral("--") << installer);
    return QProcess::execute(installer,
                             args.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts));
}

void DlgDownload::errorfinish(QString filePath)
{
    if (m_failed)
        return;
    endWithTransferFailure(filePath,
                           m_downloader ? m_downloader->failure() : QHttpDownLoadS::Failure::Stalled);
}

void DlgDownload::endWithTransferFailure(const QString& filePath, QHttpDownLoadS::Failure failure)
{
    m_failed = true;
    // Stopped before the user is told, so nothing that arrives while the warning is open (or
    // after it) completes, unpacks or installs.
    if (m_downloader) {
        m_downloader->disconnect(this);
        m_downloader->stopDownLoads();
    }
    keepPartialForResume(filePath, failure);
    if (m_app)
        m_app->m_exitStatus = UpdaterApp::kExitFailed;
    QMessageBox::warning(nullptr, QStringLiteral("Kelvra Reader"), failureText(failure), QMessageBox::Ok);
    close();
}

QString DlgDownload::failureText(QHttpDownLoadS::Failure failure)
{
    switch (failure) {
    case QHttpDownLoadS::Failure::WriteFailed:
        return DlgMessage::tr(kMsgWriteFailed);
    case QHttpDownLoadS::Failure::TooLarge:
        return DlgMessage::tr(kMsgTooLarge);
    case QHttpDownLoadS::Failure::Redirect:
        return DlgMessage::tr(kMsgDownloadFailed);
    default:
        return DlgMessage::tr(kMsgConnection);
    }
}

// A transfer that broke off or stalled keeps what it fetched when the next run can continue
// it (within the announced size, with the server's validator recorded); anything else goes.
void DlgDownload::keepPartialForResume(const QString& filePath, QHttpDownLoadS::Failure failure)
{
    if (filePath.isEmpty() || !m_currentModule)
        return;
    // A redirect not followed says nothing against the bytes already fetched.
    const bool resumable = failure == QHttpDownLoadS::Failure::Network ||
                           failure == QHttpDownLoadS::Failure::Stalled ||
                           failure == QHttpDownLoadS::Failure::Redirect;
    if (resumable)
        CDownloadResume::keepOrDiscard(filePath, m_currentModule->strUrl, m_expectedSize);
    else
        CDownloadResume::discard(filePath);
}

void DlgDownload::cancel()
{
    close();
}

void DlgDownload::closeEvent(QCloseEvent* event)
{
    if (!m_worker) {
        QMainWindow::closeEvent(event);
        return;
    }
    // The worker stops at its next piece and removes what it wrote; the window closes then.
    m_cancelRequested = true;
    m_worker->cancel();
    ui->cancelButton->setEnabled(false);
    event->ignore();
}

// A rejected package of the announced size would be taken as already complete by every later
// run and fail the same way for ever: remove it so the next run downloads it again.
void DlgDownload::dropRejectedPackage(const QString& name)
{
    m_workFolder.removeFile(name + QStringLiteral(".resume"));
    if (m_workFolder.removeFile(name))
        qDebug() << "removed the rejected package:" << downloadDirectory() + name;
}

void DlgDownload::failRun(const QString& message)
{
    m_failed = true;
    if (m_downloader) {
        m_downloader->disconnect(this);
        m_downloader->stopDownLoads();
    }
    if (m_app)
        m_app->m_exitStatus = UpdaterApp::kExitFailed;
    hide();
    DlgMessage dialog(nullptr);
    dialog.setInformation(message);
    dialog.setStandardButtonsOk();
    UpdaterApp::centreOnDesktop(&dialog);
    dialog.exec();
    // Before the event loop runs the flag ends the program; inside it closing the last
    // window does.
    if (m_app)
        m_app->m_finished = true;
    close();
}

void DlgDownload::ParseSetupInfo(QString dir, QVector<_SetupInfo*>& list)
{
    if (dir.isEmpty())
        return;
    list.clear();
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    if (!QDir(dir).exists())
        QDir().mkdir(dir);

    const std::unique_ptr<CXML_Element> root(parseSetupFile(dir + QStringLiteral("Setup.xml")));
    if (!root)
        return;
    Comm::forEachChildElement(
        *root, [&](const CXML_Element& element) { list.append(readSetupEntry(element, dir)); });
}
