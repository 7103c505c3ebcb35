/*
 * Checks the charset table: lookup by name, the per-character encoders and decoders of the
 * single-byte sets, and whole-buffer conversion into UTF-8. The UTF-8 row has neither converter,
 * and conversion into UTF-8 then copies the input as it is.
 */
#include "utils/u_charset.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/u_result.h"

// Only exact names match, ignoring letter case; aliases such as UTF8 or latin1 give null, as do
// empty and null names.
TEST(Charset, TableLookupIgnoresCase) {
  struct Case {
    const char* name;
    const char* row;
  } cases[] = {
      {"ISO-8859-1", "ISO-8859-1"},
      {"iso-8859-1", "ISO-8859-1"},
      {"us-ascii", "US-ASCII"},
      {"Utf-8", "UTF-8"},
      {"UTF8", nullptr},
      {"latin1", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const tpCHARSET* row = u_charset_find(c.name);
    if (!c.row) {
      EXPECT_EQ(row, nullptr) << (c.name ? c.name : "(null)");
    } else {
      ASSERT_NE(row, nullptr) << c.name;
      EXPECT_STREQ(row->name, c.row);
    }
  }
}

// An encoder turns a code point into a byte, giving '?' for one the set cannot hold, such as
// U+20AC in Latin-1 or 0x80 in ASCII.
TEST(Charset, EncodersAndDecoders) {
  const tpCHARSET* latin1 = u_charset_find("ISO-8859-1");
  const tpCHARSET* ascii = u_charset_find("US-ASCII");
  const tpCHARSET* utf8 = u_charset_find("UTF-8");
  ASSERT_TRUE(latin1 && ascii && utf8);
  EXPECT_EQ(latin1->encode(0xE7), 0xE7);
  EXPECT_EQ(latin1->encode(0x20AC), '?');
  EXPECT_EQ(ascii->encode(0x7F), 0x7F);
  EXPECT_EQ(ascii->encode(0x80), '?');
  EXPECT_EQ(latin1->decode(0xFF), 0xFFu);
  EXPECT_EQ(ascii->decode(0xE9), 0xE9u);
  EXPECT_EQ(utf8->encode, nullptr);
  EXPECT_EQ(utf8->decode, nullptr);
}

TEST(Charset, ConversionToUtf8) {
  struct Case {
    const char* charset;
    std::string in;
    std::string out;
  } cases[] = {
      {"ISO-8859-1", "\x61\xE7", "\x61\xC3\xA7"},
      {"ISO-8859-1", "", ""},
      {"ISO-8859-1", std::string("a\0\x80\xBF\xC0\xFF", 6),
       std::string("a\0\xC2\x80\xC2\xBF\xC3\x80\xC3\xBF", 10)},
      {"US-ASCII", "\xE9", "\xC3\xA9"},               // the decoder takes the byte's value
      {"utf-8", "\xE2\x82\xAC x", "\xE2\x82\xAC x"},  // copied unchanged
  };
  // 0xE7 becomes the two-byte form C3 A7: its top two bits go into 110 00011 and the low six into
  // 10 100111. Embedded zero bytes are kept.
  for (const auto& c : cases) {
    // Preset so the check shows that out is replaced, not appended to.
    std::string out = "stale";
    EXPECT_EQ(u_charset_to_utf8(c.charset, c.in.data(), c.in.size(), out), RESULT_OK) << c.charset;
    EXPECT_EQ(out, c.out) << c.charset;
  }
  std::string out = "stale";
  // An unknown charset fails and leaves out empty.
  EXPECT_EQ(u_charset_to_utf8("EBCDIC", "abc", 3, out), RESULT_ERROR);
  EXPECT_EQ(out, "");
  EXPECT_EQ(u_charset_to_utf8("ISO-8859-1", nullptr, 4, out), RESULT_OK);
  EXPECT_EQ(out, "");
}
