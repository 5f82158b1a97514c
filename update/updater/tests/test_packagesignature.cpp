// Ed25519 signatures over package files: known answers, round trips, and every way a check
// can fail, each with its reason.
#include "packagesignature.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray b64(const char* hex)
{
    return QByteArray::fromHex(hex).toBase64();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(data), data.size());
}

class Signature : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString file(const char* name, const QByteArray& data)
    {
        const QString path = m_dir.filePath(name);
        writeFile(path, data);
        return path;
    }
    QTemporaryDir m_dir;
};

// RFC 8032, section 7.1, tests 1 and 2: the signature is plain Ed25519 over the file bytes.
struct KnownAnswer
{
    const char* name;
    const char* seed;
    const char* publicKey;
    QByteArray message;
    const char* signature;
};
const KnownAnswer kKnown[] = {
    {"empty message", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", QByteArray(""),
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24655141438e7a100b"},
    {"one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", QByteArray("\x72", 1),
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb00d291612bb0c00"},
};

TEST_F(Signature, KnownAnswers)
{
    for (const KnownAnswer& k : kKnown) {
        const QString path = file("message", k.message);
        QByteArray sig;
        QString error;
        ASSERT_TRUE(CPackageSignature::signFile(path, b64(k.seed), &sig, &error))
            << k.name << qPrintable(error);
        EXPECT_EQ(sig, b64(k.signature)) << k.name;
        EXPECT_TRUE(CPackageSignature::verifyFile(path, b64(k.signature), b64(k.publicKey), &error))
            << k.name << qPrintable(error);
    }
}

TEST_F(Signature, GeneratedPairsSignAndVerify)
{
    QByteArray priv1, pub1, priv2, pub2;
    QString error;
    ASSERT_TRUE(CPackageSignature::generateKeyPair(&priv1, &pub1, &error)) << qPrintable(error);
    ASSERT_TRUE(CPackageSignature::generateKeyPair(&priv2, &pub2, &error)) << qPrintable(error);
    EXPECT_EQ(QByteArray::fromBase64(priv1).size(), 32);
    EXPECT_EQ(QByteArray::fromBase64(pub1).size(), 32);
    EXPECT_NE(pub1, pub2);

    QByteArray big(3 * 1024 * 1024 + 5, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 31 + (i >> 9));
    const QString path = file("big.pkg", big);
    QByteArray sig;
    ASSERT_TRUE(CPackageSignature::signFile(path, priv1, &sig, &error)) << qPrintable(error);
    EXPECT_EQ(QByteArray::fromBase64(sig).size(), 64);
    // A trailing newline, as in a .sig file or a key file, is fine.
    EXPECT_TRUE(CPackageSignature::verifyFile(path, sig + '\n', pub1 + '\n', &error)) << qPrintable(error);
    EXPECT_FALSE(CPackageSignature::verifyFile(path, sig, pub2, &error));
}

TEST_F(Signature, EveryFailureHasItsReason)
{
    const KnownAnswer& k = kKnown[1];
    const QString good = file("good", k.message);
    const QString tampered = file("tampered", QByteArray("\x73", 1));
    const QString longer = file("longer", QByteArray("\x72\x00", 2));
    const QByteArray sig = b64(k.signature);
    const QByteArray key = b64(k.publicKey);
    QByteArray flippedSig = QByteArray::fromHex(k.signature);
    flippedSig[10] = char(flippedSig[10] ^ 1);

    struct Case
    {
        const char* name;
        QString path;
        QByteArray signature;
        QByteArray key;
        const char* reason;
    } cases[] = {
        {"no key", good, sig, "", "no trusted package key"},
        {"key only white space", good, sig, "  \n", "no trusted package key"},
        {"key not base64", good, sig, "not*base64!", "malformed package key"},
        {"key too short", good, sig, QByteArray(31, 'k').toBase64(), "malformed package key"},
        {"no signature", good, "", key, "has no signature"},
        {"signature not base64", good, "@@@@", key, "malformed package signature"},
        {"signature too short", good, QByteArray(63, 's').toBase64(), key, "malformed package signature"},
        {"missing file", m_dir.filePath("absent"), sig, key, "cannot read"},
        {"changed file", tampered, sig, key, "does not match"},
        {"appended byte", longer, sig, key, "does not match"},
        {"flipped signature bit", good, flippedSig.toBase64(), key, "does not match"},
        {"other key", good, sig, b64(kKnown[0].publicKey), "does not match"},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(CPackageSignature::verifyFile(c.path, c.signature, c.key, &error)) << c.name;
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << c.name << ": " << qPrintable(error);
    }
    // A null error pointer is allowed.
    EXPECT_FALSE(CPackageSignature::verifyFile(tampered, sig, key, nullptr));
}

TEST_F(Signature, SigningFailures)
{
    const QString path = file("p", "data");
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
        {"missing file", m_dir.filePath("absent"), b64(kKnown[0].seed), "cannot read"},
    };
    for (const Case& c : cases) {
        QByteArray sig = "unchanged";
        QString error;
        EXPECT_FALSE(CPackageSignature::signFile(c.path, c.key, &sig, &error)) << c.name;
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << c.name << ": " << qPrintable(error);
        EXPECT_EQ(sig, QByteArray("unchanged")) << c.name;
    }
}

} // namespace
