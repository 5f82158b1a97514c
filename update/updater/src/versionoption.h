#pragma once
// "updater --version": the project version, printed before any window or setting is touched.

class VersionOption
{
public:
    // True (after printing "updater <version>") when the only argument is --version.
    static bool handle(int argc, const char* const* argv);
};
