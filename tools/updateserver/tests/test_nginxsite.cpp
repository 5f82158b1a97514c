// A release published with "kvupdateserver --publish" and served by a real nginx (the Debian
// package, started as a child process on a free loopback port with its own prefix,
// configuration, logs and temporary folders), with the real updater run under Xvfb against it:
// a whole signed update, a download killed with SIGKILL and continued with Range and If-Range
// against nginx's own validators, the package replaced between the runs, gzip switched on for
// everything, HTTPS with a certificate the test makes and trusts, and the package's URL
// answered with 302 Found to the file one path over (as release hosts and CDNs do), also for a
// continued download.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "dlgdownload_support.h"
#include "testenv.h"
#include "testfiles.h"
#include "updatecheck_support.h"
#include "xsession.h"

namespace {

using testfiles::randomBytes;
using testfiles::readFile;
using testfiles::writeFile;

const QString kModule = QStringLiteral("Update List");
const QString kOffered = QStringLiteral("7.2.0.1");
const QString kInstalled = QStringLiteral("7.1.5.0425");
const QString kPackageName = QStringLiteral("Pagelet_7.2.0.1.pkg");
constexpr int kPayloadBytes = 600 * 1024;

QString tool(const char* relative)
{
    return QStringLiteral(KVTOOLS_BINARY_DIR "/") + QLatin1String(relative);
}

QString nginxBinary()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    return found.isEmpty()
               ? QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                                {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
               : found;
}

// Runs a program to its end; its standard error in *err. True when it exited with 0.
bool run(const QString& program, const QStringList& args, QString* err = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (err)
        *err = QString::fromLocal8Bit(p.readAllStandardError() + p.readAllStandardOutput());
    return ok;
}

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

QByteArray packageFor(const QByteArray& payload)
{
    return dlgtest::buildPackage(
        {{QStringLiteral("Setup.xml"), QByteArray("<s/>")}, {QStringLiteral("payload.bin"), payload}});
}

// One request as nginx logged it (the log format of NginxServer).
struct Logged
{
    QByteArray uri;
    int status = 0;
    QByteArray range;
    QByteArray ifRange;
    qint64 bodyBytes = 0;
    QByteArray contentEncoding;
    QByteArray etag;
};

// nginx from the Debian package, in a private prefix, in the foreground and in one process
// (no master, so no user switch and nothing left behind when it is stopped).
class NginxServer
{
public:
    ~NginxServer() { stop(); }

    bool start(const QString& prefix, const QString& siteConf, const QByteArray& httpExtra, QString* error)
    {
        m_prefix = prefix;
        for (const char* dir : {"logs", "temp/body", "temp/proxy", "temp/fastcgi", "temp/uwsgi", "temp/scgi"})
            QDir().mkpath(prefix + QLatin1Char('/') + QLatin1String(dir));
        const QByteArray p = QFile::encodeName(prefix);
        const QByteArray conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + p + "/nginx.pid;\nerror_log " +
            p +
            "/logs/error.log info;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "    log_format kv '$request_uri|$status|$http_range|$http_if_range|"
            "$body_bytes_sent|$sent_http_content_encoding|$sent_http_etag';\n"
            "    access_log " +
            p + "/logs/access.log kv;\n    client_body_temp_path " + p + "/temp/body;\n    proxy_temp_path " +
            p + "/temp/proxy;\n    fastcgi_temp_path " + p + "/temp/fastcgi;\n    uwsgi_temp_path " + p +
            "/temp/uwsgi;\n    scgi_temp_path " + p + "/temp/scgi;\n" + httpExtra + "    include " +
            QFile::encodeName(siteConf) + ";\n}\n";
        if (!writeFile(prefix + QStringLiteral("/nginx.conf"), conf)) {
            *error = QStringLiteral("cannot write the nginx configuration");
            return false;
        }
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(nginxBinary(), {QStringLiteral("-p"), prefix, QStringLiteral("-c"),
                                        prefix + QStringLiteral("/nginx.conf"), QStringLiteral("-e"),
                                        prefix + QStringLiteral("/logs/error.log")});
        const bool up =
            m_process.waitForStarted(5000) && checktest::waitUntil(
                                                  [&] {
                                                      return QFileInfo(prefix + "/nginx.pid").size() > 0 ||
                                                             m_process.state() != QProcess::Running;
                                                  },
                                                  10000);
        if (up && m_process.state() == QProcess::Running)
            return true;
        *error = QStringLiteral("nginx did not start: ") + QString::fromLocal8Bit(m_process.readAll()) +
                 QString::fromLocal8Bit(readFile(prefix + QStringLiteral("/logs/error.log")));
        return false;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QList<Logged> requests(const QByteArray& uriPrefix) const
    {
        QList<Logged> out;
        for (const QByteArray& line : readFile(m_prefix + QStringLiteral("/logs/access.log")).split('\n')) {
            const QList<QByteArray> f = line.split('|');
            if (f.size() != 7 || !f[0].startsWith(uriPrefix))
                continue;
            auto field = [](const QByteArray& v) { return v == "-" ? QByteArray() : v; };
            out.append(
                {f[0], f[1].toInt(), field(f[2]), field(f[3]), f[4].toLongLong(), field(f[5]), field(f[6])});
        }
        return out;
    }

private:
    QString m_prefix;
    QProcess m_process;
};

// unshare's options for a private mount namespace (in a user namespace of its own when not root).
QStringList privateMountArgs()
{
    QStringList args{"--mount", "--propagation", "private"};
    if (::geteuid() != 0)
        args.prepend(QStringLiteral("--map-root-user"));
    return args;
}

bool canTrustPrivately(QString* why)
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        *why = QStringLiteral("the openssl command is not installed");
        return false;
    }
    if (!QDir(QStringLiteral("/etc/ssl/certs")).exists() ||
        QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty() ||
        !run(QStringLiteral("unshare"), privateMountArgs() + QStringList{"true"})) {
        *why = QStringLiteral("no private mount namespace (unshare) to trust the test's certificate in");
        return false;
    }
    return true;
}

// A test CA and a server certificate for 127.0.0.1, made with the openssl command; the CA alone
// in dir/trust, named by its hash as OpenSSL looks certificates up.
bool makeCertificates(const QString& dir, QString* error)
{
    const QString ca = dir + QStringLiteral("/ca");
    const QString server = dir + QStringLiteral("/server");
    const QString ext = dir + QStringLiteral("/server.ext");
    if (!writeFile(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")) {
        *error = QStringLiteral("cannot write the extensions file");
        return false;
    }
    const QString openssl = QStringLiteral("openssl");
    return run(openssl,
               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/O=Kelvra Test/CN=Kelvra Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
               error) &&
           run(openssl,
               {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                server + ".key", "-out", server + ".csr", "-subj", "/O=Kelvra Test/CN=127.0.0.1"},
               error) &&
           run(openssl,
               {"x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-CAcreateserial", "-out", server + ".pem", "-days", "2", "-extfile", ext},
               error) &&
           QDir().mkpath(dir + QStringLiteral("/trust")) &&
           QFile::copy(ca + QStringLiteral(".pem"), dir + QStringLiteral("/trust/kelvra-test-ca.pem")) &&
           run(openssl, {"rehash", dir + QStringLiteral("/trust")}, error);
}

struct SiteCase
{
    const char* name;
    bool signedPackage;  // a key configured and the package signed with kvpack
    bool killed;         // the first run is killed with SIGKILL in the middle of the download
    bool replaced;       // and the package replaced (same size, new validators) before the second
    bool gzipEverywhere; // nginx compresses whatever a client accepts, packages included
    bool https;
    bool redirected = false; // the reply names /stable/, which nginx redirects to /packages/
};

class NginxSite : public ::testing::TestWithParam<SiteCase>
{
protected:
    void SetUp() override
    {
        if (nginxBinary().isEmpty())
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh --extras installs nginx-light)";
        if (!xtest::available())
            GTEST_SKIP() << "needs Xvfb and xdotool";
        QString why;
        if (GetParam().https && !canTrustPrivately(&why))
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_x.start()) << "the private X server did not start";
        m_release = m_dir.path() + QStringLiteral("/release");
        m_published = m_dir.path() + QStringLiteral("/published");
        m_installed = m_dir.path() + QStringLiteral("/installed.bin");
        ASSERT_TRUE(QDir().mkpath(m_release));
        writeReader();
    }

    void TearDown() override
    {
        if (m_updater.state() != QProcess::NotRunning) {
            m_updater.kill();
            m_updater.waitForFinished(5000);
        }
        m_nginx.stop();
    }

    // The reader as the updater finds it: its installer copies the unpacked payload.
    void writeReader()
    {
        const QString installDir = m_dir.path() + QStringLiteral("/reader");
        ASSERT_TRUE(QDir().mkpath(installDir));
        const QString installer = installDir + QStringLiteral("/installUpdate");
        ASSERT_TRUE(writeFile(installer, "#!/bin/sh\ncp \"$TMPDIR/KelvraPagelet/uncompress/payload.bin\" \"" +
                                             QFile::encodeName(m_installed) + "\"\n"));
        ASSERT_TRUE(QFile::setPermissions(installer, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner));
        testenv::writeReaderOldPath(installDir);
        testenv::writeReaderParam(
            QStringLiteral(R"(type:"%1",product:"Pagelet",version:"%2")").arg(kModule, kInstalled));
    }

    // The release (package, signature, manifest), published for the base URL and served.
    void publishAndServe(const QByteArray& package)
    {
        const SiteCase& c = GetParam();
        ASSERT_TRUE(writeFile(m_release + QLatin1Char('/') + kPackageName, package));
        const QString manifest = QStringLiteral(R"({ "modules": [ { "name": "%1", "version": "%2",
            "description": "Published on nginx", "package": "%3" } ] })")
                                     .arg(kModule, kOffered, kPackageName);
        ASSERT_TRUE(writeFile(m_release + QStringLiteral("/manifest.json"), manifest.toUtf8()));
        QString err;
        if (c.signedPackage) {
            const QString key = m_dir.path() + QStringLiteral("/release.key");
            const QString pub = m_dir.path() + QStringLiteral("/release.pub");
            ASSERT_TRUE(run(tool("kvpack/kvpack"), {"keygen", key, pub}, &err)) << err.toStdString();
            ASSERT_TRUE(run(
                tool("kvpack/kvpack"),
                {"sign", "--key", pub, key, m_release + QLatin1Char('/') + kPackageName, kModule, kOffered},
                &err))
                << err.toStdString();
            testenv::writeUpdaterSetting(QStringLiteral("PackagePublicKey"),
                                         QString::fromLatin1(readFile(pub).trimmed()));
        }
        const quint16 port = freePort();
        ASSERT_NE(port, 0);
        const QString base = QStringLiteral("%1://127.0.0.1:%2").arg(c.https ? "https" : "http").arg(port);
        QStringList args{"--root", m_release, "--publish", m_published, "--base-url", base};
        if (c.https) {
            ASSERT_TRUE(makeCertificates(m_dir.path(), &err)) << err.toStdString();
            args << "--tls-certificate" << m_dir.path() + QStringLiteral("/server.pem") << "--tls-key"
                 << m_dir.path() + QStringLiteral("/server.key");
        }
        ASSERT_TRUE(run(tool("updateserver/kvupdateserver"), args, &err)) << err.toStdString();
        QString siteConf = m_published + QStringLiteral("/nginx.conf");
        QByteArray httpExtra;
        if (c.killed)
            httpExtra += "    limit_rate 96k;\n"; // slow enough to be killed in the middle
        if (c.gzipEverywhere) {
            // A host that compresses everything it can, packages included.
            httpExtra += "    gzip on;\n    gzip_types *;\n    gzip_min_length 1;\n    gzip_proxied any;\n";
            QByteArray conf = readFile(siteConf);
            conf.replace("gzip off;", "gzip on;");
            siteConf = m_dir.path() + QStringLiteral("/nginx-gzip.conf");
            ASSERT_TRUE(writeFile(siteConf, conf));
        }
        if (c.redirected) {
            ASSERT_NO_FATAL_FAILURE(redirectPackageUrl(&siteConf));
        }
        ASSERT_TRUE(m_nginx.start(m_dir.path() + QStringLiteral("/nginx"), siteConf, httpExtra, &err))
            << err.toStdString();
        testenv::useUpdateServer(base + QStringLiteral("/addons/get_addons.php"));
    }

    // The reply names the package under /stable/, a stable URL that nginx answers with
    // "302 Found" pointing at the file under /packages/.
    void redirectPackageUrl(QString* siteConf)
    {
        const QString reply = m_published + QStringLiteral("/htdocs/addons/get_addons.php/get_addons.php");
        QByteArray text = readFile(reply);
        ASSERT_TRUE(text.contains("/packages/"));
        text.replace("/packages/", "/stable/");
        ASSERT_TRUE(writeFile(reply, text));
        QByteArray conf = readFile(*siteConf);
        const QByteArray packages = "    location /packages/ {\n";
        ASSERT_TRUE(conf.contains(packages));
        conf.replace(
            packages,
            "    location /stable/ {\n        rewrite ^/stable/(.*)$ /packages/$1 redirect;\n    }\n" +
                packages);
        *siteConf = m_dir.path() + QStringLiteral("/nginx-redirect.conf");
        ASSERT_TRUE(writeFile(*siteConf, conf));
    }

    QString publishedPackage() const
    {
        return m_published + QStringLiteral("/htdocs/packages/") + kPackageName;
    }
    QString partialPath() const { return m_tmp.path() + QStringLiteral("/KelvraPagelet/") + kPackageName; }

    void startUpdater()
    {
        QProcessEnvironment env = m_x.environmentFor(QProcessEnvironment::systemEnvironment());
        env.insert(QStringLiteral("TMPDIR"), m_tmp.path());
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
            env.remove(QLatin1String(proxy));
        m_updater.setProcessEnvironment(env);
        m_updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_updater.setWorkingDirectory(m_dir.path());
        if (GetParam().https) {
            // The updater reads the system's trusted certificates; in a mount namespace of its
            // own it finds only the test's CA there (exec keeps the process, so its id is the
            // updater's). Nothing outside the namespace changes.
            m_updater.start(QStringLiteral("unshare"),
                            privateMountArgs() +
                                QStringList{"sh", "-c", "mount --bind \"$1\" /etc/ssl/certs && exec \"$2\"",
                                            "sh", m_dir.path() + QStringLiteral("/trust"),
                                            QStringLiteral(UPDATER_BINARY)});
        } else {
            m_updater.start(QStringLiteral(UPDATER_BINARY), QStringList());
        }
        ASSERT_TRUE(m_updater.waitForStarted(10000));
    }

    // The second half of a run: Install pressed as a user would, the installer run.
    void installAsAUserWould()
    {
        const xtest::Window question =
            m_x.waitForWindow(m_updater, QStringLiteral("Kelvra Updater"), 404, 139, 60000, true);
        ASSERT_FALSE(question.id.isEmpty()) << "no install question appeared; the updater "
                                            << (m_updater.state() == QProcess::Running
                                                    ? std::string("still runs")
                                                    : "exited with " + std::to_string(m_updater.exitCode()));
        m_x.press(question, "Return");
        ASSERT_TRUE(checktest::waitUntil([&] { return m_updater.state() == QProcess::NotRunning; }, 30000));
        EXPECT_EQ(m_updater.exitCode(), 0);
    }

    // The first run, killed once a third of the package has arrived; the bytes it kept.
    qint64 killInTheMiddle(qint64 packageSize)
    {
        startUpdater();
        EXPECT_TRUE(
            checktest::waitUntil([&] { return QFileInfo(partialPath()).size() > packageSize / 3; }, 60000))
            << "the download did not get a third of the way";
        ::kill(pid_t(m_updater.processId()), SIGKILL);
        EXPECT_TRUE(m_updater.waitForFinished(5000));
        const qint64 kept = QFileInfo(partialPath()).size();
        EXPECT_GT(kept, 0);
        EXPECT_LT(kept, packageSize);
        // nginx logs the broken transfer once it notices the closed connection.
        EXPECT_TRUE(checktest::waitUntil([&] { return packageRequests().size() == 1; }, 10000));
        return kept;
    }

    QList<Logged> packageRequests() const { return m_nginx.requests("/packages/"); }

    // Another package of the same size and with a new modification time, so that nginx's
    // validators (both built of size and time) change while the reply stays the same.
    QByteArray replacePublishedPackage(QByteArray* payload, qint64 size)
    {
        QByteArray package;
        for (int i = 0; package.size() != size; ++i) {
            (*payload)[1000 + i] = char((*payload)[1000 + i] ^ 0x5a);
            package = packageFor(*payload);
        }
        EXPECT_TRUE(writeFile(publishedPackage(), package));
        struct stat st
        {
        };
        ::stat(QFile::encodeName(publishedPackage()).constData(), &st);
        const struct utimbuf later = {st.st_atime, st.st_mtime + 100};
        EXPECT_EQ(::utime(QFile::encodeName(publishedPackage()).constData(), &later), 0);
        return package;
    }

    checktest::ScopedTempDir m_tmp;
    QTemporaryDir m_dir;
    xtest::XSession m_x;
    NginxServer m_nginx;
    QProcess m_updater;
    QString m_release;
    QString m_published;
    QString m_installed;
};

TEST_P(NginxSite, UpdateIsInstalledExactly)
{
    const SiteCase& c = GetParam();
    QByteArray payload = randomBytes(kPayloadBytes, 21);
    QByteArray package = packageFor(payload);
    publishAndServe(package);
    if (HasFatalFailure())
        return;

    qint64 kept = 0;
    if (c.killed)
        kept = killInTheMiddle(package.size());
    if (HasFailure())
        return;
    const QList<Logged> first = packageRequests();
    if (c.replaced)
        package = replacePublishedPackage(&payload, package.size());

    startUpdater();
    installAsAUserWould();
    EXPECT_TRUE(readFile(m_installed) == payload) << "the installed file is exact";

    const QList<Logged> replies = m_nginx.requests("/addons/get_addons.php/get_addons.php?");
    ASSERT_FALSE(replies.isEmpty()) << "the reply was asked for at the path the site holds it";
    for (const Logged& reply : replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.contentEncoding.isEmpty()) << "the reply came uncompressed";
    }
    const QList<Logged> requests = packageRequests();
    ASSERT_EQ(requests.size(), c.killed ? 2 : 1);
    if (c.redirected) {
        const QList<Logged> hops = m_nginx.requests("/stable/");
        ASSERT_EQ(hops.size(), requests.size()) << "every download began at the stable URL";
        for (const Logged& hop : hops)
            EXPECT_EQ(hop.status, 302);
    }
    const Logged& last = requests.last();
    EXPECT_TRUE(last.contentEncoding.isEmpty()) << "the package came uncompressed";
    if (!c.killed) {
        EXPECT_EQ(last.bodyBytes, package.size());
    } else if (c.replaced) {
        EXPECT_EQ(last.range, "bytes=" + QByteArray::number(kept) + "-");
        EXPECT_EQ(last.ifRange, first.first().etag) << "asked with nginx's validator of the first run";
        EXPECT_EQ(last.status, 200) << "the new file is sent whole";
        EXPECT_EQ(last.bodyBytes, package.size()) << "fetched again from byte 0";
    } else {
        EXPECT_EQ(last.range, "bytes=" + QByteArray::number(kept) + "-");
        EXPECT_EQ(last.ifRange, first.first().etag) << "If-Range carries nginx's own ETag";
        EXPECT_EQ(last.status, 206);
        EXPECT_EQ(last.bodyBytes, package.size() - kept) << "only the rest was fetched";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NginxSite,
    ::testing::Values(SiteCase{"WholeSignedUpdate", true, false, false, false, false},
                      SiteCase{"KilledAndContinued", false, true, false, false, false},
                      SiteCase{"ReplacedBetweenRuns", false, true, true, false, false},
                      SiteCase{"GzipOnForEverything", true, false, false, true, false},
                      SiteCase{"Https", true, false, false, false, true},
                      SiteCase{"RedirectedPackage", true, false, false, false, false, true},
                      SiteCase{"RedirectedKilledAndContinued", false, true, false, false, false, true}),
    [](const ::testing::TestParamInfo<SiteCase>& info) { return std::string(info.param.name); });

} // namespace
