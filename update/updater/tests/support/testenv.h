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
void clearUpdaterSettings();

} // namespace testenv
