/*
 * Checks the JSON helpers in utils/u_json.h. u_json_dump is held to an exact text layout,
 * u_json_parse to accept-or-reject verdicts under the STANDARD and COMMENTS strategies, and
 * u_json_valid_utf8 to how it replaces bad byte sequences. An empty error string is the only
 * success signal the tests read. Many checks parse, dump the value and parse that text again,
 * expecting an equal Json, so dump and parse are tested against each other. Rows from json_cases.h
 * and, when present on disk, a conformance corpus under VORN_TESTDATA_DIR go through the same
 * round trip.
 */
#include "utils/u_json.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/utils/json_cases.h"

namespace VORN {
namespace {

using vorn_test::ReadFile;

// One row of the dump table: what labels a failure, and text is the exact output expected for
// value.
struct DumpCase {
  const char* what;
  Json value;
  const char* text;
};

// The rows fix details a dumper could vary on: the ', ' and ': ' separators, keys in byte order
// (uppercase 'C' before 'a'), NaN and infinity written as null, a whole double keeping '.0',
// binary written as a number array, and bytes below 0x20 and the two line separators escaped while
// 0x7f and non-UTF-8 bytes pass through unchanged.
TEST(UJsonDump, FixedLayoutTable) {
  const DumpCase cases[] = {
      {"null", Json(), "null"},
      {"true", Json(true), "true"},
      {"false", Json(false), "false"},
      {"int", Json(42), "42"},
      {"negative", Json(-7), "-7"},
      {"int64", Json(int64_t{-9007199254740993}), "-9007199254740993"},
      {"unsigned", Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"fraction", Json(0.1), "0.1"},
      {"whole float", Json(1.0), "1.0"},
      {"big float", Json(1e100), "1e+100"},
      {"nan", Json(std::nan("")), "null"},
      {"infinity", Json(std::numeric_limits<double>::infinity()), "null"},
      {"empty string", Json(""), "\"\""},
      {"empty object", Json::object(), "{}"},
      {"empty array", Json::array(), "[]"},
      {"array", Json::array({1, "a", nullptr}), "[1, \"a\", null]"},
      {"keys ascending", Json{{"b", 1}, {"a", 2}, {"C", 3}}, "{\"C\": 3, \"a\": 2, \"b\": 1}"},
      {"nested", Json{{"x", Json::array({Json::object(), Json::array({true})})}},
       "{\"x\": [{}, [true]]}"},
      {"escapes", Json("q\"b\\s/\b\f\n\r\t"), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\""},
      {"control bytes", Json(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\""},
      {"zero byte", Json(std::string("a\0b", 3)), "\"a\\u0000b\""},
      {"line separators",
       Json("a\xE2\x80\xA8"
            "b\xE2\x80\xA9"),
       "\"a\\u2028b\\u2029\""},
      {"utf-8 kept", Json("a\xC3\xA7\xC3\xA3o"), "\"a\xC3\xA7\xC3\xA3o\""},
      {"latin-1 kept", Json("conex\xE3o"), "\"conex\xE3o\""},
      {"cut separator kept", Json("\xE2\x80"), "\"\xE2\x80\""},
      {"binary", Json::binary({1, 255}), "[1, 255]"},
  };
  // Every row is checked, and the what label names the row that fails.
  for (const DumpCase& c : cases) EXPECT_EQ(u_json_dump(c.value), c.text) << c.what;
}

// Keys are sorted at every level, so the insertion order used here does not affect the expected
// text.
TEST(UJsonDump, MessagingSessionBodyLayout) {
  JsonObject chat{{"enable", true},
                  {"baseURL", "http://10.0.0.5:3000"},
                  {"token", "T"},
                  {"inbox_id", "21"},
                  {"account_id", "1"}};
  JsonObject body{
      {"webhook", nullptr}, {"waitQrCode", true}, {"emitQrCode", true}, {"chatWoot", chat}};
  EXPECT_EQ(u_json_dump(Json(body)),
            "{\"chatWoot\": {\"account_id\": \"1\", \"baseURL\": \"http://10.0.0.5:3000\", "
            "\"enable\": true, \"inbox_id\": \"21\", \"token\": \"T\"}, \"emitQrCode\": true, "
            "\"waitQrCode\": true, \"webhook\": null}");
}

// 200000 nested arrays: the dump must not recurse once per level, or the stack runs out.
TEST(UJsonDump, DeepValueBuiltInCodeDoesNotExhaustTheStack) {
  const int depth = 200000;
  Json root = Json::array();
  Json* cur = &root;
  // Each step appends an empty array to the current one and descends into it, so root ends up
  // depth+1 levels deep counting itself.
  for (int i = 0; i < depth; ++i) {
    cur->push_back(Json::array());
    cur = &(*cur)[0];
  }
  std::string text = u_json_dump(root);
  // With nothing but nesting, the text is depth+1 '[' followed by depth+1 ']'; for example, depth
  // 2 gives '[[[]]]'.
  EXPECT_EQ(text, std::string(depth + 1, '[') + std::string(depth + 1, ']'));
}

// ok says whether the parse should leave the error string empty under the given strategy.
struct ParseCase {
  const char* text;
  bool ok;
  JsonParse strategy;
};

TEST(UJsonParse, AcceptsAndRejects) {
  const ParseCase cases[] = {
      {"{\"a\": 1}", true, JsonParse::STANDARD},
      {" [1,2 ,3] \n", true, JsonParse::STANDARD},
      {"\"x\"", true, JsonParse::STANDARD},
      {"", false, JsonParse::STANDARD},
      {"   ", false, JsonParse::STANDARD},
      {"{\"a\": 1} x", false, JsonParse::STANDARD},
      {"{'a': 1}", false, JsonParse::STANDARD},
      {"[1,]", false, JsonParse::STANDARD},
      {"/* c */ {\"a\": 1} // end", false, JsonParse::STANDARD},
      {"/* c */ {\"a\": 1} // end", true, JsonParse::COMMENTS},
      {"{\"a\": /* x */ 2}", true, JsonParse::COMMENTS},
      {"/* open", false, JsonParse::COMMENTS},
      {"\"conex\xE3o\"", false, JsonParse::STANDARD},
  };
  for (const ParseCase& c : cases) {
    // err starts non-empty, so a successful parse must clear it rather than leave it untouched.
    std::string err = "stale";
    Json v = u_json_parse(c.text, err, c.strategy);
    EXPECT_EQ(err.empty(), c.ok) << c.text << " -> " << err;
    if (!c.ok) {
      // A failed parse gives back a null Json, never a partial value.
      EXPECT_TRUE(v.is_null()) << c.text;
    }
  }
}

TEST(UJsonParse, NullTextIsEmptyInput) {
  std::string err;
  // A null pointer with a non-zero length yields a null value and an error.
  Json v = u_json_parse(nullptr, 10, err);
  EXPECT_TRUE(v.is_null());
  EXPECT_FALSE(err.empty());
}

TEST(UJsonParse, BytesAfterAZeroAreStillRead) {
  std::string err;
  // Five bytes with a zero at index 2: the error shows the length, not the zero, ends the input,
  // so the second '{}' is read.
  u_json_parse(std::string("{}\0{}", 5), err);
  EXPECT_FALSE(err.empty());
}

TEST(UJsonParse, NestingDepthIsBounded) {
  // The depths straddle U_JSON_MAX_DEPTH. One below the limit and at it must parse and round-trip;
  // one above it and 100000 must stop with exactly U_JSON_DEPTH_ERROR and a null value.
  for (int depth : {1, U_JSON_MAX_DEPTH - 1, U_JSON_MAX_DEPTH, U_JSON_MAX_DEPTH + 1, 100000}) {
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    // Objects nest as {"k":{"k":...1}}, so each object level counts toward depth like an array
    // level.
    for (int i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "1" + std::string(depth, '}');
    for (const std::string& text : {arrays, objects}) {
      std::string err;
      Json v = u_json_parse(text, err);
      if (depth <= U_JSON_MAX_DEPTH) {
        EXPECT_TRUE(err.empty()) << depth << ": " << err;
        std::string again_err;
        EXPECT_EQ(u_json_parse(u_json_dump(v), again_err), v) << depth;
      } else {
        EXPECT_EQ(err, U_JSON_DEPTH_ERROR) << depth;
        EXPECT_TRUE(v.is_null());
      }
    }
  }
}

// A lone high byte, each byte of the overlong pair and a cut three-byte tail each become one
// \xEF\xBF\xBD. Valid multi-byte text and an embedded zero are kept.
TEST(UJsonValidUtf8, InvalidSequencesAreReplaced) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xC3\xA7\xC3\xA3o \xE2\x82\xAC", "a\xC3\xA7\xC3\xA3o \xE2\x82\xAC"},
      {"conex\xE3o", "conex\xEF\xBF\xBDo"},
      {"over\xC0\x80long", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD"},
      {std::string("zero\0in", 7), std::string("zero\0in", 7)},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string got = u_json_valid_utf8(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // Whatever comes out must dump without throwing.
    EXPECT_NO_THROW(Json(got).dump()) << c.in;
  }
}

// Returns full paths of files in VORN_TESTDATA_DIR/json named '<prefix>_...json', in readdir
// order. A missing directory gives an empty list.
std::vector<std::string> CorpusFiles(char prefix) {
  std::vector<std::string> names;
  const std::string dir = std::string(VORN_TESTDATA_DIR) + "/json";
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // size() > 5 keeps n[1] and the five-byte suffix compare inside the name; 'y_.json' (7 bytes)
    // passes.
    if (n.size() > 5 && n[0] == prefix && n[1] == '_' && n.compare(n.size() - 5, 5, ".json") == 0)
      names.push_back(dir + "/" + n);
  }
  closedir(d);
  return names;
}

// Accepted text must read back to the same value from what we write; refused
// text leaves a reason; the rest may go either way but must neither crash nor hang.
void ExpectVerdict(const std::string& text, vorn_test::JsonVerdict verdict) {
  std::string err;
  Json v = u_json_parse(text, err);
  if (verdict == vorn_test::JsonVerdict::reject) {
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(v.is_null());
    return;
  }
  if (verdict == vorn_test::JsonVerdict::accept) {
    // A failing ASSERT returns from this helper only, so the caller's loop goes on to the next
    // case.
    ASSERT_TRUE(err.empty()) << err;
  }
  // For a may-go-either-way verdict a refusal ends the check; only accepted text must round-trip.
  if (!err.empty()) return;
  std::string again_err;
  Json again = u_json_parse(u_json_dump(v), again_err);
  EXPECT_TRUE(again_err.empty()) << again_err;
  EXPECT_EQ(again, v);
}

TEST(UJsonParse, CaseTable) {
  for (const vorn_test::JsonCase& c : vorn_test::JsonCaseTable()) {
    // Names the case in any failure raised inside ExpectVerdict.
    SCOPED_TRACE(c.what);
    ExpectVerdict(c.text, c.verdict);
  }
}

// The public conformance corpus, where a copy stands beside the checkout: y_
// must parse, n_ must be refused, i_ may go either way.
TEST(UJsonParse, ConformanceCorpus) {
  std::vector<std::string> yes = CorpusFiles('y'), no = CorpusFiles('n'), either = CorpusFiles('i');
  // The corpus counts as absent only when both the y_ and n_ sets are empty; a partial copy then
  // fails the minimum counts below.
  if (yes.empty() && no.empty())
    GTEST_SKIP() << "no JSON conformance corpus under " << VORN_TESTDATA_DIR;
  ASSERT_GT(yes.size(), 50u);
  ASSERT_GT(no.size(), 100u);
  for (const std::string& path : yes) {
    std::string err;
    Json v = u_json_parse(ReadFile(path), err);
    ASSERT_TRUE(err.empty()) << path << ": " << err;
    std::string again_err;
    Json again = u_json_parse(u_json_dump(v), again_err);
    EXPECT_TRUE(again_err.empty()) << path;
    EXPECT_EQ(again, v) << path;
  }
  for (const std::string& path : no) {
    std::string err;
    u_json_parse(ReadFile(path), err);
    EXPECT_FALSE(err.empty()) << path;
  }
  for (const std::string& path : either) {
    std::string err;
    Json v = u_json_parse(ReadFile(path), err);
    // An accepted i_ file must also dump without crashing; the output is not checked.
    if (err.empty()) u_json_dump(v);
  }
}

}  // namespace
}  // namespace VORN
