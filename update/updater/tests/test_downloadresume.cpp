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

#include <csignal>
#include <sys/stat.h>

#include "dlgdownload_fixture.h"
#include "downloadresume.h"
#include "updatecheck_support.h"
#include "xsession.h"

using namespace dlgtest;

namespace {

using testfiles::randomBytes;

QByteArray packageFor(const QByteArray& payload)
{
    return buildPackage(
        {{QStringLiteral("Setup.xml"), QByteArray("<s/>")}, {QStringLiteral("payload.bin"), payload}});
}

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
    EXPECT_EQ(server.bytesSent(), package.size());
    EXPECT_EQ(readFile(outside), package.left(50000)) << "the link's target is untouched";
    EXPECT_FALSE(QFileInfo(partial).isSymLink());
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumePlanted,
                         ::testing::Values(Planted{"Link", Planted::Link}, Planted{"Larger", Planted::Larger},
                                           Planted{"NoRecord", Planted::NoRecord},
                                           Planted{"OtherUrl", Planted::OtherUrl},
                                           Planted{"ForeignRecord", Planted::ForeignRecord}),
                         [](const ::testing::TestParamInfo<Planted>& info) {
                             return std::string(info.param.name);
                         });

// The real program, killed and started again.
struct KilledRun
{
    const char* name;
    QByteArray etag;           // the server's validator ("" for none)
    bool ignoresIfRange;       // the server always answers 200 with the whole file
    bool changedBetweenRuns;   // a new package (and validator) before the second run
    bool secondAsksForTheRest; // the second run's Range starts at the partial file's end
};

constexpr int kPieceBytes = 8 * 1024;

class ResumeAcrossRuns : public ::testing::TestWithParam<KilledRun>
{
protected:
    void SetUp() override
    {
        if (!xtest::available())
            GTEST_SKIP() << "needs Xvfb and xdotool";
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_x.start()) << "the private X server did not start";
        ASSERT_TRUE(m_queries.listen());
        ASSERT_TRUE(m_packages.listen());
        m_installed = m_dir.path() + QStringLiteral("/installed.bin");
        const QString installDir = m_dir.path() + QStringLiteral("/reader");
        ASSERT_TRUE(QDir().mkpath(installDir));
        // The reader's installer takes the unpacked payload.
        const QString installer = installDir + QStringLiteral("/installUpdate");
        ASSERT_TRUE(writeFile(installer, "#!/bin/sh\ncp \"$TMPDIR/KelvraPagelet/uncompress/payload.bin\" \"" +
                                             QFile::encodeName(m_installed) + "\"\n"));
        ASSERT_TRUE(QFile::setPermissions(installer, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner));
        testenv::clearReaderSettings();
        testenv::clearUpdaterSettings();
        testenv::writeReaderOldPath(installDir);
        testenv::writeReaderParam(
            QStringLiteral(R"(type:"Update List",product:"Pagelet",version:"7.1.5.0425")"));
        const QString endpoint = m_queries.url(QStringLiteral("/addons/get_addons.php")).toString();
        testenv::writeUpdaterSetting(QStringLiteral("UpdateServerCN"), endpoint);
        testenv::writeUpdaterSetting(QStringLiteral("UpdateServerUS"), endpoint);

        m_queries.routePrefix("/addons/", [this](const TestHttpRequest&) {
            const QByteArray reply =
                "<addons><addon name=\"Update List\" version=\"7.2.0.1\" result=\"true\" size=\"" +
                QByteArray::number(m_package.size()) + "B\" url=\"" +
                m_packages.url(QStringLiteral("/packages/r.pkg")).toEncoded() + "\"/></addons>";
            return TestHttpResponse::fromBytes(reply, "text/xml");
        });
        m_packages.route("/packages/r.pkg", [this](const TestHttpRequest&) {
            TestHttpResponse r = TestHttpResponse::fromBytes(m_package);
            r.etag = m_etag;
            r.range = m_ignoresIfRange ? TestHttpResponse::Range::Ignore : TestHttpResponse::Range::Honour;
            // Paced, so that the program is killed in the middle.
            r.chunkBytes = kPieceBytes;
            r.chunkIntervalMs = 20;
            return r;
        });
    }

    void TearDown() override
    {
        if (m_updater.state() != QProcess::NotRunning) {
            m_updater.kill();
            m_updater.waitForFinished(5000);
        }
        testenv::clearReaderSettings();
        testenv::clearUpdaterSettings();
    }

    void startUpdater()
    {
        QProcessEnvironment env = m_x.environmentFor(QProcessEnvironment::systemEnvironment());
        env.insert(QStringLiteral("TMPDIR"), m_tmp.path());
        env.remove(QStringLiteral("http_proxy"));
        env.remove(QStringLiteral("HTTP_PROXY"));
        m_updater.setProcessEnvironment(env);
        m_updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_updater.setWorkingDirectory(m_dir.path());
        m_updater.start(QStringLiteral(UPDATER_BINARY), QStringList());
        ASSERT_TRUE(m_updater.waitForStarted(10000));
    }

    QString partialPath() const { return m_tmp.path() + QStringLiteral("/KelvraPagelet/r.pkg"); }

    checktest::ScopedTempDir m_tmp;
    QTemporaryDir m_dir;
    xtest::XSession m_x;
    TestHttpServer m_queries;
    TestHttpServer m_packages;
    QProcess m_updater;
    QString m_installed;
    QByteArray m_package;
    QByteArray m_etag;
    bool m_ignoresIfRange = false;
};

TEST_P(ResumeAcrossRuns, KilledRunIsContinuedOrStartedAgainAndInstallsExactly)
{
    const KilledRun& c = GetParam();
    QByteArray payload = randomBytes(512 * 1024, 11);
    m_package = packageFor(payload);
    m_etag = c.etag;
    m_ignoresIfRange = c.ignoresIfRange;

    // The first run, killed once about a third has arrived.
    startUpdater();
    ASSERT_TRUE(
        checktest::waitUntil([&] { return QFileInfo(partialPath()).size() > m_package.size() / 3; }, 30000));
    ::kill(pid_t(m_updater.processId()), SIGKILL);
    ASSERT_TRUE(m_updater.waitForFinished(5000));
    const qint64 kept = QFileInfo(partialPath()).size();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, m_package.size());
    EXPECT_EQ(QFileInfo::exists(CDownloadResume::recordPath(partialPath())), !c.etag.isEmpty());
    // The server notices the closed connection on its next piece at the latest.
    checktest::waitUntil([&] { return m_packages.openConnections() == 0; }, 5000);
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
    const xtest::Window question =
        m_x.waitForWindow(m_updater, QStringLiteral("Kelvra Updater"), 404, 139, 30000, true);
    ASSERT_FALSE(question.id.isEmpty())
        << "no install question appeared; the updater "
        << (m_updater.state() == QProcess::Running ? std::string("still runs")
                                                   : "exited with " + std::to_string(m_updater.exitCode()));
    m_x.press(question, "Return");
    ASSERT_TRUE(checktest::waitUntil([&] { return m_updater.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(m_updater.exitCode(), 0);
    EXPECT_EQ(readFile(m_installed), payload) << "the installed file is exact";

    const QList<TestHttpRequest> requests = m_packages.requests();
    ASSERT_EQ(requests.size(), 2);
    const TestHttpRequest& second = requests[1];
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

INSTANTIATE_TEST_SUITE_P(Cases, ResumeAcrossRuns,
                         ::testing::Values(KilledRun{"SameFile", "\"v1\"", false, false, true},
                                           KilledRun{"ChangedFile", "\"v1\"", false, true, true},
                                           KilledRun{"NoValidators", "", false, false, false},
                                           KilledRun{"IgnoresIfRange", "\"v1\"", true, false, true}),
                         [](const ::testing::TestParamInfo<KilledRun>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
