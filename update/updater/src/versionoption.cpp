/*
 * Accepts --version only as the sole argument; with anything beside it, handle() prints nothing
 * and returns false.
 */
#include "versionoption.h"

#include "kvversion.h"

#include <cstdio>
#include <cstring>

bool VersionOption::handle(int argc, const char* const* argv)
{
    if (argc != 2 || std::strcmp(argv[1], "--version") != 0)
        return false;
    std::printf("updater %s\n", KV_VERSION_STRING);
    return true;
}
