/*
 * Reads the updater's per-user settings afresh on each call, so a changed value is seen without a
 * restart.
 */
#include "updatersettings.h"

#include <QSettings>

namespace {
QString readSetting(const char* key, const char* buildDefault)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, CUpdaterSettings::kOrganisation,
                       CUpdaterSettings::kApplication);
    // The default applies only when the key is absent; a stored empty value overrides it.
    // Surrounding whitespace is removed from either.
    return settings.value(key, QString::fromUtf8(buildDefault)).toString().trimmed();
}
} // namespace

QString CUpdaterSettings::serverCN()
{
    return readSetting(kKeyServerCN, KV_UPDATE_SERVER_CN_DEFAULT);
}

QString CUpdaterSettings::serverUS()
{
    return readSetting(kKeyServerUS, KV_UPDATE_SERVER_US_DEFAULT);
}

QByteArray CUpdaterSettings::packagePublicKey()
{
    return readSetting(kKeyPublicKey, KV_PACKAGE_PUBLIC_KEY_DEFAULT).toLatin1();
}
