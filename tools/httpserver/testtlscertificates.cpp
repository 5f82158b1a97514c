// Throw-away CA and server certificate for loopback TLS, made with libcrypto in memory.
#include "testhttpserver.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// The three deleters let every early return below free its libcrypto objects.
struct KeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree
{
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree
{
    void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Null when key generation fails; generate() checks for it.
KeyPtr makeKey()
{
    return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// False when value cannot be parsed for nid or the extension cannot be added. X509_add_ext stores
// a copy, so ext is freed in either case; -1 appends it.
bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value)
{
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, named cn, signed by issuerKey (self-signed when issuer is null).
CertPtr makeCertificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                        long serial)
{
    CertPtr cert(X509_new());
    if (!cert)
        return nullptr;
    X509* x = cert.get();
    // The field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Starting an hour in the past tolerates small clock differences; the end is seven days ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
    if (X509_set_pubkey(x, key) != 1)
        return nullptr;
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kelvra Test"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    // The issuer name is copied here, so a self-signed certificate needs its own name filled in
    // first.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    // Order matters: "hash" is computed from the public key set above, and "keyid" copies the
    // issuer's subject key identifier, which for a self-signed certificate is the one just added
    // to x.
    bool ok = addExtension(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
              addExtension(x, &ctx, NID_subject_key_identifier, "hash") &&
              addExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    if (ca)
        ok = ok && addExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    else
        ok = ok && addExtension(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             addExtension(x, &ctx, NID_ext_key_usage, "serverAuth") &&
             addExtension(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // The signature covers all fields and extensions, so nothing may change after it. X509_sign
    // returns the signature's length, 0 on failure.
    if (!ok || X509_sign(x, issuerKey, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

QByteArray certPem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return QByteArray();
    // The memory belongs to bio; QByteArray copies it before bio is freed.
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(n));
}

// No cipher is passed, so the key is written unencrypted and loads without a passphrase.
QByteArray keyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return QByteArray();
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(n));
}

// Returns false so that callers can return it directly; error may be null.
bool failWith(QString* error, const char* why)
{
    if (error)
        *error = QString::fromLatin1(why);
    return false;
}

} // namespace

bool TestTlsCertificates::generate(TestTlsCertificates* out, QString* error)
{
    KeyPtr caKey = makeKey();
    KeyPtr serverKey = makeKey();
    if (!caKey || !serverKey)
        return failWith(error, "cannot generate keys");
    // Issuer null plus its own key makes the CA self-signed. Serials 1 and 2 differ because both
    // certificates carry the same issuer.
    CertPtr ca = makeCertificate(caKey.get(), "Kelvra Test CA", nullptr, caKey.get(), true, 1);
    if (!ca)
        return failWith(error, "cannot make the CA certificate");
    CertPtr server = makeCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false, 2);
    if (!server)
        return failWith(error, "cannot make the server certificate");

    // *out is written only after all three parts have loaded into Qt's types, so a failure leaves
    // it as it was. The CA key is not handed out.
    TestTlsCertificates result;
    result.caCertificate = QSslCertificate(certPem(ca.get()), QSsl::Pem);
    result.serverCertificate = QSslCertificate(certPem(server.get()), QSsl::Pem);
    result.serverKey = QSslKey(keyPem(serverKey.get()), QSsl::Ec, QSsl::Pem);
    if (result.caCertificate.isNull() || result.serverCertificate.isNull() || result.serverKey.isNull())
        return failWith(error, "the generated certificates do not load");
    *out = result;
    return true;
}
