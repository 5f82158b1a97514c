#include "updaterapp.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopWidget>
#include <QDir>
#include <QSettings>
#include <QWidget>

#include <memory>

#include <cstring>
#include <dlfcn.h>

#include "creadermodulemanager.h"
#include "csetup_commandline.h"
#include "dlgdownload.h"
#include "dlgmessage.h"
#include "dlgupdatechecking.h"
#include "updatedefine.h"
#include "updatelistener.h"

UpdaterApp::UpdaterApp(QObject* parent) : QObject(parent)
{
    m_cmd = new CSetup_CommandLine();
    // Hidden until the chosen updates are handed over; owned here, without a parent widget.
    m_downloadWindow = new DlgDownload(this);
    m_listener = new UpdateListener();
}

UpdaterApp::~UpdaterApp()
{
    delete m_cmd;
    m_cmd = nullptr;
    delete m_moduleManager;
    m_moduleManager = nullptr;
    delete m_downloadWindow;
    m_downloadWindow = nullptr;
    // The listener was created without a parent, so this delete is what frees it and releases its
    // port.
    delete m_listener;
    m_listener = nullptr;
}

void UpdaterApp::runUpdate()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, UpdateDefine::kReaderOrganisation,
                       UpdateDefine::kReaderApplication);
    const QVariant param = settings.value(UpdateDefine::kReaderKeyUpdateParam);
    if (param.isNull()) {
        m_finished = true;
        return;
    }
    const QString text = param.toString();
    qDebug("Updater Param: \"%s\"", qUtf8Printable(text));
    if (text.isEmpty()) {
        m_finished = true;
        return;
    }
    m_cmd->parserParam(text);
    // A second updater steps aside before it touches the probe port or the folder.
    if (!takeRunLock()) {
        m_finished = true;
        return;
    }
    // When another program holds the port, this one runs on without answering probes.
    m_listener->startListener();
    runUpdateVisible();
}

namespace {

// Runs the update check with its window until the check ends.
std::unique_ptr<DlgUpdateChecking> runUpdateCheck(CReaderModuleManager* moduleManager)
{
    std::unique_ptr<DlgUpdateChecking> checking(new DlgUpdateChecking(QStringLiteral("Update List")));
    checking->setModuleManager(moduleManager);
    checking->startUpdateCheck();
    UpdaterApp::centreOnDesktop(checking.get());
    checking->exec();
    return checking;
}

} // namespace

void UpdaterApp::runUpdateVisible()
{
    if (m_cmd->getValue("type") != QLatin1String("Update List")) {
        m_finished = true;
        return;
    }

    if (!m_moduleManager)
        m_moduleManager = new CReaderModuleManager(QStringLiteral("Update List"), this);
    // Destroyed on every way out of this function.
    const std::unique_ptr<DlgUpdateChecking> checking = runUpdateCheck(m_moduleManager);
    const int result = checking->m_result;
    if (result == DlgUpdateChecking::ResultNoReply || result == DlgUpdateChecking::ResultTimedOut) {
        endAfterFailedCheck(result);
        return;
    }
    if (result != DlgUpdateChecking::ResultFinished || !confirmDownload()) {
        m_finished = true;
        return;
    }
    m_downloadWindow->setSelectUpdates(m_moduleManager->m_selected);
    m_downloadWindow->startShowDownload();
}

bool UpdaterApp::takeRunLock()
{
    if (m_cmd->getValue("type") != QLatin1String("Update List"))
        return true; // nothing is done in the folder
    // A folder that cannot be used is told by the check, which opens it again.
    if (m_runFolder.open() != CWorkFolder::Status::Ok)
        return true;
    qint64 holder = 0;
    const CWorkFolder::RunLock lock = m_runFolder.lockRun(&m_runLock, &holder);
    if (lock != CWorkFolder::RunLock::Held)
        return true; // taken, or no lock to be had: the run goes on as it always did
    const QString by = holder > 0 ? QStringLiteral(" (process %1)").arg(holder) : QString();
    qDebug().noquote() << QStringLiteral("An update is already in progress%1; this run steps aside").arg(by);
    if (isManualRun())
        showMessage(DlgMessage::tr("An update is already in progress."), true);
    return false;
}

bool UpdaterApp::isManualRun() const
{
    return m_cmd->getValue("updater") == QLatin1String("Manual");
}

void UpdaterApp::endAfterFailedCheck(int checkResult)
{
    // The server could not be asked, or its answer not read: not the same as "nothing
    // new", so a manual run says so.
    qDebug() << "The update check ended without a usable reply";
    if (isManualRun())
        showMessage(checkFailureText(checkResult), true);
    finishFailed();
}

bool UpdaterApp::confirmDownload()
{
    const bool manual = isManualRun();
    if (m_moduleManager->m_selected.isEmpty()) {
        if (manual)
            showMessage(DlgMessage::tr("Kelvra Reader is already up to date."), true);
        return false;
    }
    if (!manual)
        return true;
    // One sentence with a place for the version, so that a translation may put it anywhere.
    const QString question =
        DlgMessage::tr("A new version (%1) of Kelvra Reader is available. Do you want to download it?")
            .arg(m_moduleManager->m_selected.first()->strVersion);
    return showMessage(question, false);
}

QString UpdaterApp::checkFailureText(int checkResult) const
{
    using Outcome = CReaderModuleManager::QueryOutcome;
    const Outcome outcome = checkResult == DlgUpdateChecking::ResultTimedOut || !m_moduleManager
                                ? Outcome::NoConnection
                                : m_moduleManager->queryOutcome();
    if (outcome == Outcome::FolderRefused &&
        m_moduleManager->workFolderStatus() == CWorkFolder::Status::UnsafeTemp)
        return DlgMessage::tr(DlgDownload::kMsgUnsafeTemp);
    if (outcome == Outcome::FolderRefused)
        return DlgMessage::tr("The update folder \"%1\" cannot be used, so Kelvra Reader cannot be updated. "
                              "It must be a folder of your own that nobody else can write to.")
            .arg(QDir::toNativeSeparators(m_moduleManager->refusedFolder()));
    if (outcome == Outcome::Unreadable)
        return DlgMessage::tr("The update server's reply could not be read. Please try again later.");
    return DlgMessage::tr("Could not connect to the server. Please check your network connection.");
}

void UpdaterApp::finishFailed()
{
    m_exitStatus = kExitFailed;
    m_finished = true;
}

bool UpdaterApp::showMessage(const QString& text, bool okOnly)
{
    DlgMessage message;
    message.setInformation(text);
    if (okOnly)
        message.setStandardButtonsOk();
    centreOnDesktop(&message);
    message.exec();
    // Read after exec() has returned, while the dialog on the stack still exists.
    return message.m_accepted;
}

namespace {

// The platform Qt would start with: "-platform" on the command line, else QT_QPA_PLATFORM,
// else xcb (this build's default); only the name, without its options or fallbacks.
QByteArray platformName(int argc, char** argv, QByteArray* display)
{
    QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0)
            platform = argv[i + 1];
        else if (std::strcmp(argv[i], "-display") == 0)
            *display = argv[i + 1];
    }
    platform = platform.split(';').value(0).split(':').value(0).trimmed();
    return platform.isEmpty() ? QByteArray("xcb") : platform;
}

// Asks the X server through libxcb, the library Qt's own xcb platform uses (loaded here only
// for the question, so the program does not link it).
bool xDisplayAnswers(const QByteArray& display)
{
    void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb)
        return true; // no libxcb: Qt's xcb platform cannot load either and says so itself
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
    bool answers = true;
    if (connect && hasError && disconnect) {
        void* connection = connect(display.constData(), nullptr);
        answers = connection && hasError(connection) == 0;
        if (connection)
            disconnect(connection);
    }
    ::dlclose(xcb);
    return answers;
}

} // namespace

QString UpdaterApp::displayProblem(int argc, char** argv)
{
    QByteArray display = qgetenv("DISPLAY");
    if (platformName(argc, argv, &display) != "xcb")
        return QString();
    if (display.isEmpty())
        return QStringLiteral("updater: no display is set (DISPLAY is empty), so no window can be shown; "
                              "nothing was checked or updated.");
    if (!xDisplayAnswers(display))
        return QStringLiteral("updater: the display \"%1\" cannot be reached, so no window can be shown; "
                              "nothing was checked or updated.")
            .arg(QString::fromLocal8Bit(display));
    return QString();
}

// Uses the dialog's current size, so it should be sized first. A 400 by 91 dialog on a 1920 by
// 1080 desktop moves to (760, 494), the halves being rounded down.
void UpdaterApp::centreOnDesktop(QWidget* dialog)
{
    const QRect desktop = QApplication::desktop()->geometry();
    dialog->move((desktop.width() - dialog->width()) / 2, (desktop.height() - dialog->height()) / 2);
}
