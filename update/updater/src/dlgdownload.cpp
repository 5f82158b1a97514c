#include "dlgdownload.h"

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

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comm.h"
#include "csetup_commandline.h"
#include "dlgmessage.h"
#include "kv_xml_parser.h"
#include "kvfzip.h"
#include "packagesignature.h"
#include "qhttpdownloads.h"
#include "ui_dlgdownload.h"
#include "updaterapp.h"
#include "updatersettings.h"

namespace {

const char* const kInstallQuestion =
    "Download completed. Please close Kelvra Reader when you complete your job, and click \"Install\".";
// What the user is told when the run ends without installing anything.
const char* const kMsgNoFolder = "Could not create a folder for the update. Kelvra Reader was not updated.";
const char* const kMsgDownloadFailed =
    "Could not download the update. Please check your network connection. Kelvra Reader was not updated.";
const char* const kMsgUnpackFailed = "Could not unpack the downloaded update. Kelvra Reader was not updated.";
const char* const kMsgNotVerified =
    "Could not verify the downloaded update. It was not installed, and Kelvra Reader was not updated.";

static_assert(sizeof(wchar_t) == sizeof(uint), "wide strings hold one UCS-4 code point per unit");

QString fromWide(const CKV_WideString& text)
{
    return QString::fromUcs4(reinterpret_cast<const uint*>(text.GetCStr()), text.GetLength());
}

} // namespace

DlgDownload::DlgDownload(UpdaterApp* app, QWidget* parent)
    : QMainWindow(parent), ui(new Ui_DlgDownload), m_app(app)
{
    ui->setupUi(this);
    setWindowFlags(Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    connect(ui->cancelButton, SIGNAL(clicked()), this, SLOT(cancel()));
    setWindowTitle(QStringLiteral("Kelvra Updater"));
    setFixedSize(size());
    ui->descriptionEdit->setReadOnly(true);
    hide();
}

DlgDownload::~DlgDownload()
{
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
    return QDir::tempPath() + QStringLiteral("/KelvraPagelet/");
}

QString DlgDownload::unpackDirectory()
{
    return QDir::tempPath() + QStringLiteral("/KelvraPagelet/uncompress/");
}

QString DlgDownload::targetNameFromUrl(const QString& url)
{
    return url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
}

qint64 DlgDownload::expectedSizeFromText(const QString& sizeText)
{
    const int b = sizeText.indexOf(QLatin1Char('B'));
    return (b < 0 ? sizeText : sizeText.left(b)).toInt();
}

bool DlgDownload::prepareOwnedDirectory(const QString& dir)
{
    const QString clean = QDir::cleanPath(dir);
    const QByteArray native = QFile::encodeName(clean);
    if (::mkdir(native.constData(), 0700) != 0) {
        if (errno == ENOENT) {
            if (!QDir().mkpath(QFileInfo(clean).path()))
                return false;
            if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    // The directory sits in the shared temporary directory: judge the directory actually
    // opened (never following a link) rather than the path, so nothing can be swapped in
    // between the test and the use.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st
    {
    };
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // Our own directory may have been made earlier with the default umask (the update query
    // uses it too); nobody else may read or plant files in it.
    if (ok && (st.st_mode & 077) != 0)
        ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

void DlgDownload::downloadUpates()
{
    qDebug("Begin to download:");
    if (m_selectedUpdates.isEmpty())
        return;
    MODULEINFO* module = m_selectedUpdates.first();

    ui->descriptionEdit->setText(module->strDescription);
    ui->timeRemainLabel->clear();

    m_currentModule = module;
    m_downloadOffset = 0;
    delete m_downloader;
    m_downloader = new QHttpDownLoadS(nullptr, ui->progressBar, ui->timeRemainLabel, &m_downloadOffset);

    const QString dir = downloadDirectory();
    if (!prepareOwnedDirectory(dir)) {
        qDebug() << "can not make path for store the downloads:" << dir;
        failRun(QString::fromLatin1(kMsgNoFolder));
        return;
    }

    // The name comes from the server: one that names the directory itself or its parent
    // would make the download replace something other than a file of ours.
    const QString name = targetNameFromUrl(module->strUrl);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        qDebug() << "can not name the download after the url:" << module->strUrl;
        failRun(QString::fromLatin1(kMsgDownloadFailed));
        return;
    }
    const QString target = dir + name;
    const qint64 expected = expectedSizeFromText(module->strSize);

    // An unreadable size text (0) never matches a leftover empty file: it is downloaded again.
    const QFileInfo existing(target);
    if (expected > 0 && existing.isFile() && existing.size() == expected) {
        QMetaObject::invokeMethod(m_downloader, "downloadProgress", Qt::DirectConnection,
                                  Q_ARG(qint64, expected), Q_ARG(qint64, expected));
        oneDownloadFinish(target);
        if (m_app)
            m_app->m_finished = true;
        return;
    }

    QFile::remove(target);
    const bool configured = m_downloader->setUrlAndFilePath(QUrl(module->strUrl), target);
    connect(m_downloader, SIGNAL(oneDownLoadFinish(QString)), this, SLOT(oneDownloadFinish(QString)));
    connect(m_downloader, SIGNAL(errorfinish(QString)), this, SLOT(errorfinish(QString)));
    // A URL the downloader refuses, or a target it cannot open, would leave a window that
    // waits for ever: end the run instead.
    if (!configured || !m_downloader->startDownLoads(false)) {
        qDebug() << "can not start the download:" << module->strUrl;
        failRun(QString::fromLatin1(kMsgDownloadFailed));
        return;
    }

    UpdaterApp::centreOnDesktop(this);
    activateWindow();
    show();
}

void DlgDownload::oneDownloadFinish(QString filePath)
{
    hide();
    if (filePath.isEmpty()) {
        failRun(QString::fromLatin1(kMsgDownloadFailed));
        return;
    }

    const QString unpackDir = unpackDirectory();
    Comm::deleteDir(unpackDir);
    if (!QDir(unpackDir).exists() && !prepareOwnedDirectory(unpackDir)) {
        qDebug() << "can not make path for uncompress the updater:" << unpackDir;
        failRun(QString::fromLatin1(kMsgNoFolder));
        return;
    }

    // An empty file is what a transfer that delivered nothing leaves behind: there is nothing
    // in it to verify or run, and the user is told the download failed.
    const bool empty = QFileInfo(filePath).size() == 0;
    if (!empty && !verifyPackage(filePath)) {
        dropRejectedPackage(filePath);
        failRun(QString::fromLatin1(kMsgNotVerified));
        return;
    }

    CKV_Fzip fzip;
    QString package = filePath;
    QString target = unpackDir;
    if (fzip.Unzip2(package, target) <= 0) {
        qDebug("Uncompress Failed");
        dropRejectedPackage(filePath);
        failRun(QString::fromLatin1(empty ? kMsgDownloadFailed : kMsgUnpackFailed));
        return;
    }

    // The records take no part in the installation; they are read and released.
    QVector<_SetupInfo*> setupInfo;
    ParseSetupInfo(unpackDir, setupInfo);

    DlgMessage question(nullptr);
    question.setInformation(QString::fromLatin1(kInstallQuestion));
    question.setOkButtonText(QStringLiteral("Install"));
    UpdaterApp::centreOnDesktop(&question);
    question.exec();
    if (question.m_accepted)
        startInstallation(unpackDir);

    qDeleteAll(setupInfo);
    setupInfo.clear();
    close();
}

bool DlgDownload::verifyPackage(const QString& filePath)
{
    const QByteArray key = CUpdaterSettings::packagePublicKey();
    if (key.isEmpty()) {
        qWarning() << "no package key configured, installing an unsigned package:" << filePath;
        return true;
    }
    const QByteArray signature = m_currentModule ? m_currentModule->strSignature.toUtf8() : QByteArray();
    if (signature.isEmpty()) {
        qWarning() << "package has no signature, not installed:" << filePath;
        return false;
    }
    // The file checked is the one unpacked next; it lies in our owner-only directory, so
    // nobody else can replace it in between.
    QString error;
    if (!CPackageSignature::verifyFile(filePath, signature, key, &error)) {
        qWarning() << "package signature does not verify, not installed:" << filePath << error;
        return false;
    }
    qDebug() << "package signature verified:" << filePath;
    return true;
}

void DlgDownload::startInstallation(const QString& unpackDir)
{
    const QFileInfoList programs = QDir(unpackDir).entryInfoList(QStringList() << QStringLiteral("*.run"));
    if (!programs.isEmpty()) {
        const QString program = programs.first().absoluteFilePath();
        QProcess::execute(QStringLiteral("chmod"),
                          QStringList() << QStringLiteral("a+x") << QStringLiteral("--") << program);
        if (!QProcess::startDetached(program, QStringList()))
            qDebug() << "can not start the package program:" << program;
        return;
    }

    const int result = installUpdates(QString());
    qDebug() << "excute result:" << result;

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
}

int DlgDownload::installUpdates(QString args)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kelvra Software"),
                       QStringLiteral("Kelvra Reader"));
    const QVariant oldPath = settings.value(QStringLiteral("Pagelet_UpdateOldPath"));
    const QString dir = oldPath.isNull() ? QCoreApplication::applicationDirPath() : oldPath.toString();
    const QString installer = dir + QStringLiteral("/installUpdate");
    if (!QFile::exists(installer))
        return kNoInstaller;

    QProcess::execute(QStringLiteral("chmod"), QStringList() << QStringLiteral("-R") << QStringLiteral("755")
                                                             << QStringLiteral("--") << installer);
    return QProcess::execute(installer,
                             args.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts));
}

void DlgDownload::errorfinish(QString filePath)
{
    Q_UNUSED(filePath);
    QMessageBox::warning(
        nullptr, QStringLiteral("Kelvra Reader"),
        QStringLiteral("Could not connect to the server. Please check your network connection."),
        QMessageBox::Ok);
    close();
}

void DlgDownload::cancel()
{
    close();
}

// A rejected package of the announced size would be taken as already complete by every later
// run and fail the same way for ever: remove it so the next run downloads it again.
void DlgDownload::dropRejectedPackage(const QString& filePath)
{
    if (QFile::remove(filePath))
        qDebug() << "removed the rejected package:" << filePath;
}

void DlgDownload::failRun(const QString& message)
{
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

    QFile file(dir + QStringLiteral("Setup.xml"));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray data = file.readAll();
    file.close();
    if (data.isEmpty())
        return;
    CXML_Element* root = CXML_Element::Parse(data.constData(), data.size(), false, nullptr, nullptr);
    if (!root)
        return;

    const int children = root->CountChildren();
    for (int i = 0; i < children; ++i) {
        if (root->GetChildType(i) != CXML_Element::Element)
            continue;
        CXML_Element* element = root->GetElement(i);
        if (!element)
            continue;
        auto* info = new _SetupInfo;
        if (element->GetTagName(false) == CKV_ByteStringC("file")) {
            QString name;
            const int attrs = element->CountAttrs();
            for (int a = 0; a < attrs; ++a) {
                CKV_ByteString prefix;
                CKV_ByteString attrName;
                CKV_WideString value;
                element->GetAttrByIndex(a, prefix, attrName, value);
                if (attrName == CKV_ByteStringC("name"))
                    name = fromWide(value);
                else if (attrName == CKV_ByteStringC("parameter"))
                    info->parameter = fromWide(value);
                else if (attrName == CKV_ByteStringC("iscommon"))
                    info->isCommon =
                        fromWide(value).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ? 1 : 0;
            }
            info->path = dir + name;
        }
        list.append(info);
    }
    delete root;
}
