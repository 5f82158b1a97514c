#pragma once
// The updater's own settings (organisation "Kelvra Software", application "Kelvra Updater",
// native format, user scope). Each value falls back to a default fixed at build time.
#include <QByteArray>
#include <QString>

class CUpdaterSettings
{
public:
    // Endpoint URL of the CN (UTC+08:00) and US update servers, for example
    // "http://127.0.0.1:8080/addons/get_addons.php"; empty when none is configured.
    static QString serverCN();
    static QString serverUS();
    // Trusted Ed25519 public key for update packages, base64 of the 32 raw key bytes;
    // empty when packages are not signed.
    static QByteArray packagePublicKey();

    static constexpr const char* kOrganisation = "Kelvra Software";
    static constexpr const char* kApplication = "Kelvra Updater";
    static constexpr const char* kKeyServerCN = "UpdateServerCN";
    static constexpr const char* kKeyServerUS = "UpdateServerUS";
    static constexpr const char* kKeyPublicKey = "PackagePublicKey";
};
