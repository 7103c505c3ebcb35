// The Content-Length reader against a plain reference: blanks around one or
// more decimal digits, value within int. Any difference, or a value outside
// 0..INT_MAX, is a failure.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/HttpClient.h"

namespace {

bool Reference(const std::string& text, long long* out) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return false;
  size_t e = text.find_last_not_of(" \t");
  std::string digits = text.substr(b, e - b + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));  // leading zeros
  if (digits.size() > 10) return false;
  long long v = std::stoll(digits);
  if (v > INT_MAX) return false;
  *out = v;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int got = -7;
  bool ok = VORN::HttpClient::ParseContentLength(text.data(), text.size(), &got);
  long long want = -1;
  bool refOk = Reference(text, &want);
  if (ok != refOk) __builtin_trap();
  if (ok && (got < 0 || got != want)) __builtin_trap();
  if (!ok && got != -7) __builtin_trap();  // untouched on failure
  return 0;
}
