#include "packagesignature.h"

#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

constexpr int kKeyBytes = 32;
constexpr int kSignatureBytes = 64;

// Wipes the secret bytes it holds when it goes.
struct Secret
{
    QByteArray bytes;
    ~Secret()
    {
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
};

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Strict base64 of exactly `bytes` raw bytes; surrounding white space (a trailing newline in
// a key or signature file) is allowed.
bool decodeExact(const QByteArray& base64, int bytes, QByteArray* out)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(base64.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != bytes)
        return false;
    *out = decoded.decoded;
    return true;
}

// The whole file as one contiguous message. Ed25519 hashes the message twice when signing and
// libcrypto takes it in one piece, so the file is mapped rather than read into memory: the
// kernel pages it in as the hash walks it and may drop the pages again.
class MappedFile
{
public:
    bool open(const QString& path)
    {
        m_file.setFileName(path);
        if (!m_file.open(QIODevice::ReadOnly))
            return false;
        if (m_file.size() == 0)
            return true;
        m_data = m_file.map(0, m_file.size());
        return m_data != nullptr;
    }
    const unsigned char* data() const { return m_data ? m_data : reinterpret_cast<const unsigned char*>(""); }
    size_t size() const { return m_data ? size_t(m_file.size()) : 0; }

private:
    QFile m_file; // unmaps when it closes
    uchar* m_data = nullptr;
};

} // namespace

bool CPackageSignature::verifyFile(const QString& filePath, const QByteArray& signatureBase64,
                                   const QByteArray& publicKeyBase64, QString* error)
{
    if (publicKeyBase64.trimmed().isEmpty()) {
        setError(error, QStringLiteral("no trusted package key is configured"));
        return false;
    }
    QByteArray key;
    if (!decodeExact(publicKeyBase64, kKeyBytes, &key)) {
        setError(error, QStringLiteral("malformed package key: expected base64 of 32 bytes"));
        return false;
    }
    if (signatureBase64.trimmed().isEmpty()) {
        setError(error, QStringLiteral("the package has no signature"));
        return false;
    }
    QByteArray signature;
    if (!decodeExact(signatureBase64, kSignatureBytes, &signature)) {
        setError(error, QStringLiteral("malformed package signature: expected base64 of 64 bytes"));
        return false;
    }
    Pkey pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), kKeyBytes));
    if (!pkey) {
        setError(error, QStringLiteral("malformed package key: not an Ed25519 public key"));
        return false;
    }
    MappedFile file;
    if (!file.open(filePath)) {
        setError(error, QStringLiteral("cannot read %1").arg(filePath));
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        setError(error, QStringLiteral("signature check unavailable"));
        return false;
    }
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                         size_t(signature.size()), file.data(), file.size()) != 1) {
        setError(error, QStringLiteral("package signature does not match %1").arg(filePath));
        return false;
    }
    return true;
}

bool CPackageSignature::signFile(const QString& filePath, const QByteArray& privateKeyBase64,
                                 QByteArray* signatureBase64, QString* error)
{
    Secret seed;
    if (!decodeExact(privateKeyBase64, kKeyBytes, &seed.bytes)) {
        setError(error, QStringLiteral("malformed private key: expected base64 of 32 bytes"));
        return false;
    }
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed.bytes.constData()),
                                           kKeyBytes));
    if (!pkey) {
        setError(error, QStringLiteral("malformed private key: not an Ed25519 key"));
        return false;
    }
    MappedFile file;
    if (!file.open(filePath)) {
        setError(error, QStringLiteral("cannot read %1").arg(filePath));
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char sig[kSignatureBytes];
    size_t sigLen = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sigLen, file.data(), file.size()) != 1 || sigLen != sizeof sig) {
        setError(error, QStringLiteral("cannot sign %1").arg(filePath));
        return false;
    }
    *signatureBase64 = QByteArray(reinterpret_cast<const char*>(sig), int(sigLen)).toBase64();
    return true;
}

bool CPackageSignature::generateKeyPair(QByteArray* privateKeyBase64, QByteArray* publicKeyBase64,
                                        QString* error)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        setError(error, QStringLiteral("cannot generate an Ed25519 key pair"));
        return false;
    }
    Pkey pkey(raw);
    Secret seed;
    seed.bytes.resize(kKeyBytes);
    QByteArray pub(kKeyBytes, '\0');
    size_t seedLen = kKeyBytes;
    size_t pubLen = kKeyBytes;
    if (EVP_PKEY_get_raw_private_key(pkey.get(), reinterpret_cast<unsigned char*>(seed.bytes.data()),
                                     &seedLen) != 1 ||
        EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &pubLen) != 1 ||
        seedLen != kKeyBytes || pubLen != kKeyBytes) {
        setError(error, QStringLiteral("cannot export the Ed25519 key pair"));
        return false;
    }
    *privateKeyBase64 = seed.bytes.toBase64();
    *publicKeyBase64 = pub.toBase64();
    return true;
}
