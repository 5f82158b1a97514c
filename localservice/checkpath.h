#pragma once

#include <QString>

// Where the local service keeps its data.
class CCheckPath
{
public:
    static QString GetWorkPath();
    // The service data directory, created with its parents when missing; ends in a slash.
    static QString GetProgramDataPath();
    // The same directory as GetProgramDataPath(): the store names its own files.
    static QString GetDataBasePath();
};
