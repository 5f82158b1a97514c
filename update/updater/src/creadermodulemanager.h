#pragma once
// The module manager of one update check: asks the update server which modules have
// updates, reads the reply into module records and selects the ones to offer.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include "cworkfolder.h"

class CXML_Element;
class QHttpDownLoadS;
class QProgressBar;
class UpdaterApp;

// One module offered by the update server.
struct MODULEINFO
{
    QString strList;
    QString strName;
    QString strVersion;
    QString strDescription;
    QString strSize;
    QString strUrl;
    QString strLevel;
    QString strRegKey;
    bool bResult = false;
    QString strTempFile;
    bool bSelf = false;
    QString strModuleType;
    QString strParent;
    QString strTitle;
    bool bPlugin = false;
    bool bIsNew = false;
    bool bIsCommon = false;
    int nUpdateMode = 0;
    QString strReserved1;
    QString strInternalService;
    QString strOstrelFlag;
    qint64 nReserved2 = 0;
    QString strOstrelStandard;
    bool bForcedUpgrade = false;
    bool bReserved3 = false;
    // Base64 signature of the package file ("signature"); empty when the server sends none.
    QString strSignature;
};

// One entry of the local record of installed updates, "UpdaterInfo.xml".
struct _UpdaterInfo
{
    QString strName;
    QString strVersion;
    QStringList lstPath;
};

class CReaderModuleManager : public QObject
{
    Q_OBJECT
public:
    CReaderModuleManager(const QString& listType, UpdaterApp* app, QObject* parent = nullptr);
    ~CReaderModuleManager() override;

    // Starts the query. 0: started (or, with no usable server, a failed completion is on its
    // way); 1: the reply directory cannot be used and nothing was started.
    int QueryModuleInfo(QProgressBar* progressBar, bool wait);
    // The query part of the request URL, from "/get_addons.php?addon=" on.
    QString GetHttpURL(const QString& addon);
    MODULEINFO* AddModule(const QString& listType);
    void ParseModuleInfo(CXML_Element* element, MODULEINFO* info);

    // False when the file cannot be read, is empty or does not parse.
    bool OnPaserModuleInfo(const QString& filePath);
    // The evaluation of a reply already read: records, selection and the post-rules. False
    // when the bytes do not parse as XML (nothing is selected then).
    bool EvaluateReply(const QByteArray& bytes);
    void ParseUpdaterInfo(QVector<_UpdaterInfo*>& list);
    void ReleaseUpdaterInfoList(QVector<_UpdaterInfo*>& list);
    void DeletePatchUpdate();
    void DeleteKelvraCloud();
    void ReleaseModuleInfo();

    // True for UTC offsets (seconds) served by the CN region: UTC+08:00 up to UTC+09:00.
    static bool isCNRegionOffset(int utcOffsetSeconds);
    // The configured endpoint for that offset; empty when none is configured.
    static QString serverForOffset(int utcOffsetSeconds);
    // The reply file: "<temp>/KelvraPagelet/update_tmpfile.xml".
    static QString replyFilePath();

    // How the last query ended.
    enum class QueryOutcome
    {
        Pending,      // not started, or still running
        Reply,        // a whole reply that parses as XML was evaluated
        NoConnection, // the server could not be reached, did not answer or broke off
        Unreadable,   // the reply came but is empty, no XML, or longer than any real reply
        FolderRefused // the working folder cannot be used (see refusedFolder())
    };
    QueryOutcome queryOutcome() const { return m_outcome; }
    // The working folder that was refused; empty otherwise.
    QString refusedFolder() const { return m_refusedFolder; }
    // Whether the last completed query got a whole, readable reply from the server.
    bool replyObtained() const { return m_outcome == QueryOutcome::Reply; }

    // Real replies are a few KB; anything longer than this is no reply of an update server.
    static constexpr qint64 kMaxReplyBytes = 4 * 1024 * 1024;
    // How the work folder fared when the query began (UnsafeTemp: the temporary directory
    // can be changed by other users).
    CWorkFolder::Status workFolderStatus() const { return m_workFolder.status(); }

signals:
    void sQueryModuleInfoFinish();

public slots:
    void slotQueryModuleInfoFinish(QString filePath);

private slots:
    void queryFailed();
    void transferFailed();

public:
    QString m_listType;
    QString m_replyFile;
    QString m_readerDir;
    QHttpDownLoadS* m_downloader = nullptr;
    UpdaterApp* m_app = nullptr;
    QVector<MODULEINFO*> m_selected;
    QString m_recordedVersion;

private:
    QString param(const QString& key) const;
    // False (and logged) for a module whose version is not newer than the installed one.
    bool isNewerThanInstalled(const MODULEINFO& info) const;
    // The steps of QueryModuleInfo, in their order.
    void resetQuery();
    // False (the refusal recorded) when the reply's folder cannot be ours alone.
    bool openWorkFolder();
    void startReplyDownload(const QString& endpoint, QProgressBar* progressBar, bool wait);
    // Ends the query as unreachable once control is back in the event loop.
    void failQueryLater();
    void endQuery(QueryOutcome outcome);
    QueryOutcome m_outcome = QueryOutcome::Pending;
    QString m_refusedFolder;
    CWorkFolder m_workFolder;
};
