#pragma once
// Signatures of update packages. The maker signs, with Ed25519, a statement that binds the
// module's name, its version and the SHA-512 digest of the package file:
//
//   "Kelvra Pagelet update package signature 1\n"
//   "module: <module name>\n"
//   "version: <version>\n"
//   "sha512: <128 lowercase hex digits>\n"
//
// (UTF-8; name and version hold no line break). The updater composes the statement from the
// module and version its update server announced and the digest of the file it downloaded,
// so a package signed for another module or version never verifies. The file is digested in
// one streaming pass and never held whole. Keys and signatures travel as base64: a public key
// is the 32 raw key bytes, a private key the 32-byte seed, a signature 64 bytes.
#include <QByteArray>
#include <QString>

class CPackageSignature
{
public:
    static constexpr const char* kContext = "Kelvra Pagelet update package signature 1";

    // The exact bytes that are signed; empty when module or version cannot be written in it.
    static QByteArray statement(const QString& module, const QString& version, const QByteArray& sha512);
    // SHA-512 of the whole file behind fd (read from its start, in pieces); false on a read error.
    static bool digestFile(int fd, QByteArray* sha512);

    // True when signatureBase64 signs the statement for module, version and the file's digest
    // under the key; otherwise false with a one-line reason in *error (which may be null).
    static bool verifyPackage(int fd, const QString& module, const QString& version,
                              const QByteArray& signatureBase64, const QByteArray& publicKeyBase64,
                              QString* error);
    // The same for a package whose SHA-512 is already known (hashed while it was written,
    // see CStreamDigest): one Ed25519 verification over the statement.
    static bool verifyDigest(const QByteArray& sha512, const QString& module, const QString& version,
                             const QByteArray& signatureBase64, const QByteArray& publicKeyBase64,
                             QString* error);
    static bool verifyFile(const QString& filePath, const QString& module, const QString& version,
                           const QByteArray& signatureBase64, const QByteArray& publicKeyBase64,
                           QString* error);
    static bool signFile(const QString& filePath, const QString& module, const QString& version,
                         const QByteArray& privateKeyBase64, QByteArray* signatureBase64, QString* error);
    static bool generateKeyPair(QByteArray* privateKeyBase64, QByteArray* publicKeyBase64, QString* error);

    // Dotted versions compared part by part, numerically where both parts are numbers (so
    // 7.10 is newer than 7.9), as text otherwise; missing parts count as 0. Negative, 0 or
    // positive as a is older than, equal to or newer than b.
    static int compareVersions(const QString& a, const QString& b);
};
