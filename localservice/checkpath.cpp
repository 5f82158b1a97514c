#include "checkpath.h"

#include <QDir>
#include <QStandardPaths>

QString CCheckPath::GetWorkPath()
{
    return QString();
}

QString CCheckPath::GetProgramDataPath()
{
    // The data location follows the host application's organisation and application names.
    const QString path = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                         QStringLiteral("/KelvraTethra/");
    // A directory that cannot be created shows up when the caller opens files in it.
    QDir().mkpath(path);
    return path;
}

QString CCheckPath::GetDataBasePath()
{
    return GetProgramDataPath();
}
