/*
 * Tests the INI reader through its public calls: Parse or Load fills a document, then GetInt and
 * GetString read it back with defaults, and Set overwrites or adds entries. Section and key names
 * fold case but keep their blanks. Values are cut at the first "=" and kept as written for
 * GetString. GetInt reads them as decimal or 0x hex, falling back to the default on overflow.
 * Several Parse calls add to one document, and a missing file loads as an empty one.
 */
#include "utils/sIni.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "utils/sPath.h"
#include "utils/u_result.h"

using VORN::sIni;
using VORN::u_string;

namespace {

// Parses text into a fresh document and reads video/recycle_dayes with default 45. In the table,
// 45 means the key went unfound or unusable, while 0 means it was found but held no digits.
int VideoRecycle(const char* text, int def = 45) {
  sIni ini(1);
  EXPECT_EQ(ini.Parse(u_string(text)), RESULT_OK);
  return ini.GetInt("video", "recycle_dayes", def);
}

}  // namespace

TEST(Ini, GetIntTable) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"[video]\nrecycle_dayes=30\n", 30},
      {"[video]\nother=1\n", 45},
      {"[audio]\nrecycle_dayes=30\n", 45},  // another section
      {"recycle_dayes=30\n[video]\n", 45},  // before the first header: section ""
      {"[video]\nrecycle_dayes=\n", 45},
      {"[video]\nrecycle_dayes= 30 \n", 30},
      {"[video]\nrecycle_dayes=\t 30\t\n", 30},
      {"[video]\nRECYCLE_DAYES=30\n", 30},      // keys fold case
      {"[VIDEO]\nrecycle_dayes=30\n", 30},      // section names too
      {"[video]\nrecycle_dayes = 30\n", 45},    // the key is "recycle_dayes "
      {"[ video ]\nrecycle_dayes=30\n", 45},    // the section is " video "
      {"[video]\r\nrecycle_dayes=30\r\n", 30},  // CRLF
      {"[video]\nrecycle_dayes=3\r0\n", 30},    // a CR inside a line is dropped
      {"[video]\nrecycle_dayes=0x1E\n", 30},
      {"[video]\nrecycle_dayes=0X1e\n", 30},
      {"[video]\nrecycle_dayes=10\nrecycle_dayes=20\n", 20},  // last value wins
      {"[video]\nrecycle_dayes=-5\n", -5},
      {"[video]\nrecycle_dayes=12abc\n", 12},
      {"[video]\nrecycle_dayes=abc\n", 0},  // decimal rule: no digits give 0
      {"[video]\nrecycle_dayes=0x\n", 0},
      {"[video]\nrecycle_dayes=x0x\n", 45},                   // hex without digits: default
      {"[video]\nrecycle_dayes=0xFFFFFFFFFFFFFFFFFF\n", 45},  // overflow: default
      {"[video]\nrecycle_dayes=\"30\"\n", 30},                // quotes are blanked
      {"[video\nrecycle_dayes=30\n", 45},     // no "]": not a header, the section stays ""
      {"[video]x]\nrecycle_dayes=30\n", 30},  // name ends at the first "]"
      {"", 45},
  };
  // The row's text is streamed on failure, so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(VideoRecycle(c.text), c.expected) << c.text;
}

TEST(Ini, GetStringKeepsValuesUnchanged) {
  sIni ini(1);
  // "top" comes before any header, so it lands in section "". The lines "e" and "; comment" have
  // no "=" and are skipped. "=anon" gives a key that is the empty text.
  ini.Parse(u_string(
      "top=level\n[s]\na= spaced \nb=x=y\nc=\nd=  \t\ne\n; comment\n=anon\n[t]\na=other\n"));
  struct Case {
    const char* section;
    const char* key;
    const char* def;
    // Non-zero makes an empty or blank-only value return def; zero returns the value as stored.
    int empty_is_default;
    std::string expected;
  } cases[] = {
      {"", "top", "def", 1, "level"},
      {"s", "a", "def", 1, " spaced "},
      {"s", "b", "def", 1, "x=y"},  // value after the first "="
      {"s", "c", "def", 1, "def"},
      {"s", "c", "def", 0, ""},
      {"s", "d", "def", 1, "def"},  // only blanks
      {"s", "d", "def", 0, "  \t"},
      {"s", "e", "def", 1, "def"},  // a line without "=" is skipped
      {"s", "", "def", 1, "anon"},  // an empty key is still a key
      {"t", "a", "def", 1, "other"},
      {"s", "missing", nullptr, 1, ""},
      {"missing", "a", "def", 0, "def"},
      {nullptr, "top", "def", 1, "level"},  // null names act as empty texts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.GetString(c.section, c.key, c.def, c.empty_is_default).str(), c.expected)
        << (c.section ? c.section : "(null)") << "/" << c.key;
  }
}

TEST(Ini, SetKeepsFirstPositionAndLastValue) {
  sIni ini(1);
  // "[A]" folds into section "a", so K=3 replaces k=1 there and n=4 is added to "a" as well.
  // Section "b" keeps its own k.
  ini.Parse(u_string("[a]\nk=1\n[b]\nk=2\n[A]\nK=3\nn=4\n"));
  EXPECT_EQ(ini.GetString("a", "k", "", 0).str(), "3");
  EXPECT_EQ(ini.GetString("a", "n", "", 0).str(), "4");
  EXPECT_EQ(ini.GetString("b", "k", "", 0).str(), "2");
  ini.Set("new", "x", u_string("y"));
  // Set folds case like Parse: "B"/"K" updates b's k rather than adding a new entry.
  ini.Set("B", "K", u_string("22"));
  EXPECT_EQ(ini.GetString("new", "x", "", 0).str(), "y");
  EXPECT_EQ(ini.GetString("b", "k", "", 0).str(), "22");
}

TEST(Ini, ParseAddsToTheDocumentAndKeepsTheSource) {
  sIni ini(1);
  ini.Parse(u_string("[a]\nk=1\n"));
  ini.Parse(u_string("[b]\nk=2\n"));
  EXPECT_EQ(ini.GetInt("a", "k", 0), 1);
  EXPECT_EQ(ini.GetInt("b", "k", 0), 2);
  // Each Parse adds to the entries, but SourceText keeps only the last text given.
  EXPECT_EQ(ini.SourceText().str(), "[b]\nk=2\n");
  // Ten bytes with a zero byte inside the value. The length-taking Parse keeps the zero, so the
  // value is three bytes long.
  std::string with_zero("[z]\nk=a\0b\n", 10);
  ini.Parse(with_zero.data(), with_zero.size());
  EXPECT_EQ(ini.GetString("z", "k", "", 0).str(), std::string("a\0b", 3));
}

TEST(Ini, LoadReadsTheFileAndToleratesAMissingOne) {
  // The result is not checked, so a directory left from an earlier run is fine.
  mkdir("/tmp/ini-test", 0700);
  ASSERT_EQ(VORN::sPath::WriteAllTextAtomic("/tmp/ini-test/app.ini",
                                            u_string("[device]\r\nmodel=0x10\r\n")),
            RESULT_OK);
  sIni ini(1);
  EXPECT_EQ(ini.Load(u_string("/tmp/ini-test/app.ini")), RESULT_OK);
  // CR LF line ends are read through Load too, and 0x10 comes back as 16.
  EXPECT_EQ(ini.GetInt("device", "model", 0), 16);

  sIni missing(1);
  // A missing file is not an error: Load returns RESULT_OK, and every lookup then falls back to
  // its default.
  EXPECT_EQ(missing.Load(u_string("/tmp/ini-test/absent.ini")), RESULT_OK);
  EXPECT_EQ(missing.GetInt("device", "model", 7), 7);
  EXPECT_EQ(missing.GetString("device", "model", "dflt", 1).str(), "dflt");
}
