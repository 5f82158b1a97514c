/*
 * Writes a release out as files for nginx or Apache httpd: the packages, the update reply and a
 * piece of configuration for each server. publish() drives the work and stops at the first step
 * that fails: the packages are copied, the reply is built in memory, then the configurations and
 * finally the reply are written. A package already in place is compared and left alone, while the
 * other files are replaced on each successful run. The base URL shapes both the reply and the
 * configurations, so a site moved to another URL has to be published again.
 */
#include "sitepublisher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSaveFile>

#include "updateserversite.h"

namespace {

// The reply changes with every release, so caches keep it only briefly; a package never changes
// under its name (which carries its version), so caches keep it for a year.
constexpr int kReplyCacheSeconds = 300;
// This comes to 31536000 seconds, which fits an int.
constexpr int kPackageCacheSeconds = 365 * 24 * 3600;

// QSaveFile writes to a temporary file and puts it in place only on commit(), so a failure leaves
// the previous file untouched. mkpath() comes first because the reply lies several directories
// deep; a short write counts as a failure.
bool writeWhole(const QString& path, const QByteArray& data, QString* error)
{
    QSaveFile file(path);
    if (QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
        file.write(data) == data.size() && file.commit())
        return true;
    *error = QStringLiteral("%1: cannot write: %2").arg(path, file.errorString());
    return false;
}

// A file that cannot be opened counts as different, so a package passes as already published only
// after a real comparison.
bool sameContents(const QString& a, const QString& b)
{
    QFile fa(a), fb(b);
    if (fa.size() != fb.size() || !fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    // Reads 1 MiB at a time (1 << 20 bytes), so a large package is not held in memory whole. The
    // sizes are equal by now, so the end of one file is the end of both; two empty files skip the
    // loop and match.
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

// The quotes keep a path with spaces a single argument in both configuration formats.
QByteArray quoted(const QString& text)
{
    return '"' + text.toUtf8() + '"';
}

} // namespace

// The site is kept by reference and must outlive the publisher.
SitePublisher::SitePublisher(const UpdateServerSite& site, const QString& root, const QUrl& baseUrl)
    : m_site(site), m_root(root), m_baseUrl(baseUrl)
{
}

// Optional, and to be called before publish(), which reads the paths. They matter only for an
// https base URL.
void SitePublisher::setTlsFiles(const QString& certificate, const QString& key)
{
    m_certificate = certificate;
    m_key = key;
}

bool SitePublisher::checkBaseUrl(const QUrl& url, QString* error)
{
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty())
        *error = QStringLiteral("--base-url must be an http or https URL with a host");
    else if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
             url.hasFragment())
        *error = QStringLiteral("--base-url must name a host's root, as https://updates.example.com does");
    else
        return true;
    return false;
}

SitePublisher::Result SitePublisher::publishPackage(const QString& name, const QString& packageDir,
                                                    QString* error) const
{
    const QString source = m_root + QLatin1Char('/') + name;
    const QString target = packageDir + QLatin1Char('/') + name;
    if (QFileInfo::exists(target)) {
        // Left as it is when it is the same file, so its validators (and caches) stay good.
        if (sameContents(source, target))
            return Result::Published;
        *error = QStringLiteral("%1: a different package is published under this name already; a changed "
                                "package needs a new name (carrying its version)")
                     .arg(target);
        return Result::ChangedPackage;
    }
    // Copied under another name first, so a web server already serving this directory does not
    // hand out half a package under its final name.
    const QString part = target + QStringLiteral(".part");
    // QFile::copy() refuses to overwrite, so a leftover from an interrupted run would otherwise
    // block this one.
    QFile::remove(part);
    if (!QFile::copy(source, part) || !QFile::rename(part, target)) {
        QFile::remove(part);
        *error = QStringLiteral("%1: cannot write").arg(target);
        return Result::CannotWrite;
    }
    return Result::Published;
}

SitePublisher::Result SitePublisher::publish(const QString& out, QString* error) const
{
    // Absolute, because this path goes into both configurations, where a relative one would be
    // resolved against the server's own prefix and not against the directory of this run.
    const QString documentRoot = QDir(out).absoluteFilePath(QLatin1String(kDocumentRoot));
    const QString packageDir = documentRoot + QStringLiteral("/packages");
    if (!QDir().mkpath(packageDir)) {
        *error = QStringLiteral("%1: cannot create").arg(packageDir);
        return Result::CannotWrite;
    }
    // Packages copied before a failure stay, and the next run finds them identical and goes on.
    // Packages of earlier releases are not removed.
    for (const QString& name : m_site.packageNames()) {
        const Result result = publishPackage(name, packageDir, error);
        if (result != Result::Published)
            return result;
    }
    QByteArray reply;
    QString base = m_baseUrl.toString(QUrl::StripTrailingSlash);
    // Built before the first of the remaining files is written, so if this fails the previous
    // reply and configurations stay in place.
    if (!m_site.buildReply(base, &reply, error))
        return Result::CannotWrite;
    // The reply last: no reader is sent to a package that is not there yet.
    const bool ok = writeWhole(QDir(out).absoluteFilePath(QStringLiteral("nginx.conf")),
                               nginxServerBlock(documentRoot), error) &&
                    writeWhole(QDir(out).absoluteFilePath(QStringLiteral("apache.conf")),
                               apacheLines(documentRoot), error) &&
                    writeWhole(documentRoot + QLatin1Char('/') + QLatin1String(kReplyPath), reply, error);
    return ok ? Result::Published : Result::CannotWrite;
}

QByteArray SitePublisher::nginxServerBlock(const QString& documentRoot) const
{
    const bool tls = m_baseUrl.scheme() == QLatin1String("https");
    const int port = m_baseUrl.port(tls ? 443 : 80);
    const QString host = m_baseUrl.host();
    QHostAddress address;
    QByteArray listen = QByteArray::number(port);
    if (address.setAddress(host))
        listen = (address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + host.toUtf8() + "]"
                                                                      : host.toUtf8()) +
                 ":" + listen;
    // Without setTlsFiles() the paths follow the host, here /etc/ssl/certs/updates.example.com.pem
    // for updates.example.com. They are not checked for existence.
    const QString certificate =
        m_certificate.isEmpty() ? QStringLiteral("/etc/ssl/certs/%1.pem").arg(host) : m_certificate;
    const QString key = m_key.isEmpty() ? QStringLiteral("/etc/ssl/private/%1.key").arg(host) : m_key;

    QByteArray out = "# The Kelvra Reader update site " + m_baseUrl.toString().toUtf8() +
                     ", written by kvupdateserver --publish.\n"
                     "# Include it in the http block of nginx's configuration.\n"
                     "server {\n"
                     "    listen " +
                     listen + (tls ? " ssl" : "") + ";\n    server_name " + host.toUtf8() + ";\n";
    if (tls)
        out += "    ssl_certificate " + quoted(certificate) + ";\n    ssl_certificate_key " + quoted(key) +
               ";\n";
    // The empty types block switches off the lookup by file extension, so default_type applies to
    // whatever is served there. nginx picks the exact match, then the longest prefix, so "location
    // /" answers 404 only for paths outside the other two.
    out += "    root " + quoted(documentRoot) +
           ";\n"
           "\n"
           "    # The update reply, whatever the query: changes with every release.\n"
           "    location = /" +
           QByteArray(kReplyPath) +
           " {\n"
           "        types { }\n"
           "        default_type \"text/xml; charset=utf-8\";\n"
           "        add_header Cache-Control \"public, max-age=" +
           QByteArray::number(kReplyCacheSeconds) +
           "\";\n"
           "    }\n"
           "    # The packages: their names carry their version, so a file never changes under its name\n"
           "    # and caches keep it for a year. Byte ranges, ETag and Last-Modified (nginx's defaults)\n"
           "    # stay on, so that downloads continue; never compressed.\n"
           "    location /packages/ {\n"
           "        types { }\n"
           "        default_type application/octet-stream;\n"
           "        gzip off;\n"
           "        etag on;\n"
           "        add_header Cache-Control \"public, max-age=" +
           QByteArray::number(kPackageCacheSeconds) +
           ", immutable\";\n"
           "    }\n"
           "    location / {\n"
           "        return 404;\n"
           "    }\n"
           "}\n";
    return out;
}

// Lines for an existing virtual host, so address, port and certificates are left to that host and
// the TLS files are not used. SetHandler None matters for the reply, whose name ends in .php: a
// PHP handler set up for that extension would run it instead of sending it. The ETag is built from
// time and size without the inode, so it does not depend on where the file lies on the disk.
QByteArray SitePublisher::apacheLines(const QString& documentRoot) const
{
    return "# The Kelvra Reader update site " + m_baseUrl.toString().toUtf8() +
           ", written by kvupdateserver --publish:\n"
           "# Apache httpd 2.4 lines for its <VirtualHost> (mod_headers needed).\n"
           "DocumentRoot " +
           quoted(documentRoot) + "\n<Directory " + quoted(documentRoot) +
           ">\n"
           "    Require all granted\n"
           "    Options None\n"
           "    AllowOverride None\n"
           "    FileETag MTime Size\n"
           "</Directory>\n"
           "# The update reply, whatever the query: changes with every release.\n"
           "<Location \"/" +
           QByteArray(kReplyPath) +
           "\">\n"
           "    SetHandler None\n"
           "    ForceType \"text/xml; charset=utf-8\"\n"
           "    Header set Cache-Control \"public, max-age=" +
           QByteArray::number(kReplyCacheSeconds) +
           "\"\n"
           "</Location>\n"
           "# The packages: their names carry their version, so a file never changes under its name\n"
           "# and caches keep it for a year. Byte ranges and validators stay on; never compressed.\n"
           "<Location \"/packages/\">\n"
           "    SetHandler None\n"
           "    ForceType application/octet-stream\n"
           "    SetEnv no-gzip 1\n"
           "    Header set Cache-Control \"public, max-age=" +
           QByteArray::number(kPackageCacheSeconds) +
           ", immutable\"\n"
           "</Location>\n";
}
