/*
 * Builds, signs and checks the Ed25519 statement that ties a package file to a module name and
 * version, and orders version strings. Signing and checking both get their message from
 * statement(), so the two sides agree on its bytes. A check runs in two steps:
 * readKeyAndSignature() decodes the inputs, then verifyStatement() composes the message around a
 * SHA-512 digest and verifies it. The entry points differ in where the digest comes from: a path,
 * an open descriptor or the caller. No state is kept between calls, and failures come back as
 * false with a reason in the optional error string.
 */
#include "packagesignature.h"

#include "streamdigest.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace {

// These deleters let unique_ptr release the OpenSSL objects, so the many early returns below need
// no cleanup code.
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
    // Must be the only holder of its buffer: QByteArray shares data between copies, and data() on
    // a shared one detaches, so the wipe would hit a fresh copy and leave the original in memory.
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
    // Without the abort option Qt skips invalid characters, and damaged text could still decode to
    // something. The size check then rejects well-formed base64 of another length; *out is written
    // only on success.
    const auto decoded =
        QByteArray::fromBase64Encoding(base64.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != bytes)
        return false;
    *out = decoded.decoded;
    return true;
}

// Ed25519 over a message held in memory (the statement is a few hundred bytes).
bool verifyMessage(const QByteArray& message, const QByteArray& signature, EVP_PKEY* key)
{
    MdCtx ctx(EVP_MD_CTX_new());
    // The digest type is null because Ed25519 does its own hashing and OpenSSL accepts no separate
    // one. Only 1 means verified: a mismatch gives 0 and other errors may be negative, so a plain
    // truth test would take an error for success.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            size_t(message.size())) == 1;
}

bool fitsOnALine(const QString& text)
{
    // A line break would make the statement ambiguous: module "a" with version "1\nversion: 2"
    // would give the same bytes as module "a\nversion: 1" with version "2", so one signature would
    // cover both.
    return !text.isEmpty() && !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')) &&
           !text.contains(QChar(0));
}

} // namespace

QByteArray CPackageSignature::statement(const QString& module, const QString& version,
                                        const QByteArray& sha512)
{
    // The digest is 64 raw bytes here, not hex. The empty result is the refusal that
    // verifyStatement() and signFile() test for.
    if (!fitsOnALine(module) || !fitsOnALine(version) || sha512.size() != 64)
        return QByteArray();
    // Changing a label, the order or a newline changes the signed bytes, and signatures made
    // before no longer verify.
    return QByteArray(kContext) + "\nmodule: " + module.toUtf8() + "\nversion: " + version.toUtf8() +
           "\nsha512: " + sha512.toHex() + "\n";
}

bool CPackageSignature::digestFile(int fd, QByteArray* sha512)
{
    // A new CStreamDigest has nothing hashed beforehand, so finish() has the whole file to cover.
    return CStreamDigest().finish(fd, sha512);
}

namespace {

// The key and the signature as the verification takes them; false with the reason otherwise.
bool readKeyAndSignature(const QByteArray& publicKeyBase64, const QByteArray& signatureBase64, Pkey* pkey,
                         QByteArray* signature, QString* error)
{
    // Tested apart from decoding, since an empty key would decode to 0 bytes and be reported as
    // malformed instead of missing. The signature gets the same treatment below.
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
    if (!decodeExact(signatureBase64, kSignatureBytes, signature)) {
        setError(error, QStringLiteral("malformed package signature: expected base64 of 64 bytes"));
        return false;
    }
    // The pointer is null when OpenSSL refuses the bytes; otherwise the caller's Pkey owns the
    // key.
    pkey->reset(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), kKeyBytes));
    if (!*pkey) {
        setError(error, QStringLiteral("malformed package key: not an Ed25519 public key"));
        return false;
    }
    return true;
}

bool verifyStatement(const QByteArray& digest, const QString& module, const QString& version,
                     const QByteArray& signature, EVP_PKEY* pkey, QString* error)
{
    const QByteArray message = CPackageSignature::statement(module, version, digest);
    // Also catches a digest of the wrong length, which verifyDigest() hands on from its caller
    // unchecked.
    if (message.isEmpty()) {
        setError(error, QStringLiteral("the announced module name or version cannot be signed"));
        return false;
    }
    if (!verifyMessage(message, signature, pkey)) {
        // The two-argument arg() fills both places in one pass, so a "%2" inside the module name
        // is left as it is.
        setError(error, QStringLiteral("the signature is not the maker's for module \"%1\" version \"%2\" "
                                       "and this package")
                            .arg(module, version));
        return false;
    }
    return true;
}

} // namespace

bool CPackageSignature::verifyPackage(int fd, const QString& module, const QString& version,
                                      const QByteArray& signatureBase64, const QByteArray& publicKeyBase64,
                                      QString* error)
{
    Pkey pkey;
    QByteArray signature;
    // Done before hashing, so a bad key or signature is reported without reading a large package.
    if (!readKeyAndSignature(publicKeyBase64, signatureBase64, &pkey, &signature, error))
        return false;
    QByteArray digest;
    // The descriptor stays open on every path; closing it is the caller's job.
    if (!digestFile(fd, &digest)) {
        setError(error, QStringLiteral("cannot read the package"));
        return false;
    }
    return verifyStatement(digest, module, version, signature, pkey.get(), error);
}

bool CPackageSignature::verifyDigest(const QByteArray& sha512, const QString& module, const QString& version,
                                     const QByteArray& signatureBase64, const QByteArray& publicKeyBase64,
                                     QString* error)
{
    Pkey pkey;
    QByteArray signature;
    return readKeyAndSignature(publicKeyBase64, signatureBase64, &pkey, &signature, error) &&
           verifyStatement(sha512, module, version, signature, pkey.get(), error);
}

bool CPackageSignature::verifyFile(const QString& filePath, const QString& module, const QString& version,
                                   const QByteArray& signatureBase64, const QByteArray& publicKeyBase64,
                                   QString* error)
{
    const int fd = ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, QStringLiteral("cannot read %1").arg(filePath));
        return false;
    }
    // The result is held so that the descriptor is closed after failure as well as success.
    const bool ok = verifyPackage(fd, module, version, signatureBase64, publicKeyBase64, error);
    ::close(fd);
    return ok;
}

bool CPackageSignature::signFile(const QString& filePath, const QString& module, const QString& version,
                                 const QByteArray& privateKeyBase64, QByteArray* signatureBase64,
                                 QString* error)
{
    // Wiped on every return from here on, by the destructor of Secret.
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
    const int fd = ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_CLOEXEC);
    QByteArray digest;
    // One flag covers a failed open and a failed read, so the descriptor is closed in one place
    // before either is reported.
    const bool read = fd >= 0 && digestFile(fd, &digest);
    if (fd >= 0)
        ::close(fd);
    if (!read) {
        setError(error, QStringLiteral("cannot read %1").arg(filePath));
        return false;
    }
    const QByteArray message = statement(module, version, digest);
    if (message.isEmpty()) {
        setError(error, QStringLiteral("module name and version must be non-empty single lines"));
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char sig[kSignatureBytes];
    // Goes in as the buffer's capacity and comes back as the length written, which must still be
    // 64. *signatureBase64 is set only after that check.
    size_t sigLen = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(message.constData()),
                       size_t(message.size())) != 1 ||
        sigLen != sizeof sig) {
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
    // Null asks EVP_PKEY_keygen to allocate the key; the Pkey below takes ownership once
    // generation has succeeded.
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        setError(error, QStringLiteral("cannot generate an Ed25519 key pair"));
        return false;
    }
    Pkey pkey(raw);
    Secret seed;
    // The buffer needs its full size before the export, because OpenSSL writes straight into it
    // and takes seedLen as the room available.
    seed.bytes.resize(kKeyBytes);
    QByteArray pub(kKeyBytes, '\0');
    size_t seedLen = kKeyBytes;
    size_t pubLen = kKeyBytes;
    // Both halves are exported and measured before either output is assigned, so a failure never
    // leaves the caller with half a pair.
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

int CPackageSignature::compareVersions(const QString& a, const QString& b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    // Runs to the longer of the two, padding the shorter with "0": "7.2" against "7.2.1" is
    // decided at the third part, 0 < 1, giving -1, while "7.2" and "7.2.0" come out equal.
    for (int i = 0; i < std::max(left.size(), right.size()); ++i) {
        const QString x = i < left.size() ? left.at(i) : QStringLiteral("0");
        const QString y = i < right.size() ? right.at(i) : QStringLiteral("0");
        bool xNumber = false;
        bool yNumber = false;
        const qulonglong xv = x.toULongLong(&xNumber);
        const qulonglong yv = y.toULongLong(&yNumber);
        // A part that is empty, has letters or exceeds 64 bits is no number and sends the pair to
        // the text comparison, where "10a" sorts before "9" because '1' precedes '9'. Equal parts
        // of either sort move on to the next.
        if (xNumber && yNumber) {
            if (xv != yv)
                return xv < yv ? -1 : 1;
        } else if (const int text = x.compare(y)) {
            return text < 0 ? -1 : 1;
        }
    }
    return 0;
}
