#pragma once
// Files and temporary directories for the updater's tests, in one place: reading and writing
// whole files, random contents, listing a directory, stopping a child process, and a temporary directory that
// QDir::tempPath() names.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testfiles {

// Replaces the file with data; false when it cannot be written whole.
bool writeFile(const QString& path, const QByteArray& data);
// The whole file; empty when it cannot be read.
QByteArray readFile(const QString& path);
// size bytes from a generator seeded with seed: the same bytes for the same seed, and
// incompressible, so a package of them is as large as its payload.
QByteArray randomBytes(int size, quint32 seed);
// Ends a child process: asks it to stop, and kills it when it has not within three seconds.
void stopProcess(QProcess* process);
// Entry names of a directory, sorted, without "." and "..".
QStringList entries(const QString& dir);

// A fresh directory that TMPDIR (and so QDir::tempPath()) points at for as long as it lives;
// removed with everything below it, owner-only folders included, when it goes.
class ScopedTempDir
{
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
    bool m_hadOld = false;
};

} // namespace testfiles
