#pragma once
// Small utilities of the updater: wide strings to Qt strings, and directory removal.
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
};
