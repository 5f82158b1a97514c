#pragma once
// Ed25519 signatures over whole update package files. Keys and signatures travel as base64:
// a public key is the 32 raw key bytes, a private key the 32-byte seed, a signature 64 bytes.
#include <QByteArray>
#include <QString>

class CPackageSignature
{
public:
    // True when signatureBase64 is a valid signature of the file's bytes under the key;
    // otherwise false with a one-line reason in *error (which may be null).
    static bool verifyFile(const QString& filePath, const QByteArray& signatureBase64,
                           const QByteArray& publicKeyBase64, QString* error);
    static bool signFile(const QString& filePath, const QByteArray& privateKeyBase64,
                         QByteArray* signatureBase64, QString* error);
    static bool generateKeyPair(QByteArray* privateKeyBase64, QByteArray* publicKeyBase64, QString* error);
};
