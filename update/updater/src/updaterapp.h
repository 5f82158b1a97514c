#pragma once
// The controller of one update run: reads the reader's parameters, runs the update check and
// hands the chosen updates to the download window.
#include <QObject>
#include <QString>

#include "cworkfolder.h"

class CSetup_CommandLine;
class CReaderModuleManager;
class DlgDownload;
class UpdateListener;
class QWidget;

class UpdaterApp : public QObject
{
    Q_OBJECT
public:
    explicit UpdaterApp(QObject* parent = nullptr);
    ~UpdaterApp() override;

    void runUpdate();
    void runUpdateVisible();

    // Before the application is built: why its windows cannot be shown (the X display it
    // would use is not set or not reachable), or an empty text when they can.
    static QString displayProblem(int argc, char** argv);

    // Moves a dialog to the centre of the desktop before it is shown.
    static void centreOnDesktop(QWidget* dialog);
    // Shows the updater's message dialog modally, centred; true when the user pressed OK.
    static bool showMessage(const QString& text, bool okOnly);

    CSetup_CommandLine* m_cmd = nullptr;
    CReaderModuleManager* m_moduleManager = nullptr;
    DlgDownload* m_downloadWindow = nullptr;
    UpdateListener* m_listener = nullptr;
    // Set when the run is over and main must not enter the event loop.
    bool m_finished = false;

    // The program's exit status: 0 for every quiet outcome (nothing to do, up to date,
    // declined, cancelled by the user, installed), kExitFailed when the run failed (the check
    // got no usable reply or timed out; the download, its check, unpacking or the start of the
    // installation failed), told or not.
    static constexpr int kExitFailed = 1;
    int m_exitStatus = 0;
    // Records a failed run and ends it: main does not enter the event loop.
    void finishFailed();

private:
    bool isManualRun() const;
    // Takes the work folder's run lock for an update run; false when another updater holds
    // it, after telling a manual run "An update is already in progress.".
    bool takeRunLock();
    // Tells a manual run why the check failed, and ends the run as failed.
    void endAfterFailedCheck(int checkResult);
    // False when nothing is new or the user declines the download; a manual run is told that
    // it is up to date, and asked.
    bool confirmDownload();
    QString checkFailureText(int checkResult) const;

    // Held from the start of an update run until the program ends.
    CWorkFolder m_runFolder;
    CWorkFolder::Fd m_runLock;
};
