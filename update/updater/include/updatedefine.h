#pragma once
// Shared declarations of the updater: the Comm utilities (wide strings to Qt strings,
// directory removal, the private working directory).
#include "comm.h"
