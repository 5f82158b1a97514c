// Ed25519 signatures over the statement binding module, version and package digest: its exact
// bytes, round trips, and every way a check can fail, each with its reason.
#include "packagesignature.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Signs and checks small files in a temporary directory through the static functions of
// CPackageSignature, comparing results with fixed vectors or with a piece of the expected reason
// text. Keys and signatures travel as base64, so the hex constants are converted before use. The
// usual path is to write a file, have signFile turn it with a module and version into a signature,
// then give verifyFile the same values or one altered value. Failure tables vary one input of a
// good call per row, which ties each reason to its cause.
QByteArray b64(const char* hex)
{
    return QByteArray::fromHex(hex).toBase64();
}

// The ASSERT macros need a function returning void and leave only this helper, so the calling test
// goes on after a failure here.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(data), data.size());
}

class Signature : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // without its directory.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString file(const char* name, const QByteArray& data)
    {
        const QString path = m_dir.filePath(name);
        writeFile(path, data);
        return path;
    }
    QTemporaryDir m_dir;
};

// RFC 8032, section 7.1, test 1 key pair.
const char kSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char kPublic[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// SHA-512 of the three bytes "abc", the content that the known-answer test writes to its package
// file.
const char kAbcSha512[] =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
    "454d4423643ce80e2a9ac94fa54ca49f";

// The statement is exactly these bytes; the signature is plain Ed25519 over it.
TEST_F(Signature, StatementAndKnownAnswer)
{
    // The digest goes in as 64 raw bytes and appears as 128 lower-case hex digits. The last line
    // ends in a newline too, and changing any byte here would invalidate signatures already
    // issued.
    const QByteArray expected = "Kelvra Pagelet update package signature 1\n"
                                "module: Kelvra Reader\n"
                                "version: 7.2.0.1\n"
                                "sha512: " +
                                QByteArray(kAbcSha512) + "\n";
    EXPECT_EQ(CPackageSignature::statement("Kelvra Reader", "7.2.0.1", QByteArray::fromHex(kAbcSha512)),
              expected);
    // An empty result means refusal. The statement is built of lines, so a line break inside a
    // value could pass for a further field; each bad value is tried once as module and once as
    // version.
    for (const char* bad : {"", "two\nlines", "cr\r"}) {
        EXPECT_TRUE(CPackageSignature::statement(bad, "7.2", QByteArray::fromHex(kAbcSha512)).isEmpty())
            << bad;
        EXPECT_TRUE(CPackageSignature::statement("m", bad, QByteArray::fromHex(kAbcSha512)).isEmpty()) << bad;
    }

    // The content hashes to kAbcSha512, so the statement signed below is the one spelled out
    // above.
    const QString path = file("abc.pkg", "abc");
    QByteArray sig;
    QString error;
    ASSERT_TRUE(CPackageSignature::signFile(path, "Kelvra Reader", "7.2.0.1", b64(kSeed), &sig, &error))
        << qPrintable(error);
    EXPECT_TRUE(CPackageSignature::verifyFile(path, "Kelvra Reader", "7.2.0.1", sig, b64(kPublic), &error))
        << qPrintable(error);
    // Deterministic: the same statement under the same key always gives the same signature.
    QByteArray again;
    ASSERT_TRUE(CPackageSignature::signFile(path, "Kelvra Reader", "7.2.0.1", b64(kSeed), &again, &error));
    EXPECT_EQ(again, sig);
}

TEST(SignatureVersions, Compare)
{
    struct Case
    {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"7.2.0.1", "7.1.5.0425", 1}, {"7.0.0.1", "7.1.5.0425", -1},  {"7.10", "7.9", 1},
        {"7.2", "7.2.0.0", 0},        {"7.1.5.0425", "7.1.5.425", 0}, {"7.2b", "7.2a", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CPackageSignature::compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
        // Swapping the arguments must give the exact negation, so the results are exactly -1, 0
        // and 1 and not just some negative or positive number.
        EXPECT_EQ(CPackageSignature::compareVersions(c.b, c.a), -c.result) << c.b << " vs " << c.a;
    }
}

TEST_F(Signature, GeneratedPairsSignAndVerify)
{
    QByteArray priv1, pub1, priv2, pub2;
    QString error;
    ASSERT_TRUE(CPackageSignature::generateKeyPair(&priv1, &pub1, &error)) << qPrintable(error);
    ASSERT_TRUE(CPackageSignature::generateKeyPair(&priv2, &pub2, &error)) << qPrintable(error);
    // The private key is the 32-byte seed alone, in the same form as kSeed, without the public
    // half appended.
    EXPECT_EQ(QByteArray::fromBase64(priv1).size(), 32);
    EXPECT_EQ(QByteArray::fromBase64(pub1).size(), 32);
    EXPECT_NE(pub1, pub2);

    // 3145733 bytes: the odd length leaves a partial block at the end when the file is read in
    // even-sized blocks.
    QByteArray big(3 * 1024 * 1024 + 5, '\0');
    // The product alone repeats every 256 bytes; the shifted term adds one for every 512 bytes, so
    // neighbouring 512-byte blocks differ. Byte 0 is 0, while byte 512 is 1.
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 31 + (i >> 9));
    const QString path = file("big.pkg", big);
    QByteArray sig;
    ASSERT_TRUE(CPackageSignature::signFile(path, "M", "1.0", priv1, &sig, &error)) << qPrintable(error);
    EXPECT_EQ(QByteArray::fromBase64(sig).size(), 64);
    // A trailing newline, as in a .sig file or a key file, is fine.
    EXPECT_TRUE(CPackageSignature::verifyFile(path, "M", "1.0", sig + '\n', pub1 + '\n', &error))
        << qPrintable(error);
    // Only the public key differs from the successful check above, so the refusal comes from the
    // key.
    EXPECT_FALSE(CPackageSignature::verifyFile(path, "M", "1.0", sig, pub2, &error));
}

TEST_F(Signature, EveryFailureHasItsReason)
{
    const QString good = file("good", "the package");
    const QString tampered = file("tampered", "the packagf");
    // The explicit length of 12 keeps the final zero byte. Built from the plain literal, the array
    // would end after 11 bytes and equal the good file.
    const QString longer = file("longer", QByteArray("the package\0", 12));
    QByteArray sig;
    QString error;
    ASSERT_TRUE(CPackageSignature::signFile(good, "Reader", "7.2", b64(kSeed), &sig, &error));
    const QByteArray key = b64(kPublic);
    QByteArray flippedSig = QByteArray::fromBase64(sig);
    // The bit is flipped in the decoded bytes, so the length stays 64 and the value passes the
    // format checks and fails in the signature check itself.
    flippedSig[10] = char(flippedSig[10] ^ 1);
    QByteArray otherPriv, otherPub;
    ASSERT_TRUE(CPackageSignature::generateKeyPair(&otherPriv, &otherPub, &error));

    // The reason is matched as a substring, so the wording around it may change, but these pieces
    // must stay in the messages.
    struct Case
    {
        const char* name;
        QString path;
        const char* module;
        const char* version;
        QByteArray signature;
        QByteArray key;
        const char* reason;
    } cases[] = {
        {"no key", good, "Reader", "7.2", sig, "", "no trusted package key"},
        {"key only white space", good, "Reader", "7.2", sig, "  \n", "no trusted package key"},
        {"key not base64", good, "Reader", "7.2", sig, "not*base64!", "malformed package key"},
        {"key too short", good, "Reader", "7.2", sig, QByteArray(31, 'k').toBase64(),
         "malformed package key"},
        {"no signature", good, "Reader", "7.2", "", key, "has no signature"},
        {"signature not base64", good, "Reader", "7.2", "@@@@", key, "malformed package signature"},
        {"signature too short", good, "Reader", "7.2", QByteArray(63, 's').toBase64(), key,
         "malformed package signature"},
        {"missing file", m_dir.filePath("absent"), "Reader", "7.2", sig, key, "cannot read"},
        {"changed file", tampered, "Reader", "7.2", sig, key, "is not the maker's"},
        {"appended byte", longer, "Reader", "7.2", sig, key, "is not the maker's"},
        {"flipped signature bit", good, "Reader", "7.2", flippedSig.toBase64(), key, "is not the maker's"},
        {"other key", good, "Reader", "7.2", sig, otherPub, "is not the maker's"},
        {"other module", good, "Plugin", "7.2", sig, key, "is not the maker's for module \"Plugin\""},
        {"other version", good, "Reader", "7.2.0.1", sig, key, "version \"7.2.0.1\""},
        {"version that cannot be signed", good, "Reader", "7.2\n", sig, key, "cannot be signed"},
    };
    for (const Case& c : cases) {
        // A fresh string per row keeps the text of an earlier failure from satisfying this one.
        QString reason;
        EXPECT_FALSE(CPackageSignature::verifyFile(c.path, c.module, c.version, c.signature, c.key, &reason))
            << c.name;
        EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << c.name << ": " << qPrintable(reason);
    }
    // A null error pointer is allowed.
    EXPECT_FALSE(CPackageSignature::verifyFile(tampered, "Reader", "7.2", sig, key, nullptr));
}

TEST_F(Signature, SigningFailures)
{
    const QString path = file("p", "data");
    // The 64-byte key is valid base64 and still refused, since only the 32-byte seed form is
    // accepted.
    struct Case
    {
        const char* name;
        QString path;
        QByteArray key;
        const char* reason;
    } cases[] = {
        {"empty key", path, "", "malformed private key"},
        {"key not base64", path, "%%%", "malformed private key"},
        {"64-byte key", path, QByteArray(64, 'x').toBase64(), "malformed private key"},
        {"missing file", m_dir.filePath("absent"), b64(kSeed), "cannot read"},
    };
    for (const Case& c : cases) {
        // The preset value shows whether a failing call writes to its output; signFile must leave
        // the caller's signature alone unless it succeeds.
        QByteArray sig = "unchanged";
        QString error;
        EXPECT_FALSE(CPackageSignature::signFile(c.path, "M", "1", c.key, &sig, &error)) << c.name;
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << c.name << ": " << qPrintable(error);
        EXPECT_EQ(sig, QByteArray("unchanged")) << c.name;
    }
}

} // namespace
