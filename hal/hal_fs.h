// Managed file names: the device-style names of the suite's embedded devices
// ("S:" data card, "U:" pen drive, "R:" plain path, absolute and relative
// names) mapped to Linux paths, directory creation for such a name through the
// shell, and the managed file system's start-up (FS_Init).
// Thread: the mapping keeps no state and may run on any thread; FS_Init runs
// once on the initialising thread.
#pragma once

#include <cstddef>

#include "utils/u_string.h"

enum : int {
  // Room for a full target name, terminator included: a mapped name of 512
  // characters or more is rejected.
  FS_FULLNAME_SIZE = 512,
  FS_OPEN_SLOTS = 50,  // open-file registry slots
  FS_PEN_DEVICE_SIZE = 100,
};

// Data card root: the product data path followed by this text.
extern const char* const FS_DATA_CARD_DIR;  // "brisal/SDCARD/"
// Pen drive root.
extern const char* const FS_PEN_DRIVE_ROOT;  // "/mnt/pen1/"

// Maps a device-style name to a Linux path:
//   "S:rest"  data card root + upper-cased rest
//   "U:rest"  pen drive root + upper-cased rest
//   "/..."    the name itself (directory part + file part)
//   "R:path"  path
//   other     data card root + the name unchanged
// Leading "/" and "\\" of the rest are skipped and every "\\" becomes "/".
// Returns: RESULT_OK with the path in out; RESULT_ERROR (1) when out is null,
// name is null or shorter than 2 characters; RESULT_LENGHT_ERROR (25) when the
// path needs FS_FULLNAME_SIZE bytes or more, or more than out_size.
// On failure out holds "" (when out is not null and out_size > 0).
[[nodiscard]] int QOR_FS_GetFullTargetName(const char* name, char* out, size_t out_size);
[[nodiscard]] int QOR_FS_GetFullTargetName(const char* name, VORN::u_string& out);

// The mapping itself, with the data card root given (QOR_FS_GetFullTargetName
// passes the product data path + FS_DATA_CARD_DIR). Same results; touches no
// file and no path state, so it can be tested and fuzzed alone.
[[nodiscard]] int FS_MapName(const char* name, const char* card_root, VORN::u_string& out);

// Creates the directory a name designates, missing parents included: runs
// "mkdir -p '<full name>'" through the shell (the path quoted as one word) and
// waits for it. Returns: 0 when the shell reported success; 1 otherwise, also
// when the name cannot be mapped.
[[nodiscard]] int FS_mkdir(const char* name);

// Empties the pen-drive device name and the open-file registry (every slot
// empty, count 0). Returns 0.
int FS_Init();

// The pen-drive device name ("" after FS_Init) and the number of open files
// in the registry (0 after FS_Init).
const char* FS_PenDeviceName();
int FS_OpenCount();
