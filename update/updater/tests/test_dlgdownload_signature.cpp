// Package signatures: with a trusted key configured only a package whose signature verifies
// for the announced module and version, and whose version is newer than the installed one, is
// unpacked and installed; without one the run goes on and warns.
#include <QFile>

#include "dlgdownload_fixture.h"
#include "downloadresume.h"
#include "packagesignature.h"

using namespace dlgtest;

namespace {

const char* const kMsgNotVerified =
    "Could not verify the downloaded update. It was not installed, and Kelvra Reader was not updated.";

// The note ends up in "readme.txt", so packages with different notes differ in their bytes. The
// case that signs one package and serves another depends on this.
QByteArray package(const char* note)
{
    return buildPackage(
        {{QStringLiteral("Setup.xml"), QByteArray("<setup><file name=\"readme.txt\"/></setup>")},
         {QStringLiteral("readme.txt"), QByteArray(note)}});
}

// The first two form a pair. The third comes from a second pair whose private half is thrown away,
// so nothing in these tests is signed for it.
struct Keys
{
    QByteArray privateKey;
    QByteArray publicKey;
    QByteArray otherPublicKey;
};

// Signed as the fixture's module announces itself unless told otherwise.
QByteArray sign(const QByteArray& data, const QByteArray& privateKey, const QString& scratch,
                const char* module = "Kelvra Reader", const char* version = "7.2")
{
    if (!writeFile(scratch, data))
        return {};
    QByteArray signature;
    QString error;
    if (!CPackageSignature::signFile(scratch, QString::fromUtf8(module), QString::fromUtf8(version),
                                     privateKey, &signature, &error))
        ADD_FAILURE() << error.toStdString();
    // ADD_FAILURE above does not leave the function, so the scratch file is removed after a failed
    // signing too. An ASSERT could not be used, as it needs a function returning void.
    QFile::remove(scratch);
    return signature;
}

// Each row is run by both tests below, once downloaded and once found on disk, so make may set
// only the package, the signature and the key.
struct SignatureCase
{
    const char* label;
    // The served package, the signature the server announces and the trusted key.
    std::function<void(const Keys&, const QString& scratch, QByteArray& served, QByteArray& signature,
                       QByteArray& key)>
        make;
    bool installs;
    // This is searched for as a part of the log, and it tells apart refusals that show the user
    // the same message.
    const char* logLine;
    // What the server's reply announces; null: the fixture's "Kelvra Reader" 7.2.
    const char* replyName = nullptr;
    const char* replyVersion = nullptr;
};

// Rows that leave out the last two members keep the fixture's name and version. Within a make
// function the order counts, since the signature covers the bytes as they are when sign() is
// called.
const SignatureCase kCases[] = {
    {"ValidSignatureInstalls",
     [](const Keys& k, const QString& s, QByteArray& served, QByteArray& sig, QByteArray& key) {
         served = package("signed");
         sig = sign(served, k.privateKey, s);
         key = k.publicKey;
     },
     true, "package signature verified:"},
    {"FlippedByteIsRefused",
     [](const Keys& k, const QString& s, QByteArray& served, QByteArray& sig, QByteArray& key) {
         served = package("signed");
         sig = sign(served, k.privateKey, s);
         // One bit is changed after signing. The length stays the same, so a check of the size
         // would not notice it.
         served[served.size() - 3] = char(served[served.size() - 3] ^ 0x20);
         key = k.publicKey;
     },
     false, "package signature does not verify, not installed:"},
    {"WrongKeyIsRefused",
     [](const Keys& k, const QString& s, QByteArray& served, QByteArray& sig, QByteArray& key) {
         served = package("signed");
         sig = sign(served, k.privateKey, s);
         // The signature is correct for the package, but the trusted key belongs to the other
         // pair.
         key = k.otherPublicKey;
     },
     false, "package signature does not verify, not installed:"},
    {"MissingSignatureWithKeyIsRefused",
     [](const Keys& k, const QString&, QByteArray& served, QByteArray& sig, QByteArray& key) {
         served = package("unsigned");
         // An absent signature has its own log line, unlike one that is present but does not
         // verify.
         sig.clear();
         key = k.publicKey;
     },
     false, "package has no signature, not installed:"},
    {"SignatureOfAnotherPackageIsRefused",
     [](const Keys& k, const QString& s, QByteArray& served, QByteArray& sig, QByteArray& key) {
         // The right key signs, but over other bytes than those served, so a signature cannot be
         // moved from one package to another.
         sig = sign(package("the other one"), k.privateKey, s);
         served = package("signed");
         key = k.publicKey;
     },
     false, "package signature does not verify, not installed:"},
    {"GarbledSignatureIsRefused",
     [](const Keys& k, const QString&, QByteArray& served, QByteArray& sig, QByteArray& key) {
         served = package("signed");
         // Spaces and the exclamation mark are not base64 characters. Such a text counts as a
         // signature that does not verify, not as a missing one.
         sig = "not base64 at all!";
         key = k.publicKey;
     },
     false, "package signature does not verify, not installed:"},
    {"NoKeyInstallsWithWarning",
     [](const Keys& k, const QString& s, QByteArray& served, QByteArray& sig, QByteArray& key) {
         served = package("signed");
         sig = sign(served, k.privateKey, s);
         // Here the signature would verify, but without a key it is not looked at, and the log
         // speaks of an unsigned package.
         key.clear();
     },
     true, "no package key configured, installing an unsigned package:"},
    // An older package, validly signed for its own version, offered as a new one.
    {"RollbackToAnOlderSignedVersionIsRefused",
     [](const Keys& k, const QString& s, QByteArray& served, QByteArray& sig, QByteArray& key) {
         served = package("old");
         // Signed and announced version agree, so the signature verifies and only the comparison
         // with the installed version can refuse the package.
         sig = sign(served, k.privateKey, s, "Kelvra Reader", "7.0.0.1");
         key = k.publicKey;
     },
     false, "is not newer than the installed", nullptr, "7.0.0.1"},
    // The 7.2 package under a reply that claims a later version.
    {"SignedPackageUnderAnotherVersionIsRefused",
     [](const Keys& k, const QString& s, QByteArray& served, QByteArray& sig, QByteArray& key) {
         served = package("signed");
         // The signature is for 7.2 while the reply says 7.2.0.1. That version is newer than the
         // installed one, so the refusal has to come from the version bound into the signature.
         sig = sign(served, k.privateKey, s);
         key = k.publicKey;
     },
     false, "package signature does not verify, not installed:", nullptr, "7.2.0.1"},
    // Another module's validly signed package under this module's name.
    {"AnotherModulesSignedPackageIsRefused",
     [](const Keys& k, const QString& s, QByteArray& served, QByteArray& sig, QByteArray& key) {
         served = package("plug-in");
         // Key, bytes and version are all right here; only the module name in the signature
         // differs from the announced one.
         sig = sign(served, k.privateKey, s, "Kelvra Cloud Plugin", "7.2");
         key = k.publicKey;
     },
     false, "package signature does not verify, not installed:"},
    {"SignedVersionEqualToTheInstalledIsRefused",
     [](const Keys& k, const QString& s, QByteArray& served, QByteArray& sig, QByteArray& key) {
         served = package("same");
         // Newer is meant strictly: a validly signed package of the installed version itself is
         // refused.
         sig = sign(served, k.privateKey, s, "Kelvra Reader", kInstalledVersion);
         key = k.publicKey;
     },
     false, "is not newer than the installed", nullptr, kInstalledVersion},
    // Without a key nothing is compared: the older package goes on with the warning.
    {"OlderVersionWithoutKeyInstallsWithWarning",
     [](const Keys&, const QString&, QByteArray& served, QByteArray& sig, QByteArray& key) {
         served = package("old");
         sig.clear();
         key.clear();
     },
     true, "no package key configured, installing an unsigned package:", nullptr, "7.0.0.1"},
};

// Call this after addModule(), whose values it overrides. A null name or version leaves the
// fixture's value in place.
void announce(MODULEINFO* module, const SignatureCase& c, const QByteArray& signature)
{
    module->strSignature = QString::fromLatin1(signature);
    if (c.replyName)
        module->strName = QString::fromUtf8(c.replyName);
    if (c.replyVersion)
        module->strVersion = QString::fromUtf8(c.replyVersion);
}

class PackageSignature : public DownloadRunFixture, public ::testing::WithParamInterface<SignatureCase>
{
protected:
    void SetUp() override
    {
        // The base comes first, then fresh key pairs are made for each test, so no key is shared
        // between cases.
        DownloadRunFixture::SetUp();
        QString error;
        QByteArray unusedPrivate;
        ASSERT_TRUE(CPackageSignature::generateKeyPair(&keys.privateKey, &keys.publicKey, &error))
            << error.toStdString();
        ASSERT_TRUE(CPackageSignature::generateKeyPair(&unusedPrivate, &keys.otherPublicKey, &error))
            << error.toStdString();
    }

    void expectOutcome(bool installs, const ModalAnswerer& answerer)
    {
        if (installs) {
            // Waiting for the records comes first, as they are written by started programs and may
            // appear some time after the question was answered.
            EXPECT_EQ(waitForLines(counterRecord).size(), 5);
            EXPECT_EQ(waitForLines(installerRecord), lines({"argc=0"}));
            ASSERT_EQ(answerer.seen.size(), 1);
            EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kInstallQuestion));
            EXPECT_TRUE(QFile::exists(unpacked(QStringLiteral("readme.txt"))));
        } else {
            // Both conditions are needed: the message alone does not show that the run has ended,
            // and the end alone does not show that the user was told.
            ASSERT_TRUE(waitFor([&] { return app->m_finished && answerer.seen.size() == 1; }));
            EXPECT_EQ(answerer.seen[0].className, QStringLiteral("DlgMessage"));
            EXPECT_EQ(answerer.seen[0].text, QString::fromLatin1(kMsgNotVerified));
            // The event loop runs on for 300 ms, so an installer started late in spite of the
            // refusal would still leave its record before the checks.
            QTest::qWait(300);
            EXPECT_FALSE(QFile::exists(installerRecord));
            EXPECT_FALSE(QFile::exists(counterRecord));
            EXPECT_FALSE(QFile::exists(unpacked(QStringLiteral("readme.txt")))) << "nothing may be unpacked";
            EXPECT_FALSE(QFile::exists(unpacked(QStringLiteral("Setup.xml"))));
            EXPECT_FALSE(QFile::exists(DlgDownload::downloadDirectory() + QStringLiteral("Reader_7.2.pkg")))
                << "a refused package is not kept for the next run";
            EXPECT_FALSE(window->isVisible());
        }
    }

    Keys keys;
};

TEST_P(PackageSignature, Download)
{
    const SignatureCase& c = GetParam();
    QByteArray served, signature, key;
    c.make(keys, tmp.path() + QStringLiteral("/scratch.pkg"), served, signature, key);
    ASSERT_FALSE(served.isEmpty());
    // The setting is written in either case, with a null value for no key, so the run depends on
    // this row alone.
    testenv::writeUpdaterSetting(QString::fromLatin1(CUpdaterSettings::kKeyPublicKey),
                                 key.isEmpty() ? QVariant() : QVariant(QString::fromLatin1(key)));
    MODULEINFO* module = addModule("/pkg/Reader_7.2.pkg", served);
    announce(module, c, signature);
    ModalAnswerer answerer({ModalAnswerer::Ok});
    LogCapture log;

    window->setSelectUpdates({module});
    window->startShowDownload();
    // This waits for the end of the run, so the log and the number of requests are complete when
    // they are checked below.
    expectOutcome(c.installs, answerer);
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.logLine))) << log.all().toStdString();
    // One request also in the refused cases: a package that does not verify is not fetched again
    // within the run.
    EXPECT_EQ(server.requestCount(), 1);
}

// The file already on disk is checked as well before anything in it is used.
TEST_P(PackageSignature, AlreadyComplete)
{
    const SignatureCase& c = GetParam();
    QByteArray served, signature, key;
    c.make(keys, tmp.path() + QStringLiteral("/scratch.pkg"), served, signature, key);
    testenv::writeUpdaterSetting(QString::fromLatin1(CUpdaterSettings::kKeyPublicKey),
                                 key.isEmpty() ? QVariant() : QVariant(QString::fromLatin1(key)));
    MODULEINFO* module = addModule("/pkg/Reader_7.2.pkg", served);
    announce(module, c, signature);
    // The directory has to exist before the file can be placed in it, and it is prepared by the
    // same function the window class offers.
    ASSERT_TRUE(DlgDownload::prepareOwnedDirectory(DlgDownload::downloadDirectory()));
    const QString target = DlgDownload::downloadDirectory() + QStringLiteral("Reader_7.2.pkg");
    ASSERT_TRUE(writeFile(target, served));
    // The record ties the file to its address, full size and ETag. With it the run takes the file
    // as complete and goes straight to verifying.
    ASSERT_TRUE(CDownloadResume::record(target, module->strUrl, served.size(), "\"v1\""));
    ModalAnswerer answerer({ModalAnswerer::Ok});
    LogCapture log;

    window->setSelectUpdates({module});
    window->startShowDownload();
    // Nothing hashed this file while it was written: the worker hashes it while the window
    // says so, and the run goes on in the event loop.
    EXPECT_TRUE(window->isVisible());
    // This is checked before the event loop runs again, so the result of the hashing cannot have
    // replaced the text yet.
    EXPECT_EQ(window->ui->timeRemainLabel->text(), QStringLiteral("Verifying the update..."));
    expectOutcome(c.installs, answerer);
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.logLine))) << log.all().toStdString();
    // Nothing is fetched in either outcome: a file that verifies is used as it is, and a refused
    // one is deleted without a new download.
    EXPECT_EQ(server.requestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PackageSignature, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SignatureCase>& info) {
                             // The label becomes part of the test's name, so a new row needs one
                             // that is unique and made of letters and digits.
                             return std::string(info.param.label);
                         });

} // namespace
