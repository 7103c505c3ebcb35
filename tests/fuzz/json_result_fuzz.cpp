// JSON result parsing: both parse strategies, the error object, and the
// written layout, which must read back to the same value.
#include <cstdint>
#include <string>

#include "net/HttpClient.h"
#include "utils/u_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (VORN::JsonParse strategy : {VORN::JsonParse::STANDARD, VORN::JsonParse::COMMENTS}) {
    VORN::u_string err;
    VORN::Json v = VORN::HttpClient::parseJson(text.c_str(), err, strategy);
    VORN::Json result = VORN::HttpClient::parseJsonOrError(text.c_str(), strategy);
    try {
      (void)result.dump();  // error texts are valid UTF-8
    } catch (...) {
      __builtin_trap();
    }
    if (!err.empty()) {
      if (!v.is_null() || result["ret"] != 1) __builtin_trap();
      continue;
    }
    std::string again_err;
    VORN::Json again = VORN::u_json_parse(VORN::u_json_dump(v), again_err);
    if (!again_err.empty() || again != v) __builtin_trap();
  }
  return 0;
}
