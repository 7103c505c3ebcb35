// The daemon's own settings file, "vorn-wd.ini" in the all-users data
// directory ("/var/vorn/.data/vorn-wd.ini"): secrets and deployment values
// that must not stay built into the program. Read with sIni on first use and
// kept; a missing file or key gives the caller's built-in default. Each module
// names its own sections and keys beside the code that uses them.
// The file is read only when it is a regular file of at most kMaxFileBytes
// (opened without blocking); otherwise one warning, and every lookup gives its
// default. A value longer than its use allows is refused the same way.
// Thread: any; the first use loads the file once (no lock held while opening).
#pragma once

#include <cstddef>

#include "utils/u_string.h"

namespace VORN {

class sSettings {
 public:
  // The file's path: "/var/vorn/.data/vorn-wd.ini".
  static u_string FilePath();

  // Limits: the file's size, and the longest value any lookup accepts (a
  // path, a URL, a token sent in a header: none needs more).
  static constexpr size_t kMaxFileBytes = 64 * 1024;
  static constexpr size_t kMaxValueBytes = 1024;

  // The value of key in section, unchanged; def when the file, the section or
  // the key is missing, or when the value holds only blanks. A value longer
  // than max_bytes is refused: def, and one warning per key that names the
  // key, never the value.
  static u_string GetString(const char* section, const char* key, const char* def);
  static u_string GetString(const char* section, const char* key, const char* def,
                            size_t max_bytes);
  // The value read as an integer (decimal, or hexadecimal with "0x"); def when
  // missing, blank or not a number.
  static int GetInt(const char* section, const char* key, int def);

  // Drops the kept copy so that the next lookup reads the file again.
  static void Reload();
};

}  // namespace VORN
