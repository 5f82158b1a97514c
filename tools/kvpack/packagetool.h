#pragma once
// The commands of kvpack. Each returns the process exit status: 0 done, 1 failed (the
// reason is on stderr), 2 wrong usage.
#include <QStringList>

namespace kvpack {

enum Exit
{
    kOk = 0,
    kFailed = 1,
    kUsage = 2
};

int create(const QString& dir, const QString& out, int preset);
int list(const QString& package);
int verify(const QString& package, const QString& publicKeyFile, const QString& module,
           const QString& version);
int extract(const QString& package, const QString& dir);
int keygen(const QString& privateKeyFile, const QString& publicKeyFile);
// With publicKeyFile, the private key must be its pair.
int sign(const QString& privateKeyFile, const QString& package, const QString& module, const QString& version,
         const QString& publicKeyFile);

} // namespace kvpack
