// Managed file names: any byte string as a device-style name. The mapping
// must answer 0, 1 or 25, and a mapped path fits the 512-byte limit, holds no
// backslash and starts with the base its drive letter chooses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hal/hal_fs.h"
#include "utils/u_result.h"

namespace {
const char kCardRoot[] = "/var/vorn/.data/brisal/SDCARD/";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  name = name.c_str();  // a C string: up to the first zero byte
  VORN::u_string out = "stale";
  int rc = FS_MapName(name.c_str(), kCardRoot, out);
  if (rc != RESULT_OK) {
    if ((rc != RESULT_ERROR && rc != RESULT_LENGHT_ERROR) || !out.empty()) abort();
    return 0;
  }
  const std::string& path = out.str();
  if (path.size() >= size_t(FS_FULLNAME_SIZE) || path.find('\\') != std::string::npos) abort();
  bool card = name.rfind("S:", 0) == 0 ||
              (name[0] != '/' && name.rfind("U:", 0) != 0 && name.rfind("R:", 0) != 0);
  if (card && path.rfind(kCardRoot, 0) != 0) abort();
  if (name.rfind("U:", 0) == 0 && path.rfind("/mnt/pen1/", 0) != 0) abort();
  return 0;
}
