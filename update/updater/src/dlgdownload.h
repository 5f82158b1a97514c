#pragma once
// The download window: downloads the package of the first chosen module, checks and unpacks
// it, asks the user to install and starts the installation.
#include <QMainWindow>
#include <QString>
#include <QVector>

#include "creadermodulemanager.h"
#include "cworkfolder.h"
#include "packageworker.h"
#include "qhttpdownloads.h"

class QCloseEvent;

class Ui_DlgDownload;
class UpdaterApp;

// One entry of a package's Setup.xml.
struct _SetupInfo
{
    QString path;      // directory of Setup.xml + "name"; null for entries that are not "file"
    QString parameter; // "parameter"; null when absent
    int isCommon = 0;  // 1 when "iscommon" is "true" in any letter case
};

class DlgDownload : public QMainWindow
{
    Q_OBJECT
public:
    explicit DlgDownload(UpdaterApp* app, QWidget* parent = nullptr);
    ~DlgDownload() override;

    void setSelectUpdates(QVector<MODULEINFO*> updates);
    void startShowDownload();

    // Reads dir + "Setup.xml" into list (emptied first; earlier pointers are dropped, not
    // deleted). The records belong to the caller.
    void ParseSetupInfo(QString dir, QVector<_SetupInfo*>& list);
    // Runs the reader's "installUpdate" with args split at white space and returns its exit
    // status as QProcess::execute reports it, or kNoInstaller when there is none.
    int installUpdates(QString args);

    // installUpdates found no installer. Exit codes are 0..255 and QProcess::execute adds
    // -1 (crashed) and -2 (not started), so -3 is distinct from every real outcome.
    static constexpr int kNoInstaller = -3;

    // The download directory, "<temp>/KelvraPagelet/", and the unpack directory inside it.
    static QString downloadDirectory();
    static QString unpackDirectory();
    // The target file name for a package URL: everything after its last "/".
    static QString targetNameFromUrl(const QString& url);
    // The expected package size from a size text such as "1536000B"; 0 when unreadable.
    static qint64 expectedSizeFromText(const QString& sizeText);
    // Creates dir (owner-only) when missing and accepts it only when it is a real directory
    // owned by the current user; narrows its permissions to the owner.
    static bool prepareOwnedDirectory(const QString& dir);

    // Told when the temporary directory lets other users swap the work folder.
    static constexpr const char* kMsgUnsafeTemp = QT_TRANSLATE_NOOP(
        "DlgMessage",
        "The temporary folder can be changed by other users (it is writable by them and has no sticky bit), "
        "so the update cannot be made safely. Kelvra Reader was not updated.");

    // Bytes free for this user in dir; -1 when unknown.
    static qint64 freeBytes(const QString& dir);

public slots:
    void downloadUpates();
    void oneDownloadFinish(QString filePath);
    void errorfinish(QString filePath);
    void cancel();

protected:
    // Closing the window while the package is checked or unpacked cancels that, as Cancel does;
    // the window closes once the worker has stopped.
    void closeEvent(QCloseEvent* event) override;

private slots:
    void recordValidator(QString filePath);
    void showWorkerProgress(CPackageWorker::Stage stage, qint64 done, qint64 total);
    void workerFinished(CPackageWorker::Outcome outcome, CPackageResult result);

public:
    Ui_DlgDownload* ui = nullptr;
    QVector<MODULEINFO*> m_selectedUpdates;
    QHttpDownLoadS* m_downloader = nullptr;
    MODULEINFO* m_currentModule = nullptr;
    qint64 m_downloadOffset = 0;
    UpdaterApp* m_app = nullptr;

private:
    // The steps of a download, in their order; those that can fail tell the user and end the
    // run when they do.
    void beginModule(MODULEINFO* module);
    // The package's file name from its URL; empty when it cannot be one.
    QString packageNameOrFail();
    // A leftover package of the announced size is taken as downloaded: true when it was.
    bool finishIfAlreadyDownloaded(const QString& name, const QString& target);
    bool recreateUnpackFolder(CWorkFolder::Fd* unpackDir);
    // Starts checking and unpacking the package on the worker; false when the run ended.
    bool startVerifyAndUnpack(const QString& name);
    CPackageWorker::Job workerJob(const QString& name) const;
    void showStage(CPackageWorker::Stage stage);
    // The user cancelled while the worker ran: nothing unpacked stays, nothing is installed.
    void endCancelled();
    // The package is whole: check, unpack and offer it.
    void installDownloaded(const QString& filePath);
    // The transfer ended without the whole package (no answer, an error status).
    void failUnfinishedTransfer(const QString& filePath);
    void endWithTransferFailure(const QString& filePath, QHttpDownLoadS::Failure failure);
    void offerInstallation(int unpackDirFd, const QString& name);
    void removeInstalledPackage(const QString& name);
    // True when the user chose to install.
    bool askToInstall();
    void failRun(const QString& message);
    void dropRejectedPackage(const QString& name);
    bool startInstallation(int unpackDirFd);
    bool startPackageProgram(int unpackDirFd, const QString& found);
    bool runReaderInstaller();
    bool openWorkFolder();
    bool startTransfer(const QString& target, qint64 expected);
    bool checkFreeSpace(qint64 needed);
    // Tells the user that dir lacks the room for needed bytes and ends the run.
    void failNoSpace(qint64 needed, const QString& dir);
    void failUnpacking(const CPackageResult& result, const QString& name);
    void keepPartialForResume(const QString& filePath, QHttpDownLoadS::Failure failure);
    static QString failureText(QHttpDownLoadS::Failure failure);
    // The reader's "installUpdate": in "Pagelet_UpdateOldPath", else beside the updater.
    static QString installerPath();

    // Set once the run has failed and the user was told: nothing that arrives later may
    // complete, unpack or install.
    bool m_failed = false;
    qint64 m_expectedSize = 0;
    QString m_failedProgram; // the installer or program that could not be started

    // "<temp>/KelvraPagelet/", held open from the download start on.
    CWorkFolder m_workFolder;

    // While the package is checked and unpacked: the worker, the package and the unpack folder
    // it works on (open until it has finished), and whether the user cancelled.
    CPackageWorker* m_worker = nullptr;
    CWorkFolder::Fd m_package;
    CWorkFolder::Fd m_unpackDir;
    QString m_packageName;
    bool m_cancelRequested = false;
    CPackageWorker::Stage m_stage = CPackageWorker::Stage::Verifying;
};
