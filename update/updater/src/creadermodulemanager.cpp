#include "creadermodulemanager.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QProgressBar>
#include <QUrl>

#include "comm.h"
#include "csetup_commandline.h"
#include "kv_xml_parser.h"
#include "kvurlencode.h"
#include "packagesignature.h"
#include "qhttpdownloads.h"
#include "updatedefine.h"
#include "updaterapp.h"
#include "updatersettings.h"

namespace {

// UTC+08:00 inclusive to UTC+09:00 exclusive, in seconds.
constexpr int kCNOffsetLow = 8 * 3600;
constexpr int kCNOffsetHigh = 9 * 3600;

} // namespace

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
    // 28800 to 32399 seconds count, so UTC+08:45 (31500) is inside and UTC+09:00 (32400) is not.
    return utcOffsetSeconds >= kCNOffsetLow && utcOffsetSeconds < kCNOffsetHigh;
}

QString CReaderModuleManager::serverForOffset(int utcOffsetSeconds)
{
    return isCNRegionOffset(utcOffsetSeconds) ? CUpdaterSettings::serverCN() : CUpdaterSettings::serverUS();
}

QString CReaderModuleManager::replyFilePath()
{
    return CWorkFolder::defaultPath() + QLatin1String(UpdateDefine::kReplyFileName);
}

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
    resetQuery();
    const QString endpoint = serverForOffset(QDateTime::currentDateTime().offsetFromUtc());
    if (endpoint.isEmpty()) {
        // Nothing is sent anywhere: the check ends as it does when the server is unreachable.
        qDebug() << "No update server is configured";
        failQueryLater();
        return 0;
    }
    if (!openWorkFolder())
        return 1;
    startReplyDownload(endpoint, progressBar, wait);
    return 0;
}

void CReaderModuleManager::resetQuery()
{
    m_replyFile = replyFilePath();
    m_outcome = QueryOutcome::Pending;
    m_refusedFolder.clear();
    // The earlier query goes first, whatever becomes of this one: a transfer left running
    // would report its completion as this query's.
    delete m_downloader;
    m_downloader = nullptr;
}

void CReaderModuleManager::failQueryLater()
{
    QMetaObject::invokeMethod(this, "queryFailed", Qt::QueuedConnection);
}

// The reply lands under a predictable name in the shared temporary directory, so the
// directory must be ours alone before anything is written or removed there.
bool CReaderModuleManager::openWorkFolder()
{
    const QString dir = m_replyFile.left(m_replyFile.lastIndexOf(QLatin1Char('/')));
    if (m_workFolder.open() == CWorkFolder::Status::Ok)
        return true;
    qDebug() << "can not make path:" << dir;
    m_outcome = QueryOutcome::FolderRefused;
    m_refusedFolder = dir;
    return false;
}

void CReaderModuleManager::startReplyDownload(const QString& endpoint, QProgressBar* progressBar, bool wait)
{
    m_downloader = new QHttpDownLoadS(nullptr, progressBar, nullptr, nullptr);
    m_downloader->setMaximumBytes(kMaxReplyBytes);
    const QUrl url(endpoint + GetHttpURL(m_listType), QUrl::TolerantMode);
    // Written and read through the folder's descriptor, whatever happens to its path.
    if (!m_downloader->setUrlAndFilePath(url, m_workFolder.descriptorPath(UpdateDefine::kReplyFileName))) {
        // A configured endpoint that is no usable URL can never answer.
        qDebug() << "Update server URL refused:" << url.toString();
        failQueryLater();
        return;
    }
    connect(m_downloader, SIGNAL(oneDownLoadFinish(QString)), this, SLOT(slotQueryModuleInfoFinish(QString)));
    // A transfer that broke off or overran its bound ends the check at once.
    connect(m_downloader, SIGNAL(errorfinish(QString)), this, SLOT(transferFailed()));
    m_downloader->startDownLoads(wait);
}

void CReaderModuleManager::slotQueryModuleInfoFinish(QString filePath)
{
    Q_UNUSED(filePath);
    // The downloader reports completion also for a silent server (after its watchdog) and for
    // a network error before any data; only a whole, successful reply counts as an answer.
    if (!m_downloader || !m_downloader->replyWhole()) {
        endQuery(QueryOutcome::NoConnection);
        return;
    }
    if (m_replyFile.isEmpty() ||
        !OnPaserModuleInfo(m_workFolder.descriptorPath(UpdateDefine::kReplyFileName))) {
        // An empty body or one that is no XML says nothing about updates.
        qDebug() << "The update server's reply cannot be read:" << m_replyFile;
        endQuery(QueryOutcome::Unreadable);
        return;
    }
    m_outcome = QueryOutcome::Reply;
    emit sQueryModuleInfoFinish();
}

void CReaderModuleManager::queryFailed()
{
    endQuery(QueryOutcome::NoConnection);
}

// After a stall the outcome stays Pending and no signal is sent from here. An overlong reply
// counts as Unreadable, since the server did answer; other failures count as NoConnection.
void CReaderModuleManager::transferFailed()
{
    // A stalled transfer is left to the check's own time-out, which tells the user the same.
    if (m_downloader && m_downloader->failure() == QHttpDownLoadS::Failure::Stalled)
        return;
    const bool tooLong = m_downloader && m_downloader->failure() == QHttpDownLoadS::Failure::TooLarge;
    if (tooLong) {
        // What came is no reply of ours; it goes rather than filling the disk.
        m_workFolder.removeFile(QLatin1String(UpdateDefine::kReplyFileName));
        qDebug() << "The update server's reply is too long:" << m_replyFile;
    }
    endQuery(tooLong ? QueryOutcome::Unreadable : QueryOutcome::NoConnection);
}

void CReaderModuleManager::endQuery(QueryOutcome outcome)
{
    // The outcome is set and the list emptied before the signal, so receivers never see modules of
    // an earlier query beside a failure.
    m_outcome = outcome;
    ReleaseModuleInfo();
    emit sQueryModuleInfoFinish();
}

MODULEINFO* CReaderModuleManager::AddModule(const QString& listType)
{
    // Despite the name, nothing is added to m_selected here: the caller owns the new entry and
    // must append or delete it.
    MODULEINFO* info = new MODULEINFO;
    info->strList = listType;
    return info;
}

void CReaderModuleManager::ReleaseModuleInfo()
{
    // Any MODULEINFO pointer taken from m_selected earlier is invalid after this.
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
    // Finds the last entry naming each word; the patch goes only if an updater is listed too. From
    // "Patch1", "Updater", "Other" the positions are 1 and 0, and "Updater" and "Other" remain.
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
        // Unlike isTrue, this comparison is case-sensitive and looks only at the start: "TRUE"
        // matches, "true" does not.
        if (info->nUpdateMode == 2 && info->strInternalService.startsWith(QLatin1String("TRUE")))
            positions.append(i);
    }
    // Removed from the back, so the remaining positions stay valid: with 1 and 3, removing 1 first
    // would move the entry at 3 to 2.
    for (int k = positions.size() - 1; k >= 0; --k) {
        delete m_selected.at(positions.at(k));
        m_selected.remove(positions.at(k));
    }
}

namespace {

bool isTrue(const QString& value)
{
    return value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// The tree is freed through the allocator it was built from.
struct ElementTree
{
    // Holds the root for one scope, so each early return frees the tree. Copying is disabled
    // because two holders would delete the same root.
    explicit ElementTree(CXML_Element* root) : root(root) {}
    ~ElementTree() { delete root; }
    ElementTree(const ElementTree&) = delete;
    ElementTree& operator=(const ElementTree&) = delete;
    CXML_Element* root;
};

// A module attribute that sets one field of the record.
template <typename T> struct FieldAttribute
{
    const char* name;
    T MODULEINFO::*field;
};

// Attributes taken as they stand.
const FieldAttribute<QString> kTextAttributes[] = {
    {"name", &MODULEINFO::strName},
    {"title", &MODULEINFO::strTitle},
    {"version", &MODULEINFO::strVersion},
    {"size", &MODULEINFO::strSize},
    {"description", &MODULEINFO::strDescription},
    {"url", &MODULEINFO::strUrl},
    {"regkey", &MODULEINFO::strRegKey},
    {"level", &MODULEINFO::strLevel},
    {"module_type", &MODULEINFO::strModuleType},
    {"parent", &MODULEINFO::strParent},
    {"isInternalService", &MODULEINFO::strInternalService},
    {"signature", &MODULEINFO::strSignature},
};

// Attributes that are true for "true" in any letter case.
const FieldAttribute<bool> kFlagAttributes[] = {
    {"result", &MODULEINFO::bResult},
    {"plugin", &MODULEINFO::bPlugin},
    {"isnew", &MODULEINFO::bIsNew},
    {"iscommon", &MODULEINFO::bIsCommon},
};

// Sets the field the table gives for name; false when the table does not name it.
template <typename T, size_t N>
bool setNamedField(const FieldAttribute<T> (&table)[N], const CKV_ByteString& name, const T& value,
                   MODULEINFO* info)
{
    for (const FieldAttribute<T>& attribute : table) {
        if (name == attribute.name) {
            info->*attribute.field = value;
            return true;
        }
    }
    return false;
}

// The attributes that fit neither table.
void setOtherModuleAttribute(const CKV_ByteString& name, const QString& value, MODULEINFO* info)
{
    if (name == "update_mode") {
        info->nUpdateMode = value.toInt();
    } else if (name == "OstrelStandard") {
        info->strOstrelFlag = QStringLiteral("TRUE");
        info->strOstrelStandard = value;
    } else if (name == "forcedUpgrade" && isTrue(value)) {
        info->bForcedUpgrade = true; // once forced, a later "false" does not lift it
    }
}

void setModuleAttribute(const CKV_ByteString& name, const QString& value, MODULEINFO* info)
{
    if (!setNamedField(kTextAttributes, name, value, info) &&
        !setNamedField(kFlagAttributes, name, isTrue(value), info))
        setOtherModuleAttribute(name, value, info);
}

} // namespace

void CReaderModuleManager::ParseModuleInfo(CXML_Element* element, MODULEINFO* info)
{
    if (!element || !info)
        return;
    Comm::forEachAttribute(*element, [info](const CKV_ByteString& name, const CKV_WideString& value) {
        setModuleAttribute(name, Comm::ws2qs(value), info);
    });
}

bool CReaderModuleManager::OnPaserModuleInfo(const QString& filePath)
{
    ReleaseModuleInfo();

    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Open Reply Xml File failed.";
        return false;
    }
    // One byte more than the limit is requested, so a reply of exactly kMaxReplyBytes is accepted
    // while a longer one shows itself without being read whole.
    const QByteArray bytes = file.read(kMaxReplyBytes + 1);
    file.close();
    if (bytes.isEmpty() || bytes.size() > kMaxReplyBytes)
        return false;
    return EvaluateReply(bytes);
}

namespace {

// A document starts with markup (after white space and a byte-order mark); the parser itself
// would skip text before the first element, taking an error text for a document.
bool startsWithMarkup(const QByteArray& bytes)
{
    // A line break followed by "<addons>" stops at index 1 and passes; "error <b>" stops at its
    // first letter and fails. Input of white space alone runs to the end and fails the bounds
    // check below.
    int i = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    return i < bytes.size() && bytes[i] == '<';
}

} // namespace

bool CReaderModuleManager::isNewerThanInstalled(const MODULEINFO& info) const
{
    // The same rule as the package check, so that nothing is offered that would be refused
    // after its download; also what makes a reply that always lists the latest release safe.
    const QString installed = param(QStringLiteral("version"));
    if (installed.isEmpty() || CPackageSignature::compareVersions(info.strVersion, installed) > 0)
        return true;
    qDebug() << "Not offering" << info.strName << info.strVersion << ": not newer than the installed"
             << installed;
    return false;
}

bool CReaderModuleManager::EvaluateReply(const QByteArray& bytes)
{
    ReleaseModuleInfo();
    if (!startsWithMarkup(bytes)) {
        return false;
    }
    ElementTree tree(CXML_Element::Parse(bytes.constData(), static_cast<size_t>(bytes.size())));
    if (tree.root) {
        QVector<_UpdaterInfo*> infos;
        ParseUpdaterInfo(infos);
        const bool express = param(QStringLiteral("bExpress")).toInt() != 0;
        const KV_DWORD count = tree.root->CountChildren();
        for (KV_DWORD i = 0; i < count; ++i) {
            CXML_Element* child = tree.root->GetElement(i);
            if (!child)
                continue;
            MODULEINFO* info = AddModule(m_listType);
            ParseModuleInfo(child, info);
            if (express &&
                (info->strName.contains(QLatin1String("OCR_")) || info->strName == QLatin1String("PDF/A"))) {
                delete info;
                continue;
            }
            if (!info->bResult || !isNewerThanInstalled(*info)) {
                delete info;
                continue;
            }
            m_selected.append(info);
            if (info->strName == m_listType)
                info->bSelf = true;
        }
        ReleaseUpdaterInfoList(infos);
    }
    DeletePatchUpdate();
    DeleteKelvraCloud();
    return tree.root != nullptr;
}

namespace {

// The local record's bytes; empty when it is missing, empty or no record of updates.
QByteArray readUpdaterRecord(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() == 0)
        return QByteArray();
    const QByteArray bytes = file.readAll();
    // Only the text before a NUL is looked at for the record's root name.
    const QString text =
        QString::fromUtf8(bytes.constData(), static_cast<int>(qstrnlen(bytes.constData(), bytes.size())));
    return text.contains(QLatin1String("updater_info")) ? bytes : QByteArray();
}

// One installed update: its name and version, and the "path" of each of its children. The
// last version read is the one recorded.
_UpdaterInfo* readUpdaterEntry(const CXML_Element& entry, QString* recordedVersion)
{
    auto* info = new _UpdaterInfo;
    Comm::forEachAttribute(entry, [&](const CKV_ByteString& name, const CKV_WideString& value) {
        if (name == "name")
            info->strName = Comm::ws2qs(value);
        else if (name == "version")
            *recordedVersion = info->strVersion = Comm::ws2qs(value);
    });
    Comm::forEachChildElement(entry, [info](const CXML_Element& child) {
        Comm::forEachAttribute(child, [info](const CKV_ByteString& name, const CKV_WideString& value) {
            if (name == "path")
                info->lstPath.append(Comm::ws2qs(value));
        });
    });
    return info;
}

} // namespace

void CReaderModuleManager::ParseUpdaterInfo(QVector<_UpdaterInfo*>& list)
{
    ReleaseUpdaterInfoList(list);
    const QByteArray bytes = readUpdaterRecord(m_readerDir + QStringLiteral("UpdaterInfo.xml"));
    if (bytes.isEmpty())
        return;
    ElementTree tree(CXML_Element::Parse(bytes.constData(), static_cast<size_t>(bytes.size())));
    if (!tree.root)
        return;
    Comm::forEachChildElement(*tree.root, [this, &list](const CXML_Element& entry) {
        list.append(readUpdaterEntry(entry, &m_recordedVersion));
    });
}
