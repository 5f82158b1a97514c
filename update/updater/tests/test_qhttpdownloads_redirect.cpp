// Redirects against the loopback test servers: the downloader follows 301, 302, 303, 307 and
// 308 up to five hops to http or https, and refuses a downgrade to http, other schemes, loops,
// a sixth hop and a Location that does not parse, with a log line. A continued download sends
// Range and If-Range to the last hop; the update query and the download window get their
// reply and package through redirects as well.
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSslConfiguration>

#include "creadermodulemanager.h"
#include "dlgdownload_fixture.h"
#include "downloadresume.h"
#include "downloadtestsupport.h"
#include "qhttpdownloads.h"
#include "testhttpserver.h"

namespace {

using downloadtest::pattern;
using downloadtest::readFile;
using downloadtest::waitUntil;
using downloadtest::writeFile;

// location goes into the header byte for byte, so a case can pass a path, a full URL or text that
// is no URL at all. The body "moved" would show up in the file comparisons if a redirect's own
// body were ever written to the download.
TestHttpResponse redirectTo(const QByteArray& location, int status = 302)
{
    TestHttpResponse r = TestHttpResponse::fromBytes("moved", "text/plain");
    r.status = status;
    r.headers.append(qMakePair(QByteArray("Location"), location));
    return r;
}

// hops redirects on server, "/hop0" -> "/hop1" -> ... -> target, cycling through every
// redirect status; the URL of the first.
QUrl chain(TestHttpServer& server, int hops, const QByteArray& target)
{
    // Five entries, so a chain of five hops uses each status once and a chain of one hop is a
    // plain 302.
    static const int kStatuses[] = {302, 301, 303, 307, 308};
    for (int i = 0; i < hops; ++i) {
        // With hops 2, /hop0 answers 302 to /hop1 and /hop1 answers 301 to target. With hops 0 no
        // route is registered, yet the /hop0 URL is still returned, so such a caller must replace
        // it.
        const QByteArray next = i + 1 < hops ? "/hop" + QByteArray::number(i + 1) : target;
        server.serveResponse("/hop" + QByteArray::number(i), redirectTo(next, kStatuses[i % 5]));
    }
    return server.url(QStringLiteral("/hop0"));
}

// The trust of the TLS server's authority while it lives.
class TrustedAuthority
{
public:
    // The default configuration is process-wide, so the old one is saved before the authority is
    // added. The change is made on a copy, which leaves m_original as it was for the destructor to
    // put back.
    explicit TrustedAuthority(const QSslCertificate& ca)
        : m_original(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration trusting = m_original;
        trusting.setCaCertificates(m_original.caCertificates() << ca);
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    ~TrustedAuthority() { QSslConfiguration::setDefaultConfiguration(m_original); }

private:
    QSslConfiguration m_original;
};

// Chains start on server; other and tls stand for further hosts. googletest builds a new fixture
// for each test and each parameter, so request counts and routes start empty every time.
class RedirectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        downloadtest::clearProxyEnvironment();
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.listen());
        ASSERT_TRUE(other.listen());
        QString error;
        // The order matters here: the certificates must exist before tls can take its key, tls
        // gets them before it listens, and the authority is trusted before a test makes its first
        // https request.
        ASSERT_TRUE(TestTlsCertificates::generate(&certs, &error)) << error.toStdString();
        tls.enableTls(certs.serverCertificate, certs.serverKey);
        ASSERT_TRUE(tls.listen());
        trust.reset(new TrustedAuthority(certs.caCertificate));
        data = pattern(200000, 5);
        // The three servers offer the same bytes under the same validator, so the content does not
        // depend on where a chain ends. Which host delivered is told by the request counts.
        for (TestHttpServer* s : {&server, &other, &tls}) {
            TestHttpResponse r = TestHttpResponse::fromBytes(data);
            r.etag = "\"v1\"";
            s->serveResponse("/pkg.bin", r);
        }
    }

    // whole needs both the completion signal and replyWhole(). A transfer that ends with
    // errorfinish, or completes without a whole reply, therefore gives false, and file shows what
    // was left on disk.
    struct Outcome
    {
        bool whole = false;
        QByteArray file;
    };

    // Asks the update server (server's "/addons/get_addons.php") with manager until it has answered.
    void queryUpdates(CReaderModuleManager* manager)
    {
        testenv::useUpdateServer(server.url(QStringLiteral("/addons/get_addons.php")).toString());
        int finished = 0;
        const QMetaObject::Connection counting =
            QObject::connect(manager, &CReaderModuleManager::sQueryModuleInfoFinish, [&] { ++finished; });
        const bool asked = manager->QueryModuleInfo(nullptr, false) == 0;
        // When the query did not start, the && skips the wait instead of spending 15 seconds on
        // it.
        const bool answered = asked && waitUntil([&] { return finished > 0; }, 15000);
        // The lambda refers to the local finished, while the manager outlives this call. The
        // connection has to go before the assertions, because a failing ASSERT returns from the
        // function at once.
        QObject::disconnect(counting);
        ASSERT_TRUE(asked);
        ASSERT_TRUE(answered);
    }

    // Downloads url into a fresh file until the downloader reports either way.
    Outcome download(const QUrl& url, qint64* offset = nullptr, const QByteArray& ifRange = QByteArray())
    {
        // A non-null offset makes this a continuation: the same condition is passed on as the last
        // argument of setUrlAndFilePath, and the caller must have put that many bytes into
        // target() beforehand.
        QHttpDownLoadS d(nullptr, nullptr, nullptr, offset);
        EXPECT_TRUE(d.setUrlAndFilePath(url, target(), offset != nullptr));
        d.setIfRange(ifRange);
        QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
        QSignalSpy failed(&d, SIGNAL(errorfinish(QString)));
        // EXPECT is used in this method because ASSERT needs a function returning void. After a
        // failure the code runs on and still returns an Outcome.
        EXPECT_TRUE(d.startDownLoads());
        EXPECT_TRUE(waitUntil([&] { return done.count() + failed.count() > 0; }, 15000));
        return Outcome{done.count() > 0 && d.replyWhole(), readFile(target())};
    }

    QString target() const { return dir.filePath(QStringLiteral("pkg.bin")); }

    QTemporaryDir dir;
    TestHttpServer server;
    TestHttpServer other;
    TestHttpServer tls;
    TestTlsCertificates certs;
    // Empty until SetUp has generated the certificates. Its destruction at the end of each test
    // restores the default TLS configuration, so the next test does not inherit this authority.
    std::unique_ptr<TrustedAuthority> trust;
    QByteArray data;
};

// name becomes part of the test's name, so it must be unique in the suite and hold only letters,
// digits and underscores.
struct Followed
{
    const char* name;
    int hops;
    enum Target
    {
        Same,    // the file on the same server
        Other,   // another server (a storage host)
        Upgrade, // the https server
    } target;
};

class RedirectFollowed : public RedirectTest, public ::testing::WithParamInterface<Followed>
{
};

TEST_P(RedirectFollowed, DeliversTheFileExactly)
{
    const Followed& c = GetParam();
    // On the same server the target is a bare path, which the downloader has to resolve against
    // the URL of the hop that sent it. The other two cases need a full URL to change the host or
    // the scheme.
    const QByteArray target = c.target == Followed::Same    ? QByteArray("/pkg.bin")
                              : c.target == Followed::Other ? other.url("/pkg.bin").toEncoded()
                                                            : tls.url("/pkg.bin").toEncoded();
    LogCapture log;
    const Outcome outcome = download(chain(server, c.hops, target));
    EXPECT_TRUE(outcome.whole) << log.all().toStdString();
    // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 bytes.
    EXPECT_TRUE(outcome.file == data);
    // One log line is expected per redirect followed, so the five-hop case must log five. This
    // also shows that the file did not arrive by a shorter way.
    EXPECT_EQ(log.all().count(QStringLiteral("Following the redirect from")), c.hops);
}

INSTANTIATE_TEST_SUITE_P(Cases, RedirectFollowed,
                         ::testing::Values(Followed{"OneHop", 1, Followed::Same},
                                           Followed{"FiveHopsOfEveryKind", 5, Followed::Same},
                                           Followed{"ToAnotherServer", 2, Followed::Other},
                                           Followed{"FromHttpToHttps", 1, Followed::Upgrade}),
                         [](const ::testing::TestParamInfo<Followed>& info) {
                             return std::string(info.param.name);
                         });

// logged is a fragment that must appear in the log. It ties each case to its own reason for
// refusal, since the outcome alone looks the same for all of them.
struct Refused
{
    const char* name;
    enum Kind
    {
        SixHops,
        Loop,
        Downgrade, // https to http
        FileScheme,
        FtpScheme,
        Unparsable,
    } kind;
    const char* logged;
};

class RedirectRefused : public RedirectTest, public ::testing::WithParamInterface<Refused>
{
};

TEST_P(RedirectRefused, EndsTheTransferWithALogLineAndNothingWritten)
{
    const Refused& c = GetParam();
    QUrl start;
    switch (c.kind) {
    case Refused::SixHops:
        // /hop0 to /hop4 use up the five allowed hops; the redirect that /hop5 sends to /pkg.bin
        // is the sixth and must be refused.
        start = chain(server, 6, "/pkg.bin");
        break;
    case Refused::Loop:
        // /a leads to /b and back to /a. That is only two redirects, well under the limit of five,
        // so the loop has to be recognised as such and not merely run into the hop count.
        server.serveResponse("/a", redirectTo("/b"));
        server.serveResponse("/b", redirectTo("/a", 307));
        start = server.url(QStringLiteral("/a"));
        break;
    case Refused::Downgrade:
        // The first request must succeed over https for the redirect to be seen at all, which
        // relies on the authority trusted in SetUp.
        tls.serveResponse("/down", redirectTo(server.url("/pkg.bin").toEncoded()));
        start = tls.url(QStringLiteral("/down"));
        break;
    case Refused::FileScheme:
        // A file that exists and is readable on Unix systems, so following the redirect would
        // leave a non-empty download and fail the check below.
        server.serveResponse("/x", redirectTo("file:///etc/passwd"));
        start = server.url(QStringLiteral("/x"));
        break;
    case Refused::FtpScheme:
        // Only the scheme is changed; host and port stay those of a live server. A client that
        // ignored the scheme would reach it and raise the request count checked below.
        server.serveResponse("/x", redirectTo(other.url("/pkg.bin").toEncoded().replace("http:", "ftp:")));
        start = server.url(QStringLiteral("/x"));
        break;
    case Refused::Unparsable:
        // The bracket that opens the IPv6 address is never closed, so QUrl cannot parse this as a
        // valid URL.
        server.serveResponse("/x", redirectTo("http://[::1:bad/pkg.bin"));
        start = server.url(QStringLiteral("/x"));
        break;
    }
    LogCapture log;
    const Outcome outcome = download(start);
    EXPECT_FALSE(outcome.whole);
    // A null and an empty QByteArray compare equal, so this holds only if no byte was kept,
    // including the redirect's body "moved".
    EXPECT_EQ(outcome.file, QByteArray());
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.logged))) << log.all().toStdString();
    EXPECT_EQ(other.requestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectRefused,
    ::testing::Values(
        Refused{"SixHops", Refused::SixHops, "not followed: \"Too many redirects\""},
        Refused{"Loop", Refused::Loop, "refused: it loops"},
        Refused{"HttpsToHttp", Refused::Downgrade, "not followed: \"Insecure redirect\""},
        Refused{"FileScheme", Refused::FileScheme, "not followed: \"Unknown protocol specified\""},
        Refused{"FtpScheme", Refused::FtpScheme, "not followed: \"Unknown protocol specified\""},
        Refused{"UnparsableLocation", Refused::Unparsable, "not followed:"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

TEST_F(RedirectTest, ContinuationSendsRangeAndIfRangeToTheLastHop)
{
    // The file must be a true prefix of data and as long as offset, because the remaining bytes
    // are appended to it and the result is compared as a whole.
    ASSERT_TRUE(writeFile(target(), data.left(50000)));
    qint64 offset = 50000;
    const Outcome outcome = download(chain(server, 2, other.url("/pkg.bin").toEncoded()), &offset, "\"v1\"");
    EXPECT_TRUE(outcome.whole);
    EXPECT_TRUE(outcome.file == data);
    ASSERT_EQ(other.requestCount(), 1);
    EXPECT_EQ(other.lastRequest().header("Range"), "bytes=50000-");
    EXPECT_EQ(other.lastRequest().header("If-Range"), "\"v1\"");
    // 200000 - 50000 = 150000 bytes. A server that had ignored the range would have sent all
    // 200000, which the file comparison alone might not reveal.
    EXPECT_EQ(other.bytesSent(), data.size() - 50000);
}

// The no-response watchdog counts from the start, not from the last hop: a chain of slow
// redirects ends as a server that did not answer.
TEST_F(RedirectTest, SlowChainDoesNotResetTheResponseWatchdog)
{
    // Six tenths of the period: one hop answers in time, but two take 1.2 periods. The
    // multiplication comes first, since 6 / 10 in integers would be 0.
    const int slow = QHttpDownLoadS::watchdogMs() * 6 / 10;
    for (int i = 0; i < 4; ++i) {
        TestHttpResponse r = redirectTo(i < 3 ? "/slow" + QByteArray::number(i + 1) : QByteArray("/pkg.bin"));
        r.delayMs = slow;
        server.serveResponse("/slow" + QByteArray::number(i), r);
    }
    const Outcome outcome = download(server.url(QStringLiteral("/slow0")));
    EXPECT_FALSE(outcome.whole);
    EXPECT_EQ(outcome.file, QByteArray());
    // The watchdog should fire while the second hop is pending, so the later ones are not asked
    // for. If each hop restarted it, all four slow routes and /pkg.bin would be requested.
    EXPECT_LT(server.requestCount(), 4);
}

// The update query and the download window, behind redirects.
TEST_F(RedirectTest, UpdateQueryReplyBehindFiveRedirectsIsRead)
{
    other.routePrefix("/addons/", [](const TestHttpRequest&) {
        return TestHttpResponse::fromBytes(R"(<r><a name="Update List" version="9.0" result="true"/></r>)",
                                           "text/xml");
    });
    // These four hops plus the redirect from /addons/ below make five, the most that is followed.
    // Despite its name, hops holds the URL where the chain starts.
    const QByteArray hops = chain(server, 4, other.url("/addons/reply").toEncoded()).toEncoded();
    server.routePrefix("/addons/", [hops](const TestHttpRequest&) { return redirectTo(hops); });
    CReaderModuleManager manager(QStringLiteral("Update List"), nullptr);
    ASSERT_NO_FATAL_FAILURE(queryUpdates(&manager));
    EXPECT_EQ(manager.queryOutcome(), CReaderModuleManager::QueryOutcome::Reply);
    // Asserted before first() is called, which must not be used on an empty list.
    ASSERT_EQ(manager.m_selected.size(), 1);
    EXPECT_EQ(manager.m_selected.first()->strVersion, QStringLiteral("9.0"));
    EXPECT_EQ(other.requestCount(), 1);
}

// The reply's bound holds for what the last hop sends.
TEST_F(RedirectTest, UpdateQueryReplyBehindARedirectKeepsItsBound)
{
    TestHttpResponse endless;
    // One MiB over the limit, so the reply must be cut off while it is still arriving.
    endless.generatedBytes = CReaderModuleManager::kMaxReplyBytes + 1024 * 1024;
    other.routePrefix("/addons/", [endless](const TestHttpRequest&) { return endless; });
    const QByteArray hop = other.url("/addons/reply").toEncoded();
    server.routePrefix("/addons/", [hop](const TestHttpRequest&) { return redirectTo(hop); });
    CReaderModuleManager manager(QStringLiteral("Update List"), nullptr);
    ASSERT_NO_FATAL_FAILURE(queryUpdates(&manager));
    EXPECT_EQ(manager.queryOutcome(), CReaderModuleManager::QueryOutcome::Unreadable);
    EXPECT_TRUE(manager.m_selected.isEmpty());
    // The limit applies to the file on disk too: the data that crosses it must not be written in
    // full. Equality is allowed.
    EXPECT_LE(QFileInfo(CReaderModuleManager::replyFilePath()).size(), CReaderModuleManager::kMaxReplyBytes);
}

// Runs the real download window. The announced URL lies on the fixture's server and the package
// itself on storage, so storage's requests show only what the last hop was asked.
class RedirectedRun : public dlgtest::DownloadRunFixture
{
protected:
    void SetUp() override
    {
        DownloadRunFixture::SetUp();
        ASSERT_TRUE(storage.listen());
        payload = pattern(150000, 9);
        package = dlgtest::buildPackage(
            {{QStringLiteral("Setup.xml"), QByteArray("<s/>")}, {QStringLiteral("payload.bin"), payload}});
        TestHttpResponse r = TestHttpResponse::fromBytes(package);
        r.etag = "\"s1\"";
        storage.serveResponse("/files/r.pkg", r);
    }

    // The announced module, whose URL redirects hops times to the storage server.
    MODULEINFO* redirectedModule(int hops)
    {
        // The path is a placeholder: the call supplies a module that announces package, and strUrl
        // is overwritten below.
        MODULEINFO* m = addModule("/unused", package);
        // strUrl first serves as scratch space for the next location. With hops 5, /pkg/r.pkg
        // leads through /hop0 to /hop3 to storage: one redirect here and four from the chain. With
        // hops 1 the chain is empty, so the storage URL replaces its result.
        m->strUrl = chain(server, hops - 1, storage.url("/files/r.pkg").toEncoded()).toString();
        if (hops == 1)
            m->strUrl = storage.url(QStringLiteral("/files/r.pkg")).toString();
        // The redirect carries a validator of its own, which is not the package's.
        TestHttpResponse first = redirectTo(m->strUrl.toUtf8());
        first.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"r1\"")));
        server.serveResponse("/pkg/r.pkg", first);
        m->strUrl = server.url(QStringLiteral("/pkg/r.pkg")).toString();
        return m;
    }

    void runToInstall(MODULEINFO* module)
    {
        // Created before the window starts, so that it is in place to answer a modal dialog, which
        // would otherwise block the test.
        dlgtest::ModalAnswerer answerer({dlgtest::ModalAnswerer::Ok});
        window->setSelectUpdates({module});
        window->startShowDownload();
        // The installer's lines are awaited first, because the unpacked payload is there to
        // compare only once the run has got that far.
        EXPECT_FALSE(dlgtest::waitForLines(installerRecord).isEmpty());
        EXPECT_EQ(readFile(unpacked(QStringLiteral("payload.bin"))), payload);
    }

    TestHttpServer storage;
    QByteArray payload;
    QByteArray package;
};

TEST_F(RedirectedRun, PackageBehindOneAndFiveRedirectsIsInstalledExactly)
{
    for (int hops : {1, 5}) {
        SCOPED_TRACE(hops);
        // Cleared in each round so that the count of 1 below refers to this round alone.
        storage.clearRequests();
        runToInstall(redirectedModule(hops));
        EXPECT_EQ(storage.requestCount(), 1);
        // Lines left from the first round would satisfy the wait in runToInstall at once, before
        // the second package was installed.
        QFile::remove(installerRecord);
    }
}

// A continuation through a redirect asks the last hop for the rest; when it breaks off again,
// the record keeps the announced URL and the validator of the server that sent the bytes.
TEST_F(RedirectedRun, ContinuedThroughARedirectKeepsTheAnnouncedUrlAndTheLastValidator)
{
    TestHttpResponse cut = TestHttpResponse::fromBytes(package);
    cut.etag = "\"s1\"";
    cut.fault = TestHttpResponse::Fault::CloseAfter;
    // Counted from the start of the continued reply. The run begins at 60000 and gains 30000, so
    // it breaks off at 90000, which must still lie inside the package.
    cut.faultAfterBytes = 30000;
    storage.serveResponse("/files/r.pkg", cut);
    MODULEINFO* module = redirectedModule(2);
    ASSERT_TRUE(DlgDownload::prepareOwnedDirectory(DlgDownload::downloadDirectory()));
    const QString partial = DlgDownload::downloadDirectory() + QStringLiteral("r.pkg");
    // Partial file and record together stand for an earlier run that broke off: 60000 bytes on
    // disk, and a record with the announced URL, the full size and the storage server's validator.
    ASSERT_TRUE(writeFile(partial, package.left(60000)));
    ASSERT_TRUE(CDownloadResume::record(partial, module->strUrl, package.size(), "\"s1\""));
    dlgtest::ModalAnswerer answerer({dlgtest::ModalAnswerer::Ok});

    window->setSelectUpdates({module});
    window->startShowDownload();
    // The dialog marks the end of the broken run. Only then are the file and the record in the
    // state that the checks below expect.
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, 15000));
    ASSERT_EQ(storage.requestCount(), 1);
    EXPECT_EQ(storage.lastRequest().header("Range"), "bytes=60000-");
    EXPECT_EQ(storage.lastRequest().header("If-Range"), "\"s1\"");
    EXPECT_EQ(readFile(partial), package.left(90000)) << "continued, then kept for the next run";
    const QJsonObject record =
        QJsonDocument::fromJson(readFile(CDownloadResume::recordPath(partial))).object();
    EXPECT_EQ(record.value(QStringLiteral("url")).toString(), module->strUrl) << "the announced URL";
    // The first redirect carried "r1". Finding that here would mean that a hop's validator had
    // replaced the one belonging to the bytes, and the next If-Range would not match on storage.
    EXPECT_EQ(record.value(QStringLiteral("validator")).toString(), QStringLiteral("\"s1\""));
}

} // namespace
