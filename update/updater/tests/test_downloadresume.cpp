// Downloads that continue across runs. The real updater program is killed with SIGKILL in the
// middle of a paced download and started again: it asks for the rest with If-Range, or starts
// from byte 0 when the server's file changed, has no validators or ignores If-Range, and the
// installed files are exact every time. Partial files planted in the work folder (links,
// larger than announced, without a matching record) are removed and downloaded again.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <sys/stat.h>

#include "dlgdownload_fixture.h"
#include "downloadresume.h"
#include "updatecheck_support.h"
#include "updaterrun_fixture.h"
#include "xsession.h"

using namespace dlgtest;

namespace {

using testfiles::randomBytes;

using runtest::packageFor;

QByteArray recordJson(const QString& url, qint64 size, const QByteArray& validator)
{
    return QJsonDocument(QJsonObject{{"url", url}, {"size", double(size)}, {"validator", QString(validator)}})
        .toJson();
}

// The record an earlier run would have left beside a partial package.
bool writeRecord(const QString& package, const QString& url, qint64 size, const QByteArray& validator)
{
    return writeFile(CDownloadResume::recordPath(package), recordJson(url, size, validator));
}

const char* const kConnection = "Could not connect to the server. Please check your network connection.";
const char* const kDownloadFailed =
    "Could not download the update. Please check your network connection. Kelvra Reader was not updated.";

// A 206 answer with the given body and Content-Range, sent as it stands.
TestHttpResponse partialAnswer(const QByteArray& body, qint64 first, qint64 total, const QByteArray& etag)
{
    TestHttpResponse r = TestHttpResponse::fromBytes(body);
    r.status = 206;
    r.headers.append({"Content-Range", "bytes " + QByteArray::number(first) + "-" +
                                           QByteArray::number(first + body.size() - 1) + "/" +
                                           QByteArray::number(total)});
    r.etag = etag;
    // Paced, so that how much was sent when the run was told shows where it was refused.
    r.chunkBytes = 4096;
    r.chunkIntervalMs = 50;
    return r;
}

// A server that reads the request and closes the connection without any answer.
class ClosingServer : public QTcpServer
{
public:
    ClosingServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    socket->abort();
                    socket->deleteLater();
                });
            }
        });
    }
};

// In the test process: the download window meets leftovers of an earlier run.
class ResumeInProcess : public DownloadRunFixture
{
protected:
    void SetUp() override
    {
        DownloadRunFixture::SetUp();
        ASSERT_EQ(::mkdir(QFile::encodeName(DlgDownload::downloadDirectory()).constData(), 0700), 0);
        payload = randomBytes(300000, 3);
        package = packageFor(payload);
        module = addModule("/pkg/r.pkg", package);
        server.removeRoute("/pkg/r.pkg");
        TestHttpResponse response;
        response.body = package;
        response.etag = "\"v1\"";
        server.serveResponse("/pkg/r.pkg", response);
        partial = DlgDownload::downloadDirectory() + QStringLiteral("r.pkg");
    }

    // Runs the window to the end (Install pressed); the requests the server got.
    QList<TestHttpRequest> run()
    {
        ModalAnswerer answerer({ModalAnswerer::Ok});
        window->setSelectUpdates({module});
        window->startShowDownload();
        EXPECT_FALSE(waitForLines(installerRecord).isEmpty());
        EXPECT_EQ(readFile(unpacked(QStringLiteral("payload.bin"))), payload);
        return server.requests();
    }

    QByteArray payload;
    QByteArray package;
    MODULEINFO* module = nullptr;
    QString partial;
};

TEST_F(ResumeInProcess, PartialWithMatchingRecordContinuesFromItsEnd)
{
    ASSERT_TRUE(writeFile(partial, package.left(100000)));
    ASSERT_TRUE(writeRecord(partial, module->strUrl, package.size(), "\"v1\""));
    const QList<TestHttpRequest> requests = run();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("Range"), "bytes=100000-");
    EXPECT_EQ(requests[0].header("If-Range"), "\"v1\"");
    EXPECT_EQ(server.bytesSent(), package.size() - 100000);
    EXPECT_FALSE(QFile::exists(CDownloadResume::recordPath(partial))) << "removed with the finished download";
}

struct Planted
{
    const char* name;
    enum Kind
    {
        Link,          // a link to someone's file, with a matching record
        Larger,        // more bytes than announced
        NoRecord,      // no record beside it
        OtherUrl,      // a record for another URL
        ForeignRecord, // the record is a link
        CrLfValidator, // the recorded validator would put a header line of its own on the wire
        LongValidator, // a validator longer than 1 KiB
        HugeSize,      // a size beyond any integer (1e19)
        FractionalSize // the announced size and a half
    } kind;
};

class ResumePlanted : public ResumeInProcess, public ::testing::WithParamInterface<Planted>
{
};

TEST_P(ResumePlanted, IsRemovedAndDownloadedFromZero)
{
    const QString outside = tmp.path() + QStringLiteral("/someone-elses.bin");
    ASSERT_TRUE(writeFile(outside, package.left(50000)));
    switch (GetParam().kind) {
    case Planted::Link:
        ASSERT_TRUE(QFile::link(outside, partial));
        ASSERT_TRUE(writeRecord(partial, module->strUrl, package.size(), "\"v1\""));
        break;
    case Planted::Larger:
        ASSERT_TRUE(writeFile(partial, package + QByteArray(10, 'x')));
        ASSERT_TRUE(writeRecord(partial, module->strUrl, package.size(), "\"v1\""));
        break;
    case Planted::NoRecord:
        ASSERT_TRUE(writeFile(partial, package.left(50000)));
        break;
    case Planted::OtherUrl:
        ASSERT_TRUE(writeFile(partial, package.left(50000)));
        ASSERT_TRUE(
            writeRecord(partial, module->strUrl + QStringLiteral("?other"), package.size(), "\"v1\""));
        break;
    case Planted::CrLfValidator:
    case Planted::LongValidator:
        ASSERT_TRUE(writeFile(partial, package.left(50000)));
        ASSERT_TRUE(writeRecord(partial, module->strUrl, package.size(),
                                GetParam().kind == Planted::LongValidator
                                    ? "\"" + QByteArray(1100, 'v') + "\""
                                    : "\"v1\"\r\nX-Injected: 1"));
        break;
    case Planted::HugeSize:
    case Planted::FractionalSize: {
        ASSERT_TRUE(writeFile(partial, package.left(50000)));
        const QByteArray size =
            GetParam().kind == Planted::HugeSize ? "1e19" : QByteArray::number(package.size()) + ".5";
        ASSERT_TRUE(writeFile(CDownloadResume::recordPath(partial), "{\"url\":\"" + module->strUrl.toUtf8() +
                                                                        "\",\"size\":" + size +
                                                                        ",\"validator\":\"\\\"v1\\\"\"}"));
        break;
    }
    case Planted::ForeignRecord: {
        ASSERT_TRUE(writeFile(partial, package.left(50000)));
        const QString record = tmp.path() + QStringLiteral("/record.json");
        ASSERT_TRUE(writeFile(record, recordJson(module->strUrl, package.size(), "\"v1\"")));
        ASSERT_TRUE(QFile::link(record, CDownloadResume::recordPath(partial)));
        break;
    }
    }
    const QList<TestHttpRequest> requests = run();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("Range"), "bytes=0-");
    EXPECT_FALSE(requests[0].hasHeader("If-Range"));
    EXPECT_FALSE(requests[0].hasHeader("X-Injected"));
    EXPECT_EQ(server.bytesSent(), package.size());
    EXPECT_EQ(readFile(outside), package.left(50000)) << "the link's target is untouched";
    EXPECT_FALSE(QFileInfo(partial).isSymLink());
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumePlanted,
                         ::testing::Values(Planted{"Link", Planted::Link}, Planted{"Larger", Planted::Larger},
                                           Planted{"NoRecord", Planted::NoRecord},
                                           Planted{"OtherUrl", Planted::OtherUrl},
                                           Planted{"ForeignRecord", Planted::ForeignRecord},
                                           Planted{"CrLfValidator", Planted::CrLfValidator},
                                           Planted{"LongValidator", Planted::LongValidator},
                                           Planted{"HugeSize", Planted::HugeSize},
                                           Planted{"FractionalSize", Planted::FractionalSize}),
                         [](const ::testing::TestParamInfo<Planted>& info) {
                             return std::string(info.param.name);
                         });

// A continuation the server does not answer with the rest is a failed download, told as one;
// its partial file and record stay for the next run (a 416 may drop them).
struct FailedContinuation
{
    const char* name;
    enum Kind
    {
        Status, // an error page with this status
        Closed, // the connection closes without an answer
        Silent  // no answer within the response time-out
    } kind;
    int status;
    const char* told;
};

class ResumeFails : public ResumeInProcess, public ::testing::WithParamInterface<FailedContinuation>
{
};

TEST_P(ResumeFails, IsToldAsAFailedDownloadAndKeepsThePartial)
{
    const FailedContinuation& c = GetParam();
    ClosingServer closing;
    ASSERT_TRUE(closing.listen(QHostAddress::LocalHost));
    if (c.kind == FailedContinuation::Closed)
        module->strUrl = QStringLiteral("http://127.0.0.1:%1/pkg/r.pkg").arg(closing.serverPort());
    server.removeRoute("/pkg/r.pkg");
    server.route("/pkg/r.pkg", [&](const TestHttpRequest&) {
        if (c.kind == FailedContinuation::Status)
            return TestHttpResponse::error(c.status);
        TestHttpResponse r = TestHttpResponse::fromBytes(package);
        r.fault = TestHttpResponse::Fault::NeverAnswer;
        return r;
    });
    ASSERT_TRUE(writeFile(partial, package.left(100000)));
    ASSERT_TRUE(writeRecord(partial, module->strUrl, package.size(), "\"v1\""));
    ModalAnswerer answerer({ModalAnswerer::Ok});

    window->setSelectUpdates({module});
    window->startShowDownload();
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, 20000));
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(c.told));
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }, 5000));
    EXPECT_EQ(app->m_exitStatus, UpdaterApp::kExitFailed);
    EXPECT_FALSE(QFile::exists(installerRecord));
    if (c.status != 416) {
        EXPECT_EQ(readFile(partial), package.left(100000)) << "kept for the next run";
        EXPECT_TRUE(QFile::exists(CDownloadResume::recordPath(partial)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeFails,
    ::testing::Values(FailedContinuation{"Status503", FailedContinuation::Status, 503, kDownloadFailed},
                      FailedContinuation{"Status404", FailedContinuation::Status, 404, kDownloadFailed},
                      FailedContinuation{"Status416", FailedContinuation::Status, 416, kDownloadFailed},
                      FailedContinuation{"ClosedWithoutAnswer", FailedContinuation::Closed, 0, kConnection},
                      FailedContinuation{"NoAnswer", FailedContinuation::Silent, 0, kConnection}),
    [](const ::testing::TestParamInfo<FailedContinuation>& info) { return std::string(info.param.name); });

TEST_F(ResumeInProcess, PartialReplyOfASmallerFileIsRefusedAtItsHeaders)
{
    const qint64 smaller = package.size() - 1000;
    const QByteArray rest = package.mid(100000, int(smaller - 100000));
    server.removeRoute("/pkg/r.pkg");
    server.route("/pkg/r.pkg",
                 [&](const TestHttpRequest&) { return partialAnswer(rest, 100000, smaller, "\"v1\""); });
    ASSERT_TRUE(writeFile(partial, package.left(100000)));
    ASSERT_TRUE(writeRecord(partial, module->strUrl, package.size(), "\"v1\""));
    ModalAnswerer answerer({ModalAnswerer::Ok});
    LogCapture log;

    window->setSelectUpdates({module});
    window->startShowDownload();
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, 20000));
    const qint64 sentWhenTold = server.bytesSent();
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kConnection));
    EXPECT_LT(sentWhenTold, rest.size() / 2) << "refused at its headers, not after the whole rest";
    EXPECT_TRUE(log.contains(QStringLiteral("smaller than announced"))) << log.all().toStdString();
    EXPECT_EQ(app->m_exitStatus, UpdaterApp::kExitFailed);
    EXPECT_FALSE(QFile::exists(installerRecord));
}

TEST_F(ResumeInProcess, PartialReplyOfAnotherVersionStartsAgainFromZeroAtOnce)
{
    const QByteArray oldPackage = package;
    payload = randomBytes(300000, 4);
    package = packageFor(payload);
    module->strSize = QString::number(package.size()) + QStringLiteral("B");
    server.removeRoute("/pkg/r.pkg");
    server.route("/pkg/r.pkg", [&](const TestHttpRequest& request) {
        // A server that answers the range of whatever file it has now, under its new tag.
        if (request.header("Range") == "bytes=100000-")
            return partialAnswer(package.mid(100000), 100000, package.size(), "\"v2\"");
        TestHttpResponse r = TestHttpResponse::fromBytes(package);
        r.etag = "\"v2\"";
        return r;
    });
    ASSERT_TRUE(writeFile(partial, oldPackage.left(100000)));
    ASSERT_TRUE(writeRecord(partial, module->strUrl, package.size(), "\"v1\""));

    const QList<TestHttpRequest> requests = run();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].header("If-Range"), "\"v1\"");
    EXPECT_EQ(requests[1].header("Range"), "bytes=0-");
    EXPECT_FALSE(requests[1].hasHeader("If-Range"));
    EXPECT_LT(server.bytesSent(), package.size() + (package.size() - 100000) / 2)
        << "the foreign piece is dropped at its headers";
}

// The real program, killed and started again.
struct KilledRun
{
    const char* name;
    QByteArray etag;           // the server's validator ("" for none)
    bool ignoresIfRange;       // the server always answers 200 with the whole file
    bool changedBetweenRuns;   // a new package (and validator) before the second run
    bool secondAsksForTheRest; // the second run's Range starts at the partial file's end
    bool recorded;             // the first run leaves a record (the validator is a header value)
};

using runtest::kPieceBytes;
using runtest::UpdaterRuns;

class ResumeAcrossRuns : public UpdaterRuns, public ::testing::WithParamInterface<KilledRun>
{
};

TEST_P(ResumeAcrossRuns, KilledRunIsContinuedOrStartedAgainAndInstallsExactly)
{
    const KilledRun& c = GetParam();
    QByteArray payload = randomBytes(512 * 1024, 11);
    m_package = packageFor(payload);
    m_etag = c.etag;
    m_ignoresIfRange = c.ignoresIfRange;

    // The first run, killed once about a third has arrived.
    const qint64 kept = startAndKillMidway();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, m_package.size());
    EXPECT_EQ(QFileInfo::exists(CDownloadResume::recordPath(partialPath())), c.recorded);
    const qint64 firstRunBytes = m_packages.bytesSent();

    const QByteArray firstEtag = m_etag;
    if (c.changedBetweenRuns) {
        // Another package of the same size, so that only the validator tells them apart.
        const qint64 size = m_package.size();
        for (int i = 0; m_package.size() != size || i == 0; ++i) {
            payload[1000 + i] = char(payload[1000 + i] ^ 0x5a);
            m_package = packageFor(payload);
        }
        m_etag = "\"v2\"";
    }

    // The second run, to the end: Install is pressed as a user would.
    startUpdater();
    ASSERT_TRUE(answerWindowAndWait());
    EXPECT_EQ(m_updater.exitCode(), 0);
    EXPECT_EQ(readFile(m_installed), payload) << "the installed file is exact";

    const QList<TestHttpRequest> requests = m_packages.requests();
    ASSERT_EQ(requests.size(), 2);
    const TestHttpRequest& second = requests[1];
    EXPECT_FALSE(second.hasHeader("X-Injected"));
    if (c.secondAsksForTheRest) {
        EXPECT_EQ(second.header("Range"), "bytes=" + QByteArray::number(kept) + "-");
        EXPECT_EQ(second.header("If-Range"), firstEtag);
    } else {
        EXPECT_EQ(second.header("Range"), "bytes=0-");
        EXPECT_FALSE(second.hasHeader("If-Range"));
    }
    const qint64 total = m_packages.bytesSent();
    if (c.secondAsksForTheRest && !c.changedBetweenRuns && !c.ignoresIfRange) {
        // The package once, plus at most the piece that was on its way when the run died.
        EXPECT_LE(total, m_package.size() + kPieceBytes) << "first run " << firstRunBytes;
    } else {
        EXPECT_EQ(total - firstRunBytes, m_package.size()) << "the second run fetched it whole";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeAcrossRuns,
    ::testing::Values(KilledRun{"SameFile", "\"v1\"", false, false, true, true},
                      KilledRun{"ChangedFile", "\"v1\"", false, true, true, true},
                      KilledRun{"NoValidators", "", false, false, false, false},
                      KilledRun{"IgnoresIfRange", "\"v1\"", true, false, true, true},
                      KilledRun{"EtagWithBareCr", "\"v1\rX-Injected: 1\"", false, false, false, false}),
    [](const ::testing::TestParamInfo<KilledRun>& info) { return std::string(info.param.name); });

// A continuation the server answers with an error status: the run fails as a download that
// failed (status 1), and the next run continues where the first one stopped.
TEST_F(UpdaterRuns, FailedContinuationKeepsThePartialForTheNextRun)
{
    const QByteArray payload = randomBytes(512 * 1024, 12);
    m_package = packageFor(payload);
    m_etag = "\"v1\"";
    const qint64 kept = startAndKillMidway();
    ASSERT_GT(kept, 0);

    m_continuationStatus = 503;
    startUpdater();
    ASSERT_TRUE(answerWindowAndWait());
    EXPECT_EQ(m_updater.exitCode(), 1);
    EXPECT_EQ(QFileInfo(partialPath()).size(), kept) << "the partial stays";
    EXPECT_TRUE(QFileInfo::exists(CDownloadResume::recordPath(partialPath())));
    EXPECT_FALSE(QFileInfo::exists(m_installed));

    m_continuationStatus = 0;
    startUpdater();
    ASSERT_TRUE(answerWindowAndWait());
    EXPECT_EQ(m_updater.exitCode(), 0);
    EXPECT_EQ(readFile(m_installed), payload);
    const QList<TestHttpRequest> requests = m_packages.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[2].header("Range"), "bytes=" + QByteArray::number(kept) + "-");
    EXPECT_EQ(requests[2].header("If-Range"), "\"v1\"");
}

// After the installation has started nothing of the package stays, so the next release at
// the same URL and of the same size is fetched and installed, not the old one again.
TEST_F(UpdaterRuns, InstalledPackageLeavesNothingAndTheNextReleaseIsFetched)
{
    QByteArray payload = randomBytes(256 * 1024, 13);
    m_package = packageFor(payload);
    m_etag = "\"v1\"";
    startUpdater();
    ASSERT_TRUE(answerWindowAndWait());
    EXPECT_EQ(m_updater.exitCode(), 0);
    EXPECT_EQ(readFile(m_installed), payload);
    EXPECT_FALSE(QFileInfo::exists(partialPath()));
    EXPECT_FALSE(QFileInfo::exists(CDownloadResume::recordPath(partialPath())));
    EXPECT_FALSE(QFileInfo::exists(workPath("update_tmpfile.xml")));

    const qint64 size = m_package.size();
    for (int i = 0; m_package.size() != size || i == 0; ++i) {
        payload[2000 + i] = char(payload[2000 + i] ^ 0x33);
        m_package = packageFor(payload);
    }
    m_etag = "\"v2\"";
    startUpdater();
    ASSERT_TRUE(answerWindowAndWait());
    EXPECT_EQ(m_updater.exitCode(), 0);
    EXPECT_EQ(readFile(m_installed), payload) << "the new release is installed";
    EXPECT_EQ(m_packages.requests().size(), 2);
}

} // namespace
