// Process start time: any byte string as the text of /proc/<pid>/stat. The
// parser must not read past the text and must leave 0 on failure; a start
// time it finds is the 20th word after the last ')' (field 22), leading
// zeros aside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/sSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  unsigned long long ticks = 12345;
  if (!VORN::detail::ParseStatStartTicks(text, &ticks)) {
    if (ticks != 0) abort();
    return 0;
  }
  size_t at = text.rfind(')');
  if (at == std::string::npos) abort();
  std::string word;
  for (int field = 3; field <= 22; ++field) {
    if (++at >= text.size() || text[at] != ' ') abort();
    size_t end = text.find_first_of(" \n", at + 1);
    if (end == std::string::npos) end = text.size();
    word = text.substr(at + 1, end - at - 1);
    at = end - 1;
  }
  const size_t digits = word.find_first_not_of('0');
  const std::string number = digits == std::string::npos ? "0" : word.substr(digits);
  if (number != std::to_string(ticks)) abort();
  return 0;
}
