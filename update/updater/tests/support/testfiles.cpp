#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace testfiles {

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator random(seed);
    for (char& c : bytes)
        c = char(random.generate());
    return bytes;
}

void stopProcess(QProcess* process)
{
    if (process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(3000)) {
        process->kill();
        process->waitForFinished(3000);
    }
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

ScopedTempDir::ScopedTempDir()
{
    // Kept apart from the value because qgetenv() returns an empty array for an unset variable and
    // for an empty one.
    m_hadOld = qEnvironmentVariableIsSet("TMPDIR");
    m_old = qgetenv("TMPDIR");
    if (m_dir.isValid())
        qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
}

ScopedTempDir::~ScopedTempDir()
{
    if (m_hadOld)
        qputenv("TMPDIR", m_old);
    else
        qunsetenv("TMPDIR");
    // The private working directory is owner-only; make sure the cleanup can enter it.
    QDir(m_dir.path()).removeRecursively();
}

} // namespace testfiles
