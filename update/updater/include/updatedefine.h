#pragma once
// Shared declarations of the updater: the Comm utilities (wide strings to Qt strings,
// directory removal), the names of the work folder under the system temporary directory and
// the reader's settings the updater reads.
#include "comm.h"

namespace UpdateDefine {

// "<temp>/KelvraPagelet/" holds the update-check reply, the downloaded package and, in
// "uncompress/", the unpacked package.
constexpr const char* kWorkFolderName = "KelvraPagelet";
constexpr const char* kUnpackFolderName = "uncompress";
constexpr const char* kReplyFileName = "update_tmpfile.xml";

// The reader's own settings: written by the reader, only read here.
constexpr const char* kReaderOrganisation = "Kelvra Software";
constexpr const char* kReaderApplication = "Kelvra Reader";
constexpr const char* kReaderKeyUpdateParam = "Pagelet_UpdateParam";
constexpr const char* kReaderKeyOldPath = "Pagelet_UpdateOldPath";

} // namespace UpdateDefine
