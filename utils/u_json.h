// u_json: the JSON values of the system (nlohmann::json) and the one text
// layout every document and request body is written in: object members in
// ascending key order, ", " between items, ": " between a key and its value,
// no other blanks. Parsing is bounded in nesting depth and never throws.
// Pure functions: any thread, no shared state.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace VORN {

using Json = nlohmann::json;
using JsonObject = nlohmann::json::object_t;  // a key/value object, keys kept sorted
using JsonArray = nlohmann::json::array_t;

// How text is read: STANDARD is strict JSON; COMMENTS also skips "//" line
// comments and "/* */" block comments between tokens.
enum class JsonParse { STANDARD, COMMENTS };

// Arrays and objects nested deeper than this are rejected by u_json_parse.
constexpr int U_JSON_MAX_DEPTH = 200;
// The parse error for such input.
constexpr const char* U_JSON_DEPTH_ERROR = "exceeded maximum nesting depth";

// Writes value in the fixed layout, e.g. {"a": [1, 2], "b": null}.
// Numbers: integers in decimal; floating values in their shortest form that
// reads back to the same value ("0.1", "1.0", "1e+100"); NaN and infinities as
// null. Strings: '"' and '\' escaped, \b \f \n \r \t, other bytes below 0x20
// as \u00xx, U+2028 and U+2029 as \u2028 and \u2029; every other byte is
// copied unchanged (text that is not UTF-8 is written as it is, never refused).
// Binary values are written as arrays of their byte values.
// Never throws (but std::bad_alloc); nesting depth is not limited (no recursion).
std::string u_json_dump(const Json& value);

// Parses n bytes at text (a null text parses as empty input).
// Returns: the value, with err emptied; on failure a null value and err holds
// the reason (the library's parse message, or U_JSON_DEPTH_ERROR when arrays
// and objects nest deeper than U_JSON_MAX_DEPTH). Trailing bytes other than
// white space, and a zero byte anywhere, are an error. Never throws (but std::bad_alloc).
Json u_json_parse(const char* text, size_t n, std::string& err,
                  JsonParse strategy = JsonParse::STANDARD);
Json u_json_parse(const std::string& text, std::string& err,
                  JsonParse strategy = JsonParse::STANDARD);

// The text made fit for a JSON string value: every byte sequence that is not
// well-formed UTF-8 (overlong forms and surrogates included) becomes U+FFFD.
// Callers that hold Latin-1 convert it first (u_string::to_utf8).
std::string u_json_valid_utf8(const std::string& text);

}  // namespace VORN
