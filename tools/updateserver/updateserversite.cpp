#include "updateserversite.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QUrl>

#include <sys/stat.h>

#include "testhttpserver.h"

namespace {

// The entity an attribute value writes for ch, or null when ch stands as it is.
const char* entityFor(QChar ch)
{
    static const struct
    {
        char16_t ch;
        const char* entity;
    } kEntities[] = {{u'&', "&amp;"}, {u'<', "&lt;"}, {u'>', "&gt;"}, {u'"', "&quot;"}, {u'\'', "&apos;"}};
    for (const auto& e : kEntities)
        if (ch.unicode() == e.ch)
            return e.entity;
    return nullptr;
}

QByteArray escapeAttribute(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar ch : value) {
        const char* entity = entityFor(ch);
        if (entity)
            out += QLatin1String(entity);
        else
            out += ch;
    }
    return out.toUtf8();
}

QString jsonText(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return QString::number(value.toDouble(), 'g', 17);
    case QJsonValue::String:
        return value.toString();
    default:
        return QString();
    }
}

// A package name is one plain file of the root: no directories, no hidden files.
bool isPlainName(const QString& name)
{
    // The ban on a leading dot also rules out "." and "..", so an accepted name is an entry
    // directly in the root; "a..b" still passes.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.startsWith(QLatin1Char('.'));
}

// A gzip member holding data: qCompress's deflate stream (without its length prefix, zlib
// header and checksum) between a gzip header and trailer.
QByteArray gzip(const QByteArray& data)
{
    const QByteArray zlib = qCompress(data, 9);
    // Offset 6 skips the 4-byte length and the 2-byte zlib header, and the count leaves off the
    // 4-byte checksum: 110 bytes from qCompress leave 100.
    const QByteArray deflated = zlib.mid(4 + 2, zlib.size() - 4 - 2 - 4);
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        crc ^= quint8(c);
        // 0u - (crc & 1u) is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    // The length is passed because the header holds zero bytes; without it the array would end at
    // the first one.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    out += deflated;
    // The trailer holds the CRC, then the uncompressed size, lowest byte first: a size of 300 is
    // written as 2c 01 00 00.
    const quint32 size = quint32(data.size());
    for (const quint32 v : {crc, size})
        for (int k = 0; k < 4; ++k)
            out += char((v >> (8 * k)) & 0xff);
    return out;
}

QString rootFile(const QString& root, const QString& name)
{
    return root + QLatin1Char('/') + name;
}

bool readWhole(QFile* file, QByteArray* data, QString* error)
{
    if (!file->open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(file->fileName());
        return false;
    }
    *data = file->readAll();
    return true;
}

bool readManifest(const QString& path, QJsonObject* manifest, QString* error)
{
    QFile file(path);
    QByteArray text;
    if (!readWhole(&file, &text, error))
        return false;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (!doc.isObject()) {
        *error = QStringLiteral("%1 is not a JSON object: %2").arg(file.fileName(), parseError.errorString());
        return false;
    }
    *manifest = doc.object();
    return true;
}

// kvpack sign writes the signature on the first line, then the module and the version it
// signed for: the reply must announce those for the package to verify.
void addSignature(QFile* sig, QJsonObject* attrs)
{
    const QList<QByteArray> lines = sig->read(8192).split('\n');
    attrs->insert(QLatin1String("signature"), QString::fromLatin1(lines.value(0).trimmed()));
    for (const QByteArray& line : lines.mid(1)) {
        const int colon = line.indexOf(": ");
        const QString key = QString::fromUtf8(line.left(colon));
        if (colon > 0 && (key == QLatin1String("module") || key == QLatin1String("version")))
            attrs->insert(key == QLatin1String("module") ? QStringLiteral("name") : key,
                          QString::fromUtf8(line.mid(colon + 2)));
    }
}

// Size, url and signature of a package file of the root, where the manifest does not give them.
void addPackageFacts(const QString& root, const QString& baseUrl, const QString& package, QJsonObject* attrs)
{
    const QFileInfo info(rootFile(root, package));
    if (!attrs->contains(QLatin1String("size")) && info.isFile())
        attrs->insert(QLatin1String("size"), QString::number(info.size()) + QLatin1Char('B'));
    if (!attrs->contains(QLatin1String("url")))
        attrs->insert(QLatin1String("url"), baseUrl + QLatin1String(UpdateServerSite::kPackagePrefix) +
                                                QString::fromUtf8(QUrl::toPercentEncoding(package)));
    QFile sig(info.filePath() + QLatin1String(".sig"));
    if (!attrs->contains(QLatin1String("signature")) && sig.open(QIODevice::ReadOnly))
        addSignature(&sig, attrs);
}

// The attributes of one module's line: the manifest's, with what its "package" (a file of the
// root) tells, and a result of true unless it says otherwise.
QJsonObject moduleAttributes(const QJsonObject& module, const QString& root, const QString& baseUrl)
{
    QJsonObject attrs = module;
    attrs.remove(QLatin1String("package"));
    const QString package = module.value(QLatin1String("package")).toString();
    if (isPlainName(package))
        addPackageFacts(root, baseUrl, package, &attrs);
    if (!attrs.contains(QLatin1String("result")))
        attrs.insert(QLatin1String("result"), QStringLiteral("true"));
    return attrs;
}

QByteArray attribute(const QString& key, const QJsonValue& value)
{
    return " " + key.toUtf8() + "=\"" + escapeAttribute(jsonText(value)) + "\"";
}

QByteArray addonLine(const QJsonObject& attrs)
{
    QByteArray out = "  <addon";
    // Name first, so a reader of the reply sees what each line is about.
    if (attrs.contains(QLatin1String("name")))
        out += attribute(QStringLiteral("name"), attrs.value(QLatin1String("name")));
    for (auto it = attrs.constBegin(); it != attrs.constEnd(); ++it) {
        if (it.key() != QLatin1String("name"))
            out += attribute(it.key(), it.value());
    }
    return out + "/>\n";
}

QByteArray replyXml(const QJsonObject& manifest, const QString& root, const QString& baseUrl)
{
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<addons";
    if (manifest.contains(QLatin1String("majorUpdate")))
        out += attribute(QStringLiteral("majorUpdate"), manifest.value(QLatin1String("majorUpdate")));
    out += ">\n";
    const QJsonArray modules = manifest.value(QLatin1String("modules")).toArray();
    for (const QJsonValue& entry : modules)
        out += addonLine(moduleAttributes(entry.toObject(), root, baseUrl));
    return out + "</addons>\n";
}

} // namespace

UpdateServerSite::UpdateServerSite(const QString& root) : m_root(QDir(root).absolutePath()) {}

void UpdateServerSite::setErrorLog(std::function<void(const QString&)> log)
{
    m_errorLog = std::move(log);
}

bool UpdateServerSite::check(QString* error) const
{
    const QString path = rootFile(m_root, QLatin1String(kManifestName));
    if (QFileInfo::exists(rootFile(m_root, QLatin1String(kRawReplyName))) || !QFileInfo::exists(path))
        return true;
    QJsonObject manifest;
    if (!readManifest(path, &manifest, error))
        return false;
    for (const QJsonValue& entry : manifest.value(QLatin1String("modules")).toArray()) {
        const QJsonValue package = entry.toObject().value(QLatin1String("package"));
        if (package.isUndefined())
            continue;
        const QString name = package.toString();
        if (!isPlainName(name) || !QFileInfo(rootFile(m_root, name)).isFile()) {
            *error = QStringLiteral("%1 names the package \"%2\", which is not a file of %3")
                         .arg(path, name, m_root);
            return false;
        }
    }
    return true;
}

QStringList UpdateServerSite::packageNames() const
{
    QJsonObject manifest;
    QString error;
    QStringList names;
    if (!readManifest(rootFile(m_root, QLatin1String(kManifestName)), &manifest, &error))
        return names;
    for (const QJsonValue& entry : manifest.value(QLatin1String("modules")).toArray()) {
        const QString name = entry.toObject().value(QLatin1String("package")).toString();
        if (isPlainName(name) && !names.contains(name))
            names.append(name);
    }
    return names;
}

void UpdateServerSite::install(TestHttpServer* server)
{
    // The base URL is read once and copied into the query route. Both routes hold this object's
    // address, so the site must outlive the server's use of them.
    const QString base = server->url().toString();
    server->routePrefix(kQueryPath, [this, base](const TestHttpRequest& r) { return answerQuery(r, base); });
    server->routePrefix(kPackagePrefix, [this](const TestHttpRequest& r) { return answerPackage(r); });
}

bool UpdateServerSite::buildReply(const QString& baseUrl, QByteArray* reply, QString* error) const
{
    QFile raw(rootFile(m_root, QLatin1String(kRawReplyName)));
    if (raw.exists())
        return readWhole(&raw, reply, error);
    QJsonObject manifest;
    if (!readManifest(rootFile(m_root, QLatin1String(kManifestName)), &manifest, error))
        return false;
    *reply = replyXml(manifest, m_root, baseUrl);
    return true;
}

QString UpdateServerSite::replyMode() const
{
    // Read separately from buildReply, so a mode also works together with a raw reply. A manifest
    // that is missing or does not parse gives an empty mode, the normal answer.
    QFile file(m_root + QLatin1Char('/') + QLatin1String(kManifestName));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("replyMode")).toString();
}

// The reply modes that play a broken server.
void UpdateServerSite::applyFaultMode(const QString& mode, TestHttpResponse* response)
{
    // An odd size rounds down: 101 bytes give 50. An empty or unknown mode matches no branch below
    // and leaves the response as it came.
    const qint64 half = response->body.size() / 2;
    if (mode == QLatin1String("nolength")) {
        response->length = TestHttpResponse::Length::CloseDelimited;
    } else if (mode == QLatin1String("chunked")) {
        response->length = TestHttpResponse::Length::Chunked;
    } else if (mode == QLatin1String("truncated")) {
        // The whole length is announced, half the body sent, then the connection closes.
        response->fault = TestHttpResponse::Fault::CloseAfter;
        response->faultAfterBytes = half;
    } else if (mode == QLatin1String("hanging")) {
        // Half the body, then an open connection that stays silent.
        response->fault = TestHttpResponse::Fault::StallAfter;
        response->faultAfterBytes = half;
    } else if (mode == QLatin1String("endless")) {
        // A body that never ends (no length announced).
        response->length = TestHttpResponse::Length::CloseDelimited;
        // 2 to the power of 40 bytes, about 1.1 TB. The cast comes before the shift because a
        // 32-bit int cannot be shifted by 40.
        response->generatedBytes = qint64(1) << 40;
    } else if (mode == QLatin1String("gzip")) {
        // Compressed whether or not the client asked for it.
        response->headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        response->body = gzip(response->body);
    }
}

TestHttpResponse UpdateServerSite::answerQuery(const TestHttpRequest& request, const QString& baseUrl) const
{
    Q_UNUSED(request);
    const QString mode = replyMode();
    if (mode == QLatin1String("silent")) {
        TestHttpResponse response;
        response.fault = TestHttpResponse::Fault::NeverAnswer;
        return response;
    }
    QByteArray reply;
    QString error;
    if (!buildReply(baseUrl, &reply, &error)) {
        if (m_errorLog)
            m_errorLog(error);
        TestHttpResponse response = TestHttpResponse::error(500);
        response.body = error.toUtf8() + "\n";
        return response;
    }
    TestHttpResponse response = TestHttpResponse::fromBytes(reply, "text/xml; charset=utf-8");
    response.delayMs = m_queryDelayMs;
    applyFaultMode(mode, &response);
    return response;
}

TestHttpResponse UpdateServerSite::answerPackage(const TestHttpRequest& request) const
{
    // Decoding comes before the name check, so "/packages/a%2Fb" is seen as "a/b" and gets a 404.
    const QString name =
        QUrl::fromPercentEncoding(request.path.mid(static_cast<int>(qstrlen(kPackagePrefix))));
    if (!isPlainName(name) || name.endsWith(QLatin1String(".sig")))
        return TestHttpResponse::error(404);
    const QString path = m_root + QLatin1Char('/') + name;
    if (!QFileInfo(path).isFile())
        return TestHttpResponse::error(404);
    // Whole files or byte ranges of them, so interrupted downloads can resume; the validators
    // change with the file, so a client continuing an older copy gets the new one whole.
    TestHttpResponse response = TestHttpResponse::fromFile(path);
    response.range = TestHttpResponse::Range::Honour;
    const QFileInfo info(path);
    const QDateTime modified = info.lastModified().toUTC();
    struct stat st
    {
    };
    ::stat(QFile::encodeName(path).constData(), &st);
    // Inode, size and modification time in nanoseconds, all in hex: a 255-byte file has "ff" in
    // the middle. The nanoseconds can tell apart two versions of equal size written within one
    // second, which Last-Modified cannot.
    response.etag =
        "\"" + QByteArray::number(qint64(st.st_ino), 16) + "-" + QByteArray::number(info.size(), 16) + "-" +
        QByteArray::number(qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, 16) + "\"";
    // HTTP dates use English day and month names, hence the C locale instead of the system's. The
    // time is already UTC, as the literal GMT requires.
    response.lastModified =
        QLocale::c().toString(modified, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1();
    if (m_packageBytesPerSecond > 0) {
        // Ten pieces a second keep the progress bar moving smoothly.
        response.chunkBytes = qMax<qint64>(1, m_packageBytesPerSecond / 10);
        response.chunkIntervalMs = 100;
    }
    return response;
}

void UpdateServerSite::setPacing(int queryDelayMs, qint64 packageBytesPerSecond)
{
    // Negative values become 0, meaning no delay and no limit. Both are read while a request is
    // answered, so a change holds from the next answer on.
    m_queryDelayMs = qMax(0, queryDelayMs);
    m_packageBytesPerSecond = qMax<qint64>(0, packageBytesPerSecond);
}
