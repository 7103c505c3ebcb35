// The response header lookup: the first line of the input is the name asked
// for, the other lines are the header list.
#include <cstdint>
#include <string>
#include <vector>

#include "net/HttpClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const VORN::u_string name(text.substr(0, nl).c_str());
  std::vector<VORN::u_string> lines;
  if (nl != std::string::npos) lines = VORN::u_string(text.substr(nl + 1)).split("\n");
  VORN::u_string value = VORN::HttpClient::getHeader(lines, name);
  // Whatever is found is a piece of one of the lines.
  if (!value.empty()) {
    bool found = false;
    for (const VORN::u_string& l : lines)
      found = found || l.str().find(value.str()) != std::string::npos;
    if (!found) __builtin_trap();
  }
  return 0;
}
