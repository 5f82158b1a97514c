// The download window while the package is checked and unpacked on the worker: Cancel and
// closing the window stop it at once and leave nothing unpacked and nothing installed; a
// continued download's digest takes in the bytes an earlier run left, so tampered ones are
// refused.
#include <QProgressBar>
#include <QPushButton>

#include "dlgdownload_fixture.h"
#include "downloadresume.h"
#include "packagesignature.h"
#include "updaterrun_fixture.h"

using namespace dlgtest;

namespace {

// The refusal text is compared in full, so it has to match the window's message character for
// character.
const char* const kMsgNotVerified =
    "Could not verify the downloaded update. It was not installed, and Kelvra Reader was not updated.";

// Large enough that the unpacker reports progress (every 16 MiB) before it ends.
QByteArray largePackage()
{
    // Lines run from "page 0" to "page 49999" and then repeat until 48 MiB (50331648 bytes) is
    // reached, which is three of the 16 MiB progress steps. The last line may overshoot by up to
    // 10 bytes.
    QByteArray big;
    for (int i = 0; big.size() < (48 << 20); ++i)
        big += QByteArray("page ") + QByteArray::number(i % 50000) + '\n';
    // The small files are listed ahead of the big one, so that a stop within big.bin can also meet
    // files that are already complete.
    return buildPackage({{QStringLiteral("Setup.xml"), QByteArray("<s/>")},
                         {QStringLiteral("a.txt"), QByteArray("first file")},
                         {QStringLiteral("big.bin"), big}});
}

QStringList entriesOf(const QString& dir)
{
    // Hidden and System bring in dot files, sockets and broken links, which a plain listing would
    // leave out. A folder that does not exist also gives an empty list, so the caller accepts both
    // a cleared and a removed folder.
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

struct CancelCase
{
    const char* label;
    const char* stage; // the label text at which the user acts
    bool closeWindow;  // closes the window instead of pressing Cancel
};

// Both ways to stop are tried in both stages. The stage texts must equal the label exactly, or the
// handler never acts and the test ends in its wait.
const CancelCase kCancelCases[] = {
    {"CancelWhileVerifying", "Verifying the update...", false},
    {"CancelWhileUnpacking", "Unpacking the update...", false},
    {"CloseWhileVerifying", "Verifying the update...", true},
    {"CloseWhileUnpacking", "Unpacking the update...", true},
};

class WorkerCancel : public DownloadRunFixture, public ::testing::WithParamInterface<CancelCase>
{
};

TEST_P(WorkerCancel, StopsAndLeavesNothingInstalled)
{
    const CancelCase& c = GetParam();
    const QByteArray package = largePackage();
    ASSERT_FALSE(package.isEmpty());
    MODULEINFO* module = addModule("/pkg/Reader_7.2.pkg", package);
    // A dialog that did appear would be answered and recorded rather than block the run, and the
    // check for an empty list would then report it.
    ModalAnswerer answerer({ModalAnswerer::Ok});
    LogCapture log;
    bool acted = false;
    // The user acts the moment the window shows the stage (on the window's thread).
    QObject::connect(window->ui->progressBar, &QProgressBar::valueChanged, [&] {
        // The progress bar serves as the clock: each change of value compares the label, and
        // changes in other stages are ignored. The flag is set before acting, so a change caused
        // by the close or click cannot act a second time.
        if (acted || window->ui->timeRemainLabel->text() != QLatin1String(c.stage))
            return;
        acted = true;
        if (c.closeWindow)
            window->close();
        else
            window->ui->cancelButton->click();
        // These run inside the handler, straight after the close or click, and show that the
        // window waits for the worker and takes no second Cancel meanwhile.
        EXPECT_TRUE(window->isVisible()) << "open until the worker has stopped";
        EXPECT_FALSE(window->ui->cancelButton->isEnabled());
    });

    window->setSelectUpdates({module});
    window->startShowDownload();
    // Waiting for both conditions keeps a run that closed by itself, without the user acting, from
    // passing.
    ASSERT_TRUE(waitFor([&] { return acted && !window->isVisible(); }));

    // A late message, file or installer start would only show after the window has closed, so
    // events are processed a little longer before looking.
    QTest::qWait(300);
    EXPECT_TRUE(answerer.seen.isEmpty()) << "no question, no message";
    EXPECT_TRUE(entriesOf(DlgDownload::unpackDirectory()).isEmpty())
        << entriesOf(DlgDownload::unpackDirectory()).join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(QFile::exists(installerRecord));
    EXPECT_FALSE(QFile::exists(counterRecord));
    EXPECT_EQ(app->m_exitStatus, 0) << "a cancelled run is no failure";
    EXPECT_TRUE(log.contains(QStringLiteral("the update was cancelled")));
    // The download was complete before either stage began, so cancelling clears the unpacked files
    // but not the package.
    EXPECT_EQ(readFile(DlgDownload::downloadDirectory() + QStringLiteral("Reader_7.2.pkg")), package)
        << "the whole package stays for the next run";
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerCancel, ::testing::ValuesIn(kCancelCases),
                         [](const ::testing::TestParamInfo<CancelCase>& info) {
                             // The label becomes part of the test's name, so it must be unique and
                             // hold only letters, digits and underscores.
                             return std::string(info.param.label);
                         });

// An earlier run left the first bytes with their record; this run fetches the rest, and the
// signature is checked over the digest the download kept, which began with the old bytes.
struct ContinuedCase
{
    const char* label;
    // Flips one bit in the stored part and selects which set of expectations applies.
    bool tamperOldBytes;
};

const ContinuedCase kContinuedCases[] = {{"IntactOldBytesInstall", false},
                                         {"TamperedOldBytesAreRefused", true}};

class ContinuedDownload : public DownloadRunFixture, public ::testing::WithParamInterface<ContinuedCase>
{
};

// The signature is made over the intact package, while the first 150000 bytes on disk come from
// the "earlier run". Only a digest that includes those stored bytes can tell the two cases apart,
// because the server sends the same data in both.
TEST_P(ContinuedDownload, DigestCoversTheOldBytes)
{
    const ContinuedCase& c = GetParam();
    // Random bytes hardly compress, so the package stays well beyond the 150000 bytes stored and
    // there is a rest to fetch.
    const QByteArray payload = testfiles::randomBytes(400000, 9);
    const QByteArray package = runtest::packageFor(payload);
    QByteArray privateKey, publicKey, signature;
    QString error;
    ASSERT_TRUE(CPackageSignature::generateKeyPair(&privateKey, &publicKey, &error));
    const QString scratch = tmp.path() + QStringLiteral("/scratch.pkg");
    // Signing reads a file, so the package is first written to a scratch path away from the
    // download folder.
    ASSERT_TRUE(writeFile(scratch, package));
    ASSERT_TRUE(CPackageSignature::signFile(scratch, QStringLiteral("Kelvra Reader"), QStringLiteral("7.2"),
                                            privateKey, &signature, &error));
    testenv::writeUpdaterSetting(QString::fromLatin1(CUpdaterSettings::kKeyPublicKey),
                                 QString::fromLatin1(publicKey));
    MODULEINFO* module = addModule("/pkg/r.pkg", package);
    module->strSignature = QString::fromLatin1(signature);
    // The route is replaced so that the reply carries the ETag that the resume record below names.
    server.removeRoute("/pkg/r.pkg");
    TestHttpResponse response;
    response.body = package;
    response.etag = "\"v1\"";
    server.serveResponse("/pkg/r.pkg", response);

    ASSERT_TRUE(DlgDownload::prepareOwnedDirectory(DlgDownload::downloadDirectory()));
    const QString partial = DlgDownload::downloadDirectory() + QStringLiteral("r.pkg");
    QByteArray old = package.left(150000);
    // Index 100000 lies inside the stored 0 to 149999, and flipping a bit keeps the length, so the
    // Range request is the same in both cases.
    if (c.tamperOldBytes)
        old[100000] = char(old[100000] ^ 0x20);
    ASSERT_TRUE(writeFile(partial, old));
    // The record ties the stored bytes to the URL, the full package size and the ETag, and must be
    // in place before the window starts.
    ASSERT_TRUE(CDownloadResume::record(partial, module->strUrl, package.size(), "\"v1\""));
    ModalAnswerer answerer({ModalAnswerer::Ok});
    LogCapture log;

    window->setSelectUpdates({module});
    window->startShowDownload();
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }));
    ASSERT_EQ(server.requests().size(), 1);
    // Offsets count from 0, so 150000 stored bytes continue at offset 150000 and the tampered byte
    // is never fetched again.
    EXPECT_EQ(server.requests()[0].header("Range"), "bytes=150000-");
    if (c.tamperOldBytes) {
        EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kMsgNotVerified));
        EXPECT_TRUE(log.contains(QStringLiteral("package signature does not verify")))
            << log.all().toStdString();
        EXPECT_TRUE(waitFor([&] { return !QFile::exists(partial); })) << "a refused package is not kept";
        EXPECT_FALSE(QFile::exists(unpacked(QStringLiteral("payload.bin"))));
    } else {
        EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kInstallQuestion));
        EXPECT_FALSE(waitForLines(installerRecord).isEmpty());
        EXPECT_TRUE(log.contains(QStringLiteral("package signature verified"))) << log.all().toStdString();
        EXPECT_EQ(readFile(unpacked(QStringLiteral("payload.bin"))), payload);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ContinuedDownload, ::testing::ValuesIn(kContinuedCases),
                         [](const ::testing::TestParamInfo<ContinuedCase>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
