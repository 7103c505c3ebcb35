// The daemon's own settings file, "vorn-wd.ini" in the all-users data
// directory ("/var/vorn/.data/vorn-wd.ini"): secrets and deployment values
// that must not stay built into the program. Read with sIni on first use and
// kept; a missing file or key gives the caller's built-in default. Each module
// names its own sections and keys beside the code that uses them.
// Thread: any; the first use loads the file once under a lock.
#pragma once

#include "utils/u_string.h"

namespace VORN {

class sSettings {
 public:
  // The file's path: "/var/vorn/.data/vorn-wd.ini".
  static u_string FilePath();

  // The value of key in section, unchanged; def when the file, the section or
  // the key is missing, or when the value holds only blanks.
  static u_string GetString(const char* section, const char* key, const char* def);
  // The value read as an integer (decimal, or hexadecimal with "0x"); def when
  // missing, blank or not a number.
  static int GetInt(const char* section, const char* key, int def);

  // Drops the kept copy so that the next lookup reads the file again.
  static void Reload();
};

}  // namespace VORN
