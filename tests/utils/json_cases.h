// JSON texts every parser of the suite must judge the same way: the classes
// that matter (valid documents, malformed text, nesting, UTF-8, numbers at the
// edges of what a double and a 64-bit integer hold). Shared by the JSON layout
// tests and the cloud document tests; the wider public corpus adds to these
// where it is present beside the checkout.
#pragma once

#include <string>
#include <vector>

namespace vorn_test {

enum class JsonVerdict { accept, reject, either };

struct JsonCase {
  const char* what;
  std::string text;
  JsonVerdict verdict;
};

inline std::vector<JsonCase> JsonCaseTable() {
  using V = JsonVerdict;
  return {
      // Valid documents.
      {"empty object", "{}", V::accept},
      {"empty array", "[]", V::accept},
      {"scalar at the top", "42", V::accept},
      {"string at the top", "\"x\"", V::accept},
      {"nested members", R"({"a": {"b": [1, true, null, "c"]}})", V::accept},
      {"blanks everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n", V::accept},
      {"escapes", R"(["\"\\\/\b\f\n\r\t\u0041"])", V::accept},
      {"surrogate pair", R"(["\ud83d\ude00"])", V::accept},
      {"UTF-8 text", "[\"a\xC3\xA7\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x98\x80\"]", V::accept},
      {"duplicate keys", R"({"a": 1, "a": 2})", V::accept},
      // Malformed text.
      {"empty input", "", V::reject},
      {"blanks only", "  \n", V::reject},
      {"unclosed array", "[1, 2", V::reject},
      {"unclosed object", R"({"a": 1)", V::reject},
      {"trailing comma", "[1, 2,]", V::reject},
      {"comma in an object end", R"({"a": 1,})", V::reject},
      {"missing colon", R"({"a" 1})", V::reject},
      {"single quotes", "['a']", V::reject},
      {"unquoted key", "{a: 1}", V::reject},
      {"two documents", "{} {}", V::reject},
      {"bare word", "[nul]", V::reject},
      {"control byte in a string", "[\"a\x01\"]", V::reject},
      {"line end in a string", "[\"a\nb\"]", V::reject},
      {"bad escape", R"(["\x41"])", V::reject},
      {"short unicode escape", R"(["\u00"])", V::reject},
      {"zero byte after the value", std::string("{}\0", 3), V::reject},
      // Nesting.
      {"32 levels", std::string(32, '[') + std::string(32, ']'), V::accept},
      {"closing without opening", "]", V::reject},
      {"mismatched brackets", "[}", V::reject},
      {"100000 levels", std::string(100000, '['), V::reject},
      // UTF-8.
      {"Latin-1 byte", "[\"conex\xE3o\"]", V::reject},
      {"overlong encoding", "[\"\xC0\xAF\"]", V::reject},
      {"cut sequence", "[\"\xE2\x82\"]", V::reject},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", V::reject},
      {"byte FF", "[\"\xFF\"]", V::reject},
      {"lone escaped surrogate", R"(["\ud800"])", V::either},
      // Numbers at the edges.
      {"zero", "[0]", V::accept},
      {"negative zero", "[-0]", V::accept},
      {"largest int64", "[9223372036854775807]", V::accept},
      {"smallest int64", "[-9223372036854775808]", V::accept},
      {"largest uint64", "[18446744073709551615]", V::accept},
      {"past uint64", "[18446744073709551616]", V::accept},
      {"huge exponent", "[1e400]", V::either},
      {"tiny exponent", "[1e-400]", V::accept},
      {"fraction and exponent", "[-1.5E+3]", V::accept},
      {"leading zero", "[01]", V::reject},
      {"leading plus", "[+1]", V::reject},
      {"point without digits", "[1.]", V::reject},
      {"exponent without digits", "[1e]", V::reject},
      {"hex", "[0x10]", V::reject},
      {"NaN", "[NaN]", V::reject},
      {"Infinity", "[-Infinity]", V::reject},
  };
}

}  // namespace vorn_test
