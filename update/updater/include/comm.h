#pragma once
// Small utilities of the updater: wide strings to Qt strings, directory removal and the
// private working directory under the shared temporary directory.
#include <QString>

class CKV_WideString;

class Comm
{
public:
    // The wide string's code points up to the first NUL.
    static QString ws2qs(const CKV_WideString& text);

    // Removes the directory and everything below it. True when everything was removed or
    // the directory did not exist. Symbolic links are removed as links; their targets are
    // never entered or changed.
    static bool deleteDir(const QString& path);

    // Makes sure the directory exists as a real directory (not a link) owned by the current
    // user and accessible to that user only, creating it (and missing parents) when absent.
    // False, with nothing created or changed in someone else's directory, otherwise.
    static bool ensurePrivateDir(const QString& path);
};
