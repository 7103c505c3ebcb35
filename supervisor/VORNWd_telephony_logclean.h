// The telephony server's supervisor and the log cleaner
// (VORNWd_telephony_logclean.cpp); their starters (tkAsterisk, LogClean) are
// members of VORNWd.
#pragma once

#include <cstddef>

namespace VORN {

// One pass of the telephony loop for the installation chosen at start; its
// records name origin, the signature of the loop's thread body.
void AsteriskPass(const char* program, const char* start_command, const char* origin);
// The installation: program file and start command (16.2.1 tree when present).
void AsteriskInstallation(const char** program, const char** start_command);
// One cleaning pass over files: each file whose size cannot be read or is over
// limit bytes is left empty (created when missing). A symbolic link or a file
// that is not a regular file is left alone.
void CleanLogFiles(const char* const* files, size_t count, long limit);
// The cleaned files in their order; *count := entries.
const char* const* CleanedLogFiles(size_t* count);

}  // namespace VORN
