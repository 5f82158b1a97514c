#include "updaterapp.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopWidget>
#include <QDir>
#include <QSettings>
#include <QWidget>

#include <memory>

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
    // When another updater holds the port, this one runs on without answering probes.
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
    return message.m_accepted;
}

void UpdaterApp::centreOnDesktop(QWidget* dialog)
{
    const QRect desktop = QApplication::desktop()->geometry();
    dialog->move((desktop.width() - dialog->width()) / 2, (desktop.height() - dialog->height()) / 2);
}
