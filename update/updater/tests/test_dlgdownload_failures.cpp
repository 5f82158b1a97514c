// The download window's failure paths against a loopback server: every failure is told at
// once with what went wrong, the run ends as failed, and nothing is installed after it; what
// a failed transfer leaves behind is bounded and owner-only.
#include <QFile>
#include <QFileInfo>
#include <QTextDocument>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "dlgdownload_fixture.h"
#include "dlgmessage.h"
#include "downloadresume.h"
#include "ui_dlgmessage.h"

using namespace dlgtest;

namespace {

// The checks compare these texts with the whole text of the message, so a changed wording, even a
// full stop, fails them until it is changed here too.
const char* const kConnection = "Could not connect to the server. Please check your network connection.";
const char* const kWriteFailed = "Could not save the update. Please check the free disk space.";
const char* const kTooLarge =
    "The server sent more than the announced size of the update. Kelvra Reader was not updated.";

using testfiles::randomBytes;

// Incompressible, so the package is as large as its payload.
QByteArray bigPackage(int payload = 200000)
{
    // The seed 7 and the default 200000 are repeated where a test compares the unpacked "data.bin"
    // with randomBytes(200000, 7), so change them together.
    return buildPackage({{QStringLiteral("Setup.xml"), QByteArray("<s/>")},
                         {QStringLiteral("data.bin"), randomBytes(payload, 7)}});
}

// The mask drops the file type bits, so a regular file with st_mode 0100600 gives 0600. A path
// that cannot be read gives 0, which equals none of the expected modes, so a missing file fails
// the check as well.
mode_t modeOf(const QString& path)
{
    // The word struct is needed here, because stat is also the name of the function called below.
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The disk refuses every file byte beyond limit while it lives.
class FileSizeLimit
{
public:
    // The limit holds for the whole process, so keep the object's scope as short as the run it
    // disturbs.
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond
        // the limit fails with an error that the code under test can report, so this must come
        // before the limit is lowered.
        m_previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_old;
        // Only the soft limit is lowered. The hard limit stays as it was, which lets the
        // destructor raise the soft one again without special rights.
        limited.rlim_cur = limit;
        m_ok = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        // The limit goes back before the signal handler, so no write can exceed the lowered limit
        // while the signal may end the process again.
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_previous);
    }
    // Tests assert this before they start a run, since without the limit no write would be refused
    // and they would wait for a message in vain.
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    void (*m_previous)(int) = nullptr;
    bool m_ok = false;
};

class DlgDownloadFailures : public DownloadRunFixture
{
protected:
    // A module whose package is answered with response (its body or file set here).
    MODULEINFO* addFaultyModule(const QByteArray& path, const QByteArray& package, TestHttpResponse response)
    {
        // The module is first announced with the intact package, then its route is replaced, so
        // name, size and address stay those of a normal update and only the reply misbehaves.
        MODULEINFO* module = addModule(path, package);
        server.removeRoute(path);
        response.body = package;
        server.serveResponse(path, response);
        return module;
    }

    void start(MODULEINFO* module)
    {
        // Create the ModalAnswerer before calling this: a message can open and be answered before
        // startShowDownload() returns, as the test for lacking disk space shows.
        window->setSelectUpdates({module});
        window->startShowDownload();
    }

    // The name is appended without a separator, so this relies on downloadDirectory() ending in
    // one.
    QString packagePath(const char* name) const { return DlgDownload::downloadDirectory() + name; }

    // A package small to download and large to unpack, whose "zeros.bin" (size bytes) the
    // disk refuses beyond limit bytes: the user is told of the disk, not of a bad package.
    void expectRefusedUnpackingWrite(int size, rlim_t limit)
    {
        const QByteArray package = buildPackage({{QStringLiteral("Setup.xml"), QByteArray("<s/>")},
                                                 {QStringLiteral("zeros.bin"), QByteArray(size, '\0')}});
        // Zeros compress well. A package below 200000 bytes stays far under the limits of 900000
        // and 1000000 used here, so the download itself succeeds and only unpacking can hit the
        // limit.
        ASSERT_LT(package.size(), 200000);
        MODULEINFO* module = addModule("/pkg/zeros.pkg", package);
        ModalAnswerer answerer({ModalAnswerer::Ok});
        {
            // The inner block lifts the limit as soon as the message was seen, before the checks
            // below. If an ASSERT fails it leaves this helper only, and the destructor still
            // restores the limit.
            FileSizeLimit fileSizeLimit(limit);
            ASSERT_TRUE(fileSizeLimit.ok());
            start(module);
            ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, 10000));
        }
        EXPECT_EQ(answerer.seen[0].className, QStringLiteral("DlgMessage"));
        EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kWriteFailed));
        expectFailedRun();
        EXPECT_FALSE(QFile::exists(unpacked(QStringLiteral("zeros.bin"))));
    }

    // Nothing was installed, and the run ended as failed.
    void expectFailedRun()
    {
        // The window closing marks the end of the run, so the records and the exit status are read
        // only after it.
        EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }, 5000));
        EXPECT_FALSE(QFile::exists(installerRecord));
        EXPECT_FALSE(QFile::exists(counterRecord));
        EXPECT_EQ(app->m_exitStatus, UpdaterApp::kExitFailed);
    }
};

TEST_F(DlgDownloadFailures, EarlyStallIsReportedLikeAnyOther)
{
    // A burst before the first progress report, then silence on an open connection.
    TestHttpResponse response;
    // The stall comes after 60000 bytes of a package of over 200000, and the connection stays
    // open. No socket error reports it, so only a timeout can end the transfer.
    response.fault = TestHttpResponse::Fault::StallAfter;
    response.faultAfterBytes = 60000;
    const QByteArray package = bigPackage();
    MODULEINFO* module = addFaultyModule("/pkg/early.pkg", package, response);
    ModalAnswerer answerer({ModalAnswerer::Ok});

    start(module);
    ASSERT_TRUE(window->isVisible());
    // The wait follows the scaling of the test environment, and the unscaled 5 seconds leave room
    // for slow event handling when the scaled part is short.
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, testenv::scaledMs(30000) + 5000));
    EXPECT_EQ(answerer.seen[0].className, QStringLiteral("QMessageBox"));
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kConnection));
    expectFailedRun();
    // The reply carries no ETag, so a later run could not tell whether the rest still belongs to
    // the same package. The test with an ETag below expects the opposite.
    EXPECT_FALSE(QFile::exists(packagePath("early.pkg"))) << "no validator: nothing to continue";
}

TEST_F(DlgDownloadFailures, NothingInstallsAfterTheFailureWasTold)
{
    // The server pauses longer than the stall watchdog waits, then sends the rest.
    TestHttpResponse response;
    response.fault = TestHttpResponse::Fault::PauseAfter;
    response.faultAfterBytes = 60000;
    response.pauseMs = testenv::scaledMs(25000);
    const QByteArray package = bigPackage();
    MODULEINFO* module = addFaultyModule("/pkg/pause.pkg", package, response);
    // One message is expected, but a second answer is ready, so that a later install question
    // would show up as a second entry in seen.
    ModalAnswerer answerer({ModalAnswerer::Ok, ModalAnswerer::Ok});

    start(module);
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, testenv::scaledMs(30000) + 5000));
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kConnection));
    // Well past the end of the pause: nothing completes, unpacks or asks to install.
    QTest::qWait(response.pauseMs + 1500);
    EXPECT_EQ(answerer.seen.size(), 1);
    EXPECT_FALSE(QFile::exists(unpacked(QStringLiteral("Setup.xml"))));
    // Had the server delivered the rest after its pause, the count would have reached the package
    // size.
    EXPECT_LT(server.bytesSent(), package.size()) << "the transfer was aborted before it went on";
    expectFailedRun();
}

TEST_F(DlgDownloadFailures, ShortPartialRepliesAreContinuedFromTheirEnd)
{
    const QByteArray package = bigPackage();
    TestHttpResponse response;
    response.range = TestHttpResponse::Range::Short;
    // Adding 1 rounds the piece up so that three always suffice. With 200300 bytes a piece is
    // 66767 and the last one 66766; without the 1, three pieces of 66766 would leave 2 bytes for a
    // fourth request.
    response.shortRangeBytes = package.size() / 3 + 1; // three pieces
    MODULEINFO* module = addFaultyModule("/pkg/short.pkg", package, response);
    ModalAnswerer answerer({ModalAnswerer::Ok});

    start(module);
    // The record appears only when the run got as far as installing, so waiting for it also makes
    // the list of requests complete.
    EXPECT_EQ(waitForLines(counterRecord).value(0), QStringLiteral("argc=4"));
    QStringList ranges;
    for (const TestHttpRequest& r : server.requests())
        ranges << QString::fromLatin1(r.header("Range"));
    const qint64 piece = response.shortRangeBytes;
    // Even the first request asks for a range, and each later one starts at the first byte not yet
    // received: 0, piece, then twice piece.
    EXPECT_EQ(ranges, QStringList({QStringLiteral("bytes=0-"), QStringLiteral("bytes=%1-").arg(piece),
                                   QStringLiteral("bytes=%1-").arg(2 * piece)}));
    // A piece written at the wrong offset, or written twice, would show in this comparison.
    EXPECT_EQ(readFile(unpacked(QStringLiteral("data.bin"))), randomBytes(200000, 7));
    EXPECT_EQ(app->m_exitStatus, 0);
}

TEST_F(DlgDownloadFailures, EndlesslyShortPartialRepliesFailTheRun)
{
    const QByteArray package = bigPackage();
    TestHttpResponse response;
    response.range = TestHttpResponse::Range::Short;
    // At 1000 bytes a reply, more than 200 requests would be needed. The previous test needs three
    // and must succeed, so the bound has to allow three while this run stops after four at most.
    response.shortRangeBytes = 1000; // "bytes 0-999/<size>", and so on
    MODULEINFO* module = addFaultyModule("/pkg/tiny.pkg", package, response);
    ModalAnswerer answerer({ModalAnswerer::Ok});

    start(module);
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, 10000));
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kConnection));
    EXPECT_LE(server.requestCount(), 4) << "a bounded number of range requests";
    expectFailedRun();
}

TEST_F(DlgDownloadFailures, RefusedWriteWhileSavingIsToldAsSuch)
{
    const QByteArray package = bigPackage();
    MODULEINFO* module = addModule("/pkg/big.pkg", package);
    ModalAnswerer answerer({ModalAnswerer::Ok});
    {
        // The limit lies well inside the package of over 200000 bytes, so the write is refused in
        // the middle of the download, before unpacking begins.
        FileSizeLimit limit(50000);
        ASSERT_TRUE(limit.ok());
        start(module);
        ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, 10000));
    }
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kWriteFailed));
    expectFailedRun();
    EXPECT_FALSE(QFile::exists(packagePath("big.pkg")));
}

TEST_F(DlgDownloadFailures, RefusedWriteWhileUnpackingIsToldAsSuch)
{
    // The limit is reached after a third of the file, so the refusal comes while much of the
    // output is still to be written.
    expectRefusedUnpackingWrite(3000000, 1000000);
}

// Only the file's last piece is refused, once everything is decoded: the unpacker's writer
// thread is the only one to see that write fail.
TEST_F(DlgDownloadFailures, RefusedLastWriteWhileUnpackingIsToldAsSuch)
{
    // 1 << 20 is 1048576, so 148576 bytes lie beyond the limit. Both numbers belong together: a
    // larger file or a lower limit could make an earlier piece fail and lose the case this test is
    // for.
    expectRefusedUnpackingWrite(1 << 20, 900000);
}

struct StartFailure
{
    const char* name;
    bool packageProgram; // a "*.run" in the package, else the reader's installer
};

// The base fixture is already a googletest Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class DlgDownloadStartFailure : public DlgDownloadFailures, public ::testing::WithParamInterface<StartFailure>
{
};

TEST_P(DlgDownloadStartFailure, ProgramThatCannotStartIsTold)
{
    // The script exists but its interpreter does not, so starting it fails outright instead of
    // giving a program that runs and returns an error.
    const QByteArray badScript = "#!/nonexistent/interpreter\necho never\n";
    QVector<PackedFile> files{{QStringLiteral("Setup.xml"), QByteArray("<s/>")}};
    QString program = installDir + QStringLiteral("/installUpdate");
    if (GetParam().packageProgram) {
        files.append({QStringLiteral("a.run"), badScript});
        program = unpacked(QStringLiteral("a.run"));
    } else {
        ASSERT_TRUE(writeFile(program, badScript));
        // The execute permission is set so that the missing interpreter is the only reason for the
        // failure.
        ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ExeOwner));
    }
    MODULEINFO* module = addModule("/pkg/start.pkg", buildPackage(files));
    // The first answer accepts the install question, the second closes the message about the
    // failed start.
    ModalAnswerer answerer({ModalAnswerer::Ok, ModalAnswerer::Ok});
    LogCapture log;

    start(module);
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 2; }, 10000));
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kInstallQuestion));
    // The message shows the path cleaned and with native separators, so the expected one goes
    // through the same two steps.
    EXPECT_EQ(answerer.seen[1].text,
              QStringLiteral("Could not start the update installer \"%1\". Kelvra Reader was not updated.")
                  .arg(QDir::toNativeSeparators(QDir::cleanPath(program))));
    EXPECT_TRUE(log.contains(GetParam().packageProgram ? QStringLiteral("can not start the package program:")
                                                       : QStringLiteral("can not start the installer:")));
    expectFailedRun();
}

INSTANTIATE_TEST_SUITE_P(Cases, DlgDownloadStartFailure,
                         ::testing::Values(StartFailure{"PackageProgram", true},
                                           StartFailure{"ReaderInstaller", false}),
                         [](const ::testing::TestParamInfo<StartFailure>& info) {
                             // The name becomes part of the test's name, so it must be unique
                             // within the suite and hold no spaces or punctuation.
                             return std::string(info.param.name);
                         });

struct OverlongCase
{
    const char* name;
    bool endless;
};

class DlgDownloadOverlong : public DlgDownloadFailures, public ::testing::WithParamInterface<OverlongCase>
{
};

TEST_P(DlgDownloadOverlong, BodyBeyondTheAnnouncedSizeFails)
{
    // Announced as 4 KiB; the server sends far more (or never stops).
    const QByteArray announced = bigPackage().left(4096);
    // The module is announced from the 4096 bytes given here. Only then is the route replaced by
    // the longer reply, which leaves the announced size unchanged.
    MODULEINFO* module = addModule("/pkg/long.pkg", announced);
    server.removeRoute("/pkg/long.pkg");
    TestHttpResponse response;
    if (GetParam().endless) {
        // 1 << 40 is 1 TiB, and the cast is needed because the shift would overflow an int.
        // Without a length in the reply, only counting the received bytes can reveal the excess.
        response.generatedBytes = qint64(1) << 40;
        response.length = TestHttpResponse::Length::CloseDelimited;
    } else {
        response.body = bigPackage();
    }
    server.serveResponse("/pkg/long.pkg", response);
    ModalAnswerer answerer({ModalAnswerer::Ok});

    start(module);
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, 10000));
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kTooLarge));
    expectFailedRun();
    EXPECT_FALSE(QFile::exists(packagePath("long.pkg")));
    // The bound of 64 MiB is generous because socket buffers take in far more than 4096 bytes
    // before the stop reaches the server. It matters for the endless body; the longer one is far
    // smaller anyway.
    EXPECT_LT(server.bytesSent(), qint64(64) << 20) << "the transfer was stopped";
}

INSTANTIATE_TEST_SUITE_P(Cases, DlgDownloadOverlong,
                         ::testing::Values(OverlongCase{"LongerBody", false},
                                           OverlongCase{"EndlessBody", true}),
                         [](const ::testing::TestParamInfo<OverlongCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DlgDownloadFailures, LackOfFreeSpaceIsToldBeforeDownloading)
{
    MODULEINFO* module = addModule("/pkg/huge.pkg", QByteArray(16, 'x'));
    // The size is overwritten after addModule() and is 2 to the power of 60, more than a test
    // machine has free but still within a signed 64-bit number.
    module->strSize = QStringLiteral("1152921504606846976B"); // 1 EiB
    ModalAnswerer answerer({ModalAnswerer::Ok});

    start(module);
    // There is no waiting here on purpose: the message must already have been answered when
    // start() returns.
    ASSERT_EQ(answerer.seen.size(), 1) << "told before anything else happens";
    EXPECT_TRUE(answerer.seen[0].text.startsWith(
        QStringLiteral("There is not enough free disk space for the update (")))
        << answerer.seen[0].text.toStdString();
    EXPECT_EQ(server.requestCount(), 0);
    expectFailedRun();
}

TEST_F(DlgDownloadFailures, FailedTransferKeepsOnlyWhatCanBeContinuedOwnerOnly)
{
    const QByteArray package = bigPackage();
    TestHttpResponse response;
    response.fault = TestHttpResponse::Fault::CloseAfter;
    response.faultAfterBytes = 60000;
    // The ETag is what makes the partial file worth keeping, as a later run can ask for the rest
    // of exactly this version.
    response.etag = "\"v1\"";
    MODULEINFO* module = addFaultyModule("/pkg/cut.pkg", package, response);
    ModalAnswerer answerer({ModalAnswerer::Ok});

    start(module);
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, 10000));
    EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kConnection));
    expectFailedRun();
    const QString partial = packagePath("cut.pkg");
    // All 60000 bytes sent before the cut must be on disk, neither dropped nor padded to the full
    // size.
    EXPECT_EQ(QFileInfo(partial).size(), 60000);
    EXPECT_EQ(modeOf(partial), mode_t(0600));
    // The record beside the partial file is held to the same mode, and the directory to 0700, so
    // no other user can read or change either.
    EXPECT_EQ(modeOf(CDownloadResume::recordPath(partial)), mode_t(0600));
    EXPECT_EQ(modeOf(DlgDownload::downloadDirectory()), mode_t(0700));
}

TEST_F(DlgDownloadFailures, ServerTextsAreShownAsPlainText)
{
    const QString markup = QStringLiteral("<img src=\"/etc/shadow\"><b>bold</b> &amp; more");
    MODULEINFO* module = addModule("/pkg/text.pkg", bigPackage(1000), markup);
    ModalAnswerer answerer({ModalAnswerer::Cancel});

    start(module);
    // Read as rich text, the markup would come back as "bold & more" without its tags. Equality
    // with the source proves that nothing was interpreted, not even the &amp; entity.
    EXPECT_EQ(window->ui->descriptionEdit->toPlainText(), markup);
    EXPECT_FALSE(window->ui->descriptionEdit->acceptRichText());
    // In the document's own HTML, plain text appears escaped as &lt;img, so a bare <img would mean
    // that a real image element was made.
    EXPECT_FALSE(window->ui->descriptionEdit->document()->toHtml().contains(QStringLiteral("<img")));
    EXPECT_EQ(window->ui->timeRemainLabel->textFormat(), Qt::PlainText);

    // The message dialog is checked without being shown, as the text format is already set once
    // setInformation() returns.
    DlgMessage message;
    message.setInformation(markup);
    EXPECT_EQ(message.ui->label->textFormat(), Qt::PlainText);
    EXPECT_EQ(message.ui->label->text(), markup);
}

} // namespace
