// The reduction of compiler signatures to function names, on arbitrary bytes:
// never reads past the given length, never crashes, and its result is a
// piece of the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/u_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string name = VORN::log::ReduceFunctionName(text, size);
  if (name.size() > size) __builtin_trap();
  if (!name.empty() && std::string(text, size).find(name) == std::string::npos) __builtin_trap();
  return 0;
}
