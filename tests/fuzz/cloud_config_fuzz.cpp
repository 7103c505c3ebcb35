// Fuzzes the cloud configuration document's parser and checks: any bytes give
// a result code, never a crash, a hang or unbounded memory; an accepted
// document always yields a consistent view.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "supervisor/CloudConfig.h"
#include "utils/u_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VORN::tpCLOUD_CONFIG config;
  std::string error;
  const int rc = VORN::CloudConfig_Parse(reinterpret_cast<const char*>(data), size, config, error);
  if (rc == RESULT_OK) {
    if (!config.document.is_object()) abort();
    if (config.vpn.id != 0 && !config.document.contains("services")) abort();
  } else if (error.empty() || config.device_id != 0 || !config.document.is_object() ||
             !config.document.empty()) {
    abort();
  }
  return 0;
}
