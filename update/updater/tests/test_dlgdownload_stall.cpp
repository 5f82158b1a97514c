// A package transfer that stops half way: the connection warning is shown and the window
// closes. Takes 10 to 20 seconds of real time (the downloader's stall watchdog).
#include <QFile>
#include <QRandomGenerator>

#include "dlgdownload_fixture.h"

using namespace dlgtest;

namespace {

class DlgDownloadStall : public DownloadRunFixture
{
};

TEST_F(DlgDownloadStall, ShowsTheWarningAndCloses)
{
    // Incompressible, so the package is as large as its payload.
    QByteArray payload(200000, '\0');
    QRandomGenerator random(7);
    for (char& c : payload)
        c = char(random.generate());
    const QByteArray package = buildPackage(
        {{QStringLiteral("Setup.xml"), QByteArray("<s/>")}, {QStringLiteral("data.bin"), payload}});
    TestHttpResponse response = TestHttpResponse::fromBytes(package);
    // Enough progress reports for the watchdog to arm, then silence on an open connection.
    response.chunkBytes = 512;
    response.chunkIntervalMs = 20;
    response.fault = TestHttpResponse::Fault::StallAfter;
    response.faultAfterBytes = 8192;
    MODULEINFO* module = addModule("/pkg/stall.pkg", package);
    server.removeRoute("/pkg/stall.pkg");
    server.serveResponse("/pkg/stall.pkg", response);
    ModalAnswerer answerer({ModalAnswerer::Ok});

    window->setSelectUpdates({module});
    window->startShowDownload();
    ASSERT_GT(package.size(), 150000);
    ASSERT_TRUE(window->isVisible());
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, 40000));

    EXPECT_EQ(answerer.seen[0].className, QStringLiteral("QMessageBox"));
    EXPECT_EQ(answerer.seen[0].title, QStringLiteral("Kelvra Reader"));
    EXPECT_EQ(answerer.seen[0].text,
              QStringLiteral("Could not connect to the server. Please check your network connection."));
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }, 2000));
    EXPECT_LT(window->ui->progressBar->value(), 100);
    QTest::qWait(200);
    EXPECT_FALSE(QFile::exists(installerRecord));
    EXPECT_FALSE(QFile::exists(counterRecord));
}

} // namespace
