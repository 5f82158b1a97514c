#include "creadermodulemanager.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QNetworkReply>
#include <QProgressBar>
#include <QUrl>

#include "comm.h"
#include "csetup_commandline.h"
#include "kvurlencode.h"
#include "qhttpdownloads.h"
#include "updaterapp.h"
#include "updatersettings.h"

namespace {

// UTC+08:00 inclusive to UTC+09:00 exclusive, in seconds.
constexpr int kCNOffsetLow = 8 * 3600;
constexpr int kCNOffsetHigh = 9 * 3600;

}  // namespace

CReaderModuleManager::CReaderModuleManager(const QString& listType, UpdaterApp* app, QObject* parent)
    : QObject(parent), m_listType(listType), m_app(app)
{
    if (m_app && m_app->m_cmd)
        m_readerDir = m_app->m_cmd->getReaderPathFromcmd();
}

CReaderModuleManager::~CReaderModuleManager()
{
    delete m_downloader;
    m_downloader = nullptr;
    ReleaseModuleInfo();
}

QString CReaderModuleManager::param(const QString& key) const
{
    if (!m_app || !m_app->m_cmd)
        return QString();
    return m_app->m_cmd->getValue(key);
}

bool CReaderModuleManager::isCNRegionOffset(int utcOffsetSeconds)
{
    return utcOffsetSeconds >= kCNOffsetLow && utcOffsetSeconds < kCNOffsetHigh;
}

QString CReaderModuleManager::serverForOffset(int utcOffsetSeconds)
{
    return isCNRegionOffset(utcOffsetSeconds) ? CUpdaterSettings::serverCN() : CUpdaterSettings::serverUS();
}

QString CReaderModuleManager::replyFilePath() { return QDir::tempPath() + "/KelvraPagelet/update_tmpfile.xml"; }

QString CReaderModuleManager::GetHttpURL(const QString& addon)
{
    QString query = QStringLiteral("/get_addons.php?addon=") + CKV_URLEncode().URLEncode(addon);
    query += QStringLiteral("&product=") + param(QStringLiteral("product"));
    const QString version = param(QStringLiteral("version"));
    if (!version.isEmpty()) {
        const int i = version.indexOf(QLatin1Char('.'));
        const int j = i < 0 ? -1 : version.indexOf(QLatin1Char('.'), i + 1);
        const QString major = j < 0 ? version : version.left(j);
        const QString build = j < 0 ? version : version.mid(j + 1);
        query += QStringLiteral("&version=") + major + QStringLiteral("&build=") + build;
    }
    query += QStringLiteral("&platform=x64");
    query += QStringLiteral("&EmbededLanguage=") + QStringLiteral("en_us");
    return query;
}

int CReaderModuleManager::QueryModuleInfo(QProgressBar* progressBar, bool wait)
{
    m_replyFile = replyFilePath();
    m_replyObtained = false;

    const QString endpoint = serverForOffset(QDateTime::currentDateTime().offsetFromUtc());
    if (endpoint.isEmpty()) {
        // Nothing is sent anywhere: the check ends as it does when the server is unreachable.
        qDebug() << "No update server is configured";
        QMetaObject::invokeMethod(this, "queryFailed", Qt::QueuedConnection);
        return 0;
    }

    // The reply lands under a predictable name in the shared temporary directory, so the
    // directory must be ours alone before anything is written or removed there.
    const QString dir = m_replyFile.left(m_replyFile.lastIndexOf(QLatin1Char('/')));
    if (!Comm::ensurePrivateDir(dir)) {
        qDebug() << "can not make path:" << dir;
        return 1;
    }

    delete m_downloader;
    m_downloader = new QHttpDownLoadS(nullptr, progressBar, nullptr, nullptr);
    const QUrl url(endpoint + GetHttpURL(m_listType), QUrl::TolerantMode);
    if (!m_downloader->setUrlAndFilePath(url, m_replyFile)) {
        // A configured endpoint that is no usable URL can never answer.
        qDebug() << "Update server URL refused:" << url.toString();
        QMetaObject::invokeMethod(this, "queryFailed", Qt::QueuedConnection);
        return 0;
    }
    connect(m_downloader, SIGNAL(oneDownLoadFinish(QString)), this, SLOT(slotQueryModuleInfoFinish(QString)));
    m_downloader->startDownLoads(wait);
    return 0;
}

namespace {

// The downloader reports completion also for a silent server (after its watchdog) and for a
// network error before any data; only the reply itself tells whether the server answered
// with a whole, successful document. It lives, as a child of the downloader's network
// manager, until the event loop deletes it after the completion signal.
bool replyWasWhole(QHttpDownLoadS* downloader)
{
    if (!downloader)
        return false;
    const QList<QNetworkReply*> replies = downloader->findChildren<QNetworkReply*>();
    if (replies.isEmpty())
        return false;
    const QNetworkReply* reply = replies.last();
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError)
        return false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

}  // namespace

void CReaderModuleManager::slotQueryModuleInfoFinish(QString filePath)
{
    Q_UNUSED(filePath);
    m_replyObtained = replyWasWhole(m_downloader);
    if (!m_replyFile.isEmpty()) {
        if (m_replyObtained)
            OnPaserModuleInfo(m_replyFile);
        else
            ReleaseModuleInfo();
    }
    emit sQueryModuleInfoFinish();
}

void CReaderModuleManager::queryFailed()
{
    m_replyObtained = false;
    ReleaseModuleInfo();
    emit sQueryModuleInfoFinish();
}

MODULEINFO* CReaderModuleManager::AddModule(const QString& listType)
{
    MODULEINFO* info = new MODULEINFO;
    info->strList = listType;
    return info;
}

void CReaderModuleManager::ReleaseModuleInfo()
{
    qDeleteAll(m_selected);
    m_selected.clear();
}

void CReaderModuleManager::ReleaseUpdaterInfoList(QVector<_UpdaterInfo*>& list)
{
    qDeleteAll(list);
    list.clear();
}

void CReaderModuleManager::DeletePatchUpdate()
{
    int updater = -1;
    int patch = -1;
    for (int i = 0; i < m_selected.size(); ++i) {
        const QString& name = m_selected.at(i)->strName;
        if (name.contains(QLatin1String("Updater")))
            updater = i;
        if (name.contains(QLatin1String("Patch")))
            patch = i;
    }
    if (updater < 0 || patch < 0)
        return;
    delete m_selected.at(patch);
    m_selected.remove(patch);
}

void CReaderModuleManager::DeleteKelvraCloud()
{
    QVector<int> positions;
    for (int i = 0; i < m_selected.size(); ++i) {
        const MODULEINFO* info = m_selected.at(i);
        if (info->nUpdateMode == 2 && info->strInternalService.startsWith(QLatin1String("TRUE")))
            positions.append(i);
    }
    for (int k = positions.size() - 1; k >= 0; --k) {
        delete m_selected.at(positions.at(k));
        m_selected.remove(positions.at(k));
    }
}

// TEMPORARY until the XML parser lands: the evaluation below reads nothing.
void CReaderModuleManager::OnPaserModuleInfo(const QString& filePath)
{
    Q_UNUSED(filePath);
    ReleaseModuleInfo();
}

void CReaderModuleManager::ParseUpdaterInfo(QVector<_UpdaterInfo*>& list) { ReleaseUpdaterInfoList(list); }

void CReaderModuleManager::ParseModuleInfo(CXML_Element* element, MODULEINFO* info)
{
    Q_UNUSED(element);
    Q_UNUSED(info);
}
