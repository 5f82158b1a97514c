#include "testenv.h"

#include "dlgupdatechecking.h"
#include "qhttpdownloads.h"

#include <QDir>
#include <QSettings>

#include <cstdlib>
#include <string>

namespace testenv {
namespace {
std::string g_root;

void writeKey(const char* app, const QString& key, const QVariant& value)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Kelvra Software", app);
    if (value.isNull())
        settings.remove(key);
    else
        settings.setValue(key, value);
    // Written out at once so that another process, such as a child started by the test, reads the
    // new value.
    settings.sync();
}
} // namespace

void isolateProcess()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvtest-XXXXXX";
    // mkdtemp() replaces the X's in place, hence the writable buffer. Going on after a failure
    // would let the tests touch the user's real settings.
    if (!mkdtemp(tmpl.data()))
        std::abort();
    g_root = tmpl;
    const std::string config = g_root + "/config";
    const std::string tmp = g_root + "/tmp";
    QDir().mkpath(QString::fromStdString(config));
    QDir().mkpath(QString::fromStdString(tmp));
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
}

void cleanupProcess()
{
    // The root is empty when isolateProcess() did not run; QDir would take that as the current
    // directory and delete it.
    if (!g_root.empty() && !std::getenv("KV_KEEP_TEST_DIRS"))
        QDir(QString::fromStdString(g_root)).removeRecursively();
}

QString processRoot()
{
    return QString::fromStdString(g_root);
}

void writeReaderParam(const QString& param)
{
    // A null string removes the key, while an empty but non-null one is stored as an empty value.
    writeKey("Kelvra Reader", "Pagelet_UpdateParam", param.isNull() ? QVariant() : QVariant(param));
}
void writeReaderOldPath(const QString& dir)
{
    writeKey("Kelvra Reader", "Pagelet_UpdateOldPath", dir.isNull() ? QVariant() : QVariant(dir));
}

void clearReaderSettings()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Kelvra Software", "Kelvra Reader");
    settings.clear();
    settings.sync();
}

void writeUpdaterSetting(const QString& key, const QVariant& value)
{
    writeKey("Kelvra Updater", key, value);
}

void useUpdateServer(const QString& endpoint)
{
    writeUpdaterSetting("UpdateServerCN", endpoint);
    writeUpdaterSetting("UpdateServerUS", endpoint);
}

void clearUpdaterSettings()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Kelvra Software", "Kelvra Updater");
    settings.clear();
    settings.sync();
}

namespace {
double g_scale = 1.0;
}

void setTestTimeScale(double scale)
{
    g_scale = scale;
    QHttpDownLoadS::setTimeScaleForTests(scale);
    DlgUpdateChecking::setTimeScaleForTests(scale);
}

double testTimeScale()
{
    return g_scale;
}

int scaledMs(int ms)
{
    // Truncates: at scale 0.2, 10000 becomes 2000 and 7 becomes 1.
    return int(ms * g_scale);
}

// The old scale is saved before the body overwrites it, so nested objects unwind correctly.
RealTime::RealTime() : m_old(g_scale)
{
    setTestTimeScale(1.0);
}

RealTime::~RealTime()
{
    setTestTimeScale(m_old);
}

} // namespace testenv
