#pragma once
// Test environment of the updater's tests: a private settings directory and a private
// temporary directory per test binary, and the reader's side of the settings.
#include <QString>
#include <QVariant>

namespace testenv {

// Points XDG_CONFIG_HOME and TMPDIR at fresh directories of this process; call before
// anything reads settings or temporary paths. Child processes inherit them.
void isolateProcess();
// Removes what isolateProcess made.
void cleanupProcess();

// The private root made by isolateProcess (holds "config" and "tmp").
QString processRoot();

// Plays the reader: writes its keys exactly as the reader does (QSettings, organisation
// "Kelvra Software", application "Kelvra Reader", native format, user scope). A null
// value removes the key.
void writeReaderParam(const QString& param);
void writeReaderOldPath(const QString& dir);
void clearReaderSettings();

// The updater's own settings (organisation "Kelvra Software", application "Kelvra Updater").
void writeUpdaterSetting(const QString& key, const QVariant& value);
// Points both of the updater's update server settings (UpdateServerCN, UpdateServerUS) at one endpoint.
void useUpdateServer(const QString& endpoint);
void clearUpdaterSettings();

// The scale the test main puts on the downloader's watchdogs and the check's time-out.
constexpr double kTestTimeScale = 0.2;
void setTestTimeScale(double scale);
double testTimeScale();
// Milliseconds of real time that a span of ms at the real scale takes in this test.
int scaledMs(int ms);

// The real watchdog periods and time-out while it lives.
class RealTime
{
public:
    RealTime();
    ~RealTime();
    RealTime(const RealTime&) = delete;
    RealTime& operator=(const RealTime&) = delete;

private:
    double m_old;
};

} // namespace testenv
