/*
 * Exercises VORN::u_string from end to end: building, access, comparison, assignment, appending,
 * printf-style formatting, search, cleanup, extraction, integer parsing and the hex content
 * cipher, plus the C-level cipher functions. Replacement global operator new and new[] count every
 * heap allocation in the process. AllocationsDuring reads that counter around a lambda, so tests
 * can pin exact allocation counts. ReferenceCipher rebuilds the expected cipher text directly with
 * mbedtls AES-128 in ECB mode, so encrypt is checked against a separate construction and not only
 * round-tripped. WriteSettings rewrites the settings file and reloads sSettings, so the last test
 * changes process-wide cipher defaults.
 */
#include "utils/u_string.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/stack_use.h"
#include "utils/sPath.h"
#include "utils/sSettings.h"
#include "utils/u_result.h"

// ---- Allocation counter: every operator new of this process goes through here.
namespace {
// Incremented by both replaced allocation functions. Allocations made by other threads while
// AllocationsDuring is measuring are counted too.
std::atomic<long> g_allocations{0};
// Out of line so that the compiler does not pair the replaced operator new
// with free() and warn about a mismatch that is none.
__attribute__((noinline)) void Release(void* p) noexcept { std::free(p); }
}  // namespace

// Every new in the process goes through here. A zero-byte request is raised to 1 because malloc(0)
// may return null, which would then be taken for failure and throw bad_alloc.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Array allocations are counted the same way.
void* operator new[](std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// All four delete forms pass to Release, so memory from the malloc-based new above is returned
// with free; the sized forms ignore the size.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

using VORN::u_string;

namespace {

// Returns the number of operator new/new[] calls made while f runs; a counter of 10 before and 12
// after gives 2. Frees are not subtracted.
template <typename F>
long AllocationsDuring(F&& f) {
  long before = g_allocations.load();
  f();
  return g_allocations.load() - before;
}

// Converts to std::string so gtest compares by content and prints readable values on mismatch.
std::string Bytes(const u_string& s) { return s.str(); }

// Built-in defaults that u_string is expected to fall back to when the settings leave the cipher
// key and check constants unset.
const char kDefaultKey[] = "Vn7#kQ2!xR9$mT4&";
constexpr uint32_t kDefaultStart = 0x5A3C;
constexpr uint32_t kDefaultMask = 0xC3A5;

// The cipher text built independently of u_string from the documented
// layout: text, zero padding to 16, trailer "VORN128\0" + LE32 check + zeros.
std::string ReferenceCipher(const std::string& plain, const char* key, uint32_t start,
                            uint32_t mask) {
  // Rounds the text length up to a multiple of 16: 1 gives 16, 16 stays 16, 17 gives 32, and empty
  // text gives 0.
  size_t padded = (plain.size() + 15) / 16 * 16;
  // One extra 16-byte block holds the trailer; every byte starts at zero, so padding and the
  // trailer's tail need no writes.
  std::vector<unsigned char> clear(padded + 16, 0);
  std::memcpy(clear.data(), plain.data(), plain.size());
  uint32_t sum = start;
  // Each byte is sign-extended before it is added, so 0xE9 adds 0xFFFFFFE9 (that is, -23), and the
  // sum wraps modulo 2^32.
  for (unsigned char c : plain)
    sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
  uint32_t check = sum ^ mask;
  // Copies the seven letters and their terminating zero into trailer bytes 0 to 7.
  std::memcpy(&clear[padded], "VORN128", 8);
  // Stores the check little-endian in trailer bytes 8 to 11, so 0x00001234 becomes 34 12 00 00.
  for (int i = 0; i < 4; ++i) clear[padded + 8 + i] = static_cast<unsigned char>(check >> (8 * i));
  // A key shorter than 16 bytes is zero-padded to a full AES-128 key. Callers here must pass at
  // most 16 characters, since strlen bytes are copied into this block.
  unsigned char key_block[16] = {};
  std::memcpy(key_block, key, std::strlen(key));
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, key_block, 128);
  std::string hex;
  char digits[3];
  // Each 16-byte block is encrypted on its own and appended as 32 uppercase hex digits, so a
  // 1-byte text (one data block plus the trailer) gives 64 digits.
  for (size_t off = 0; off < clear.size(); off += 16) {
    unsigned char out[16];
    mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, &clear[off], out);
    for (unsigned char b : out) {
      std::snprintf(digits, sizeof digits, "%02X", b);
      hex += digits;
    }
  }
  mbedtls_aes_free(&ctx);
  return hex;
}

// mkdir results are ignored because the directories may already exist. The settings file is
// written atomically and then reloaded so the values take effect in this process. The ASSERT only
// returns from this helper, not from the calling test.
void WriteSettings(const char* text) {
  mkdir("/var/vorn", 0755);
  mkdir("/var/vorn/.data", 0755);
  ASSERT_EQ(VORN::sPath::WriteAllTextAtomic("/var/vorn/.data/vorn-wd.ini", u_string(text)),
            RESULT_OK);
  VORN::sSettings::Reload();
}

}  // namespace

// ---- Construction, access, assignment, append ---------------------------------

TEST(UString, ConstructionAndAccess) {
  // A null C string builds an empty text instead of faulting.
  EXPECT_TRUE(u_string(static_cast<const char*>(nullptr)).empty());
  // With an explicit length, the zero byte is kept as content, so all 3 bytes count.
  u_string bin("a\0b", 3);
  EXPECT_EQ(bin.length(), 3u);
  EXPECT_EQ(bin.at(1), 0);
  EXPECT_EQ(bin.at(2), 'b');
  EXPECT_EQ(bin.at(3), 0);  // outside the text
  EXPECT_EQ(u_string(std::string("x\0y", 3)).length(), 3u);
  EXPECT_EQ(u_string("\xE9").at(0), 0xE9);  // unsigned

  u_string s("abc");
  // Without a buffer, copy_to returns the internal c_str pointer instead of copying.
  EXPECT_EQ(s.copy_to(nullptr), s.c_str());
  char buf[8];
  // Pre-filling with 'Z' lets the checks tell exactly which bytes copy_to wrote.
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(s.copy_to(buf), buf);
  EXPECT_STREQ(buf, "abc");
  std::memset(buf, 'Z', sizeof buf);
  u_string().copy_to(buf);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'Z');  // only the terminator is written
}

TEST(UString, EqualityWithNullAndEmpty) {
  u_string empty;
  // Null is not treated as empty: an empty text differs from a null pointer, yet equals the empty
  // literal.
  EXPECT_FALSE(empty == static_cast<const char*>(nullptr));
  EXPECT_TRUE(empty != static_cast<const char*>(nullptr));
  EXPECT_TRUE(empty == "");
  EXPECT_TRUE(u_string("ab") == u_string("ab"));
  EXPECT_FALSE(u_string("ab") == "abc");
  EXPECT_FALSE(u_string("a\0b", 3) == "a");  // length counts
  EXPECT_TRUE(u_string("a\0b", 3) != u_string("a"));
  EXPECT_TRUE(u_string("AbC").equals_ignore_case("aBc"));
  EXPECT_TRUE(u_string("AbC").equals_ignore_case(u_string("ABC")));
  EXPECT_FALSE(u_string("AbC").equals_ignore_case("aBcd"));
  EXPECT_FALSE(u_string("\xC9").equals_ignore_case("\xE9"));  // ASCII folding only
  // A null argument never matches, even for empty text.
  EXPECT_FALSE(empty.equals_ignore_case(static_cast<const char*>(nullptr)));
}

TEST(UString, AssignmentForms) {
  u_string s("old");
  s.assign(nullptr);
  EXPECT_TRUE(s.empty());
  s = "new";
  EXPECT_EQ(Bytes(s), "new");
  s = "";
  EXPECT_TRUE(s.empty());
  // Assigning an int stores its decimal form.
  s = -123;
  EXPECT_EQ(Bytes(s), "-123");
  // The cases round to two decimals, so 3.14159 gives 3.14 and 123.456 gives 123.46; a width of 2
  // pads nothing and truncates nothing.
  struct {
    float v;
    const char* text;
  } floats[] = {{3.14159f, "3.14"}, {1.0f, "1.00"}, {-0.5f, "-0.50"}, {123.456f, "123.46"}};
  for (const auto& c : floats) EXPECT_EQ(Bytes(u_string().set_float(c.v, 2, 2)), c.text) << c.v;
  // Width 6 with one decimal pads on the left with spaces, so 1.5 becomes three spaces and then
  // 1.5.
  EXPECT_EQ(Bytes(u_string().set_float(1.5f, 6, 1)), "   1.5");
  s = u_string();
  EXPECT_TRUE(s.empty());
  s = "abc";
  s.wipe();
  EXPECT_TRUE(s.empty());
}

TEST(UString, AppendChainsAndDropsZeroBytes) {
  u_string s;
  // Each append returns the object so calls chain. A null text and a '\0' char add nothing, while
  // the int 0 appends the digit, giving abc-70.
  s.append("a")
      .append(static_cast<const char*>(nullptr))
      .append(u_string("b"))
      .append('c')
      .append('\0')
      .append(-7)
      .append(0);
  EXPECT_EQ(Bytes(s), "abc-70");
  s.clear();
  // append_bytes skips zero bytes instead of stopping at them, so a, zero, b yields ab.
  s.append_bytes("a\0b", 3);
  EXPECT_EQ(Bytes(s), "ab");
  // A null pointer, zero length and negative length each append nothing.
  s.append_bytes(nullptr, 5).append_bytes("xyz", 0).append_bytes("xyz", -1);
  EXPECT_EQ(Bytes(s), "ab");
  s.append_format("%d-%s", 5, "z");
  EXPECT_EQ(Bytes(s), "ab5-z");
}

// ---- Formatting -------------------------------------------------------------------

TEST(UString, FormatReplacesAndReturnsCopy) {
  u_string s("before");
  // format replaces the whole text and also returns a copy of the result.
  EXPECT_EQ(s.format("%s=%04d", "n", 42), "n=0042");
  EXPECT_EQ(Bytes(s), "n=0042");
  EXPECT_EQ(Bytes(s.assign_format("%x", 255)), "ff");
  // Lengths on both sides of 256, 512 and 8192 check that every buffer-size path returns the full
  // text, up to 20000 characters.
  for (size_t n : {255u, 256u, 511u, 512u, 8191u, 8192u, 20000u}) {
    std::string big(n, 'q');
    EXPECT_EQ(s.format("%s", big.c_str()), big) << n;
    EXPECT_EQ(Bytes(u_string().assign_format("%s", big.c_str())), big) << n;
    EXPECT_EQ(Bytes(u_string("<").append_format("%s", big.c_str())), "<" + big) << n;
  }
}

TEST(UString, FormatterFailureLeavesTextUnchanged) {
  // A wide character the C locale cannot convert makes vsnprintf fail.
  const wchar_t bad[] = {static_cast<wchar_t>(0x20AC), 0};
  u_string s("keep");
  // On formatter failure, format returns an empty text and leaves the object as it was;
  // assign_format and append_format below also keep the old text.
  EXPECT_EQ(s.format("%ls", bad), "");
  EXPECT_EQ(Bytes(s), "keep");
  s.assign_format("%ls", bad);
  EXPECT_EQ(Bytes(s), "keep");
  s.append_format("%ls", bad);
  EXPECT_EQ(Bytes(s), "keep");
}

TEST(UString, FormatAllocatesSecondTimeOnlyWhenFirstAttemptTooSmall) {
  // format: the text itself and the returned copy, plus one scratch buffer
  // only when the result needs 8192 bytes or more.
  struct Case {
    // 8191 characters plus the terminator fill exactly 8192 bytes and fit the first attempt, while
    // 8192 characters need 8193 bytes and so the scratch buffer.
    size_t n;
    long extra;
  } cases[] = {{511, 0}, {512, 0}, {8191, 0}, {8192, 1}};
  for (const auto& c : cases) {
    std::string arg(c.n, 'f');
    u_string s;
    // The copy that format returns is still built when it is discarded, so it counts as one of the
    // two allocations.
    long n = AllocationsDuring([&] { (void)s.format("%s", arg.c_str()); });
    EXPECT_EQ(n, 2 + c.extra) << c.n;
    u_string a;
    n = AllocationsDuring([&] { a.assign_format("%s", arg.c_str()); });
    EXPECT_EQ(n, 2) << c.n;  // always past 256: scratch + text
  }
  struct Short {
    // With 255 characters, the result plus terminator fits in 256 bytes and only the text is
    // allocated; 256 characters also take scratch, giving 2.
    size_t n;
    long expected;
  } assign_cases[] = {{255, 1}, {256, 2}};
  for (const auto& c : assign_cases) {
    std::string arg(c.n, 'g');
    u_string a;
    EXPECT_EQ(AllocationsDuring([&] { a.assign_format("%s", arg.c_str()); }), c.expected) << c.n;
  }
}

TEST(UString, ShortFormatTouchesLittleStack) {
  // Every thread formats its log lines and records: a short result must not
  // reach into the first attempt's 8 KiB of stack, or each thread keeps those
  // pages resident for good. A long one may.
  if (!vorn_test::kStackMeasurable) GTEST_SKIP() << "sanitizers change every frame";
  struct Case {
    // Results of 40 and 400 characters must stay within one 4096-byte page; 4000 characters must
    // use more stack than their own length, showing the large first-attempt buffer is reached.
    size_t n;
    bool deep;
  } cases[] = {{40, false}, {400, false}, {4000, true}};
  for (const auto& c : cases) {
    const std::string arg(c.n, 's');
    size_t used = vorn_test::StackBytesUsed([&] {
      u_string s;
      (void)s.format("%s=%04d", arg.c_str(), 42);
      u_string("<").append_format("%s", arg.c_str());
    });
    if (c.deep) {
      EXPECT_GT(used, c.n) << c.n;
    } else {
      EXPECT_LT(used, 4096u) << c.n;
    }
  }
}

// ---- Search ------------------------------------------------------------------------

TEST(UString, FindTable) {
  // Forty x bytes come first, then a 30-byte needle and then tail, so the needle starts at index
  // 40 (reported as 41) and tail at index 70 (reported as 71).
  std::string long_text = std::string(40, 'x') + "needle-of-more-than-28-bytes!!" + "tail";
  // find returns 1-based positions, with 0 for no match, and from is a 0-based start index. The
  // letter o sits at indices 4 and 7, so from 5 yields 8 and from 8 yields 0. A negative from acts
  // as 0. In aaab, aab needs a restart after the partial match at index 0.
  struct Case {
    std::string text;
    int from;
    const char* t;
    int expected;
  } cases[] = {
      {"hello world", 0, "o", 5},
      {"hello world", 5, "o", 8},
      {"hello world", 7, "o", 8},
      {"hello world", 8, "o", 0},
      {"hello world", 0, "world", 7},
      {"hello world", 0, "worlds", 0},
      {"hello world", 0, "", 0},
      {"hello world", 0, nullptr, 0},
      {"hello world", 11, "d", 0},  // from at the end
      {"hello world", 50, "d", 0},
      {"hello world", -3, "h", 1},
      {"", 0, "a", 0},
      {"aaab", 0, "aab", 2},
      {long_text, 0, "needle-of-more-than-28-bytes!!", 41},  // long text and pattern
      {long_text, 41, "needle-of-more-than-28-bytes!!", 0},
      {long_text, 0, "tail", 71},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u_string(c.text).find(c.from, c.t), c.expected)
        << c.text << " / " << (c.t ? c.t : "(null)");
  }
}

TEST(UString, ContainsTable) {
  // An empty or null pattern separates the two functions: contains reports false while
  // contains_ignore_case reports true, even on empty text.
  struct Case {
    const char* text;
    const char* t;
    bool contains;
    bool contains_ic;
  } cases[] = {
      {"Hello", "ell", true, true},  {"Hello", "ELL", false, true},
      {"Hello", "", false, true},    {"Hello", nullptr, false, true},
      {"", "", false, true},         {"", "a", false, false},
      {"abc", "abcd", false, false}, {"ProcessName.EXE", ".exe", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u_string(c.text).contains(c.t), c.contains)
        << c.text << "/" << (c.t ? c.t : "(null)");
    EXPECT_EQ(u_string(c.text).contains_ignore_case(c.t), c.contains_ic)
        << c.text << "/" << (c.t ? c.t : "(null)");
  }
  // The Latin-1 byte 0xE9 counts as neither a digit nor a letter.
  EXPECT_TRUE(u_string("x1").has_digit());
  EXPECT_FALSE(u_string("x\xE9").has_digit());
  EXPECT_TRUE(u_string("1z").has_letter());
  EXPECT_FALSE(u_string("12\xE9").has_letter());
}

TEST(UString, ShortSearchesAllocateNothing) {
  u_string text("a text of exactly 28 bytes!!");
  // The 28-byte length is asserted so the text cannot drift from the size this case pins.
  ASSERT_EQ(text.length(), 28u);
  u_string longer(std::string(100, 'z') + "needle");
  long n = AllocationsDuring([&] {
    // The substring 28 bytes!! begins at index 18, reported 1-based as 19.
    EXPECT_EQ(text.find(0, "28 bytes!!"), 19);
    EXPECT_TRUE(text.contains("exactly"));
    EXPECT_TRUE(text.contains_ignore_case("EXACTLY"));
    EXPECT_FALSE(text.contains("absent"));
    // A 6-byte pattern after 100 bytes is found at index 100, reported as 101, also without
    // touching the heap.
    EXPECT_EQ(longer.find(0, "needle"), 101);
  });
  EXPECT_EQ(n, 0);
}

// ---- Transformations ------------------------------------------------------------------

TEST(UString, BlankHandlingTable) {
  // trim strips spaces and tabs at both ends but keeps CR and LF. collapse_blanks treats space,
  // tab and CR as blanks: runs at either end vanish and inner runs become one space, so in CR LF a
  // CR LF the leading CR goes and the inner CR becomes a space.
  struct Case {
    const char* in;
    const char* trimmed;
    const char* collapsed;
  } cases[] = {
      {"  a b  ", "a b", "a b"},
      {"\t a \t", "a", "a"},
      {"\r\na\r\n", "\r\na\r\n", "\na \n"},  // trim leaves CR and LF; LF is not a blank
      {"a \t\r b", "a \t\r b", "a b"},
      {"   ", "", ""},
      {"", "", ""},
      {"x  y   z", "x  y   z", "x y z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bytes(u_string(c.in).trim()), c.trimmed) << c.in;
    EXPECT_EQ(Bytes(u_string(c.in).collapse_blanks()), c.collapsed) << c.in;
  }
}

TEST(UString, LatinCleanupTable) {
  // The cases agree with normalize blanking as blank_invalid does, then removing accents, then
  // dropping every blank. That is why 0xDD and 0xFD vanish instead of becoming Y and y, while the
  // ordinal bytes 0xBA and 0xAA survive.
  struct Case {
    const char* in;
    const char* blanked;
    const char* unaccented;
    const char* normalized;
  } cases[] = {
      {"A\xE7\xE3o!", "A\xE7\xE3o!", "Acao!", "Acao!"},
      {"Jos\xE9 da  Silva", "Jos\xE9 da  Silva", "Jose da  Silva", "JosedaSilva"},
      {"n\xBA 5\xAA", "n\xBA 5\xAA", "n\xBA 5\xAA",
       "n\xBA"
       "5\xAA"},
      {"a'b\"c`d", "a b c d", "a'b\"c`d", "abcd"},
      {"tab\there\x01", "tab here ", "tab\there\x01", "tabhere"},
      {"\xC1\xC9\xCD\xD3\xDA\xDD\xFD\xF1", "\xC1\xC9\xCD\xD3\xDA   ", "AEIOUYy\xF1", "AEIOU"},
      {"caf\xC3\xA9", "caf\xC3 ", "cafA\xA9", "cafA"},  // UTF-8 is taken byte by byte as Latin-1
      {"!@#$%&*()_-=+[{]}^~|\\<,>.:;?/", "!@#$%&*()_-=+[{]}^~|\\<,>.:;?/",
       "!@#$%&*()_-=+[{]}^~|\\<,>.:;?/", "!@#$%&*()_-=+[{]}^~|\\<,>.:;?/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bytes(u_string(c.in).blank_invalid()), c.blanked) << c.in;
    EXPECT_EQ(Bytes(u_string(c.in).remove_accents()), c.unaccented) << c.in;
    EXPECT_EQ(Bytes(u_string(c.in).normalize()), c.normalized) << c.in;
  }
  // Case mapping changes ASCII letters only; 0xC7 and 0xE7 stay as they are.
  EXPECT_EQ(Bytes(u_string("MiXed \xC7\xE7 1").to_lower()), "mixed \xC7\xE7 1");
  EXPECT_EQ(Bytes(u_string("MiXed \xC7\xE7 1").to_upper()), "MIXED \xC7\xE7 1");
}

TEST(UString, ReplaceAllTable) {
  // An empty or null search text leaves the text unchanged, and a null replacement deletes each
  // match.
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"xaax", "a", "aa", "xaaaax"},  // replacement text is not rescanned
      {"abc", "abc", "x", "x"},      {"aaaa", "aa", "b", "bb"},  // occurrences never overlap
      {"aaa", "aa", "b", "ba"},      {"a\r\nb\r\n", "\r", "", "a\nb\n"}, {"abc", "", "x", "abc"},
      {"abc", nullptr, "x", "abc"},  {"abc", "b", nullptr, "ac"},        {"", "a", "b", ""},
      {"abc", "z", "y", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bytes(u_string(c.text).replace_all(c.from, c.to)), c.expected) << c.text;
  }
}

TEST(UString, Utf8TestAndRepair) {
  struct Case {
    std::string text;
    bool utf8;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"a\xC3\xA7\xC3\xA3o", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\x80", true},      // overlong forms are not rejected
      {"\xED\xA0\x80", true},  // nor surrogates
      {"a\xE7\xE3o", false},   // Latin-1
      {"\xC3", false},         // terminator inside a sequence
      {"\xE2\x82", false},
      {"\x80", false},
      {"\xF8\x80\x80\x80\x80", false},
      {"\xC3\x41", false},
      {std::string("ok\0\xFF", 4), true},  // the first zero byte ends the text
  };
  // is_utf8 checks lead and continuation structure up to the first zero byte. A lead of 0xF8, a
  // lone 0x80, and a sequence cut short by the end or by a non-continuation such as 0x41 all fail.
  for (const auto& c : cases) EXPECT_EQ(u_string(c.text).is_utf8(), c.utf8) << c.text;

  // to_utf8 reads Latin-1 and encodes each byte from 0x80 up as two bytes, so 0xE7 becomes C3 A7
  // and 0xFF becomes C3 BF. The next check shows that text already valid as UTF-8 is left as it
  // is.
  EXPECT_EQ(Bytes(u_string("a\xE7\xE3o").to_utf8()), "a\xC3\xA7\xC3\xA3o");
  EXPECT_EQ(Bytes(u_string("a\xC3\xA7\xC3\xA3o").to_utf8()), "a\xC3\xA7\xC3\xA3o");  // unchanged
  EXPECT_EQ(Bytes(u_string("\x80\xFF").to_utf8()), "\xC2\x80\xC3\xBF");
  EXPECT_EQ(Bytes(u_string().to_utf8()), "");
}

// ---- Extraction ------------------------------------------------------------------------

TEST(UString, SubstrBeforeAfter) {
  u_string s("abcdef");
  // substr clamps the length to the end, so (4, 10) gives ef, and a start equal to the length
  // gives empty. A start past the length, or a negative one, throws out_of_range with the message
  // u_string::substr.
  EXPECT_EQ(Bytes(s.substr(2, 3)), "cde");
  EXPECT_EQ(Bytes(s.substr(4, 10)), "ef");
  EXPECT_EQ(Bytes(s.substr(6, 1)), "");
  EXPECT_EQ(Bytes(s.substr(0, 0)), "");
  for (int pos : {7, -1}) {
    try {
      (void)s.substr(pos, 1);
      ADD_FAILURE() << "no exception for " << pos;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "u_string::substr");
    }
  }
  // before cuts at the first separator and returns the whole text when there is none; after
  // returns what follows the first separator, or empty when there is none; null input gives empty
  // for both.
  EXPECT_EQ(Bytes(u_string::before("key=value=x", '=')), "key");
  EXPECT_EQ(Bytes(u_string::before("novalue", '=')), "novalue");
  EXPECT_EQ(Bytes(u_string::before(nullptr, '=')), "");
  EXPECT_EQ(Bytes(u_string::after("key=value=x", '=')), "value=x");
  EXPECT_EQ(Bytes(u_string::after("novalue", '=')), "");
  EXPECT_EQ(Bytes(u_string::after(nullptr, '=')), "");
}

TEST(UString, SplitTable) {
  // split always yields at least one piece. Leading, doubled and trailing separators produce empty
  // pieces, a multi-byte separator splits as a unit, and an empty or null separator returns the
  // whole text.
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,b,", ",", {"a", "b", ""}},
      {"", ",", {""}},
      {",a", ",", {"", "a"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"abc", ",", {"abc"}},
      {"1.2.3.4", ".", {"1", "2", "3", "4"}},
      {"a<>b<>", "<>", {"a", "b", ""}},
      {"abc", "", {"abc"}},
      {"abc", nullptr, {"abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : u_string(c.text).split(c.sep)) got.push_back(p.str());
    EXPECT_EQ(got, c.pieces) << c.text;
  }
}

TEST(UString, UrlEncode) {
  // Letters, digits and the four marks - _ . ~ pass through; the other bytes in these cases become
  // %XX in uppercase hex, byte by byte, so UTF-8 e-acute becomes %C3%A9.
  EXPECT_EQ(Bytes(u_string::url_encode("a b~\xC3\xA9")), "a%20b~%C3%A9");
  EXPECT_EQ(Bytes(u_string::url_encode("AZaz09-_.~")), "AZaz09-_.~");
  EXPECT_EQ(Bytes(u_string::url_encode("/?&=+%\x01\xFF")), "%2F%3F%26%3D%2B%25%01%FF");
  EXPECT_EQ(Bytes(u_string::url_encode(nullptr)), "");
}

TEST(UString, ToIntTable) {
  // to_int skips leading blanks, accepts a sign, reads 0x or 0X as hex, stops at the first
  // non-digit, and gives 0 when no digits come first. Hex keeps the low 32 bits, so 0xFFFFFFFF is
  // -1 and 0x100000001 is 1.
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"  -42abc", -42}, {"0x1A", 26},       {"0X1a", 26},
      {"12", 12},        {"+7", 7},          {"\t 9", 9},
      {"", 0},           {"abc", 0},         {"-", 0},
      {" 0x10 ", 16},    {"0xFFFFFFFF", -1}, {"0x100000001", 1},
      {"4294967297", 1},  // no overflow check on the decimal path: wraps
      {"0x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(u_string(c.text).to_int(), c.value) << c.text;
  // Unlike abc, which returns 0, these throw: invalid_argument for zz0x, and out_of_range for a
  // hex value wider than 64 bits.
  EXPECT_THROW(u_string("zz0x").to_int(), std::invalid_argument);
  EXPECT_THROW(u_string("0x1FFFFFFFFFFFFFFFFFFFF").to_int(), std::out_of_range);
}

// ---- Content cipher ----------------------------------------------------------------

TEST(UStringCipher, RoundTripsAndSizes) {
  // The hex output has 32 digits per 16-byte block, plus one trailer block. Texts of 1 to 16 bytes
  // give 2 blocks (64 digits) and 17 bytes give 96. 1000 bytes pad to 1008, which is 63 blocks
  // plus the trailer, or 2048 digits.
  struct Case {
    std::string plain;
    size_t hex_len;
  } cases[] = {
      {"x", 64},
      {std::string(15, 'a'), 64},
      {std::string(16, 'b'), 64},
      {std::string(17, 'c'), 96},
      {"senha secreta \xE7\xE3\xE9", 96},
      {std::string(1000, 'z'), 2048},
  };
  for (const auto& c : cases) {
    u_string hex = u_string(c.plain).encrypt();
    ASSERT_EQ(hex.length(), c.hex_len) << c.plain.size();
    // The output holds uppercase hex digits only.
    EXPECT_EQ(hex.str().find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(Bytes(u_string().decrypt(hex.c_str())), c.plain);
  }
}

TEST(UStringCipher, MatchesTheDocumentedLayout) {
  // The cases cover a single byte, high-bit bytes whose signed sum differs from an unsigned one,
  // and text that exactly fills one block so no padding is added.
  for (std::string plain : {"A", "\xE9\xE7 signed bytes \xFF\x80", "exactly sixteen!"}) {
    EXPECT_EQ(Bytes(u_string(plain).encrypt()),
              ReferenceCipher(plain, kDefaultKey, kDefaultStart, kDefaultMask))
        << plain;
    u_string keyed(plain);
    // A key shorter than 16 bytes is zero-padded, as in ReferenceCipher's key block.
    keyed.set_key("short");
    EXPECT_EQ(Bytes(keyed.encrypt()), ReferenceCipher(plain, "short", kDefaultStart, kDefaultMask))
        << plain;
  }
}

TEST(UStringCipher, FailuresGiveEmptyText) {
  u_string hex = u_string("payload").encrypt();
  u_string other;
  other.set_key("another key");
  EXPECT_TRUE(other.decrypt(hex.c_str()).empty());  // wrong key

  std::string damaged = hex.str();
  // Flipping one digit inside the first block changes that block's decrypted bytes, and decrypt
  // answers with empty text.
  damaged[5] = damaged[5] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(u_string().decrypt(damaged.c_str()).empty());
  std::string bad_trailer = hex.str();
  // Changing the last digit alters the trailer block, and the result is rejected the same way.
  bad_trailer[hex.length() - 1] = bad_trailer[hex.length() - 1] == '0' ? '1' : '0';
  EXPECT_TRUE(u_string().decrypt(bad_trailer.c_str()).empty());

  // Empty, too short and null inputs each give empty text.
  for (const char* bad : {static_cast<const char*>(""), "ABC", static_cast<const char*>(nullptr)})
    EXPECT_TRUE(u_string().decrypt(bad).empty());
  // An empty text encrypts to empty, not to a trailer-only cipher text.
  EXPECT_TRUE(u_string().encrypt().empty());
  EXPECT_TRUE(u_string(std::string("\0abc", 4)).encrypt().empty());  // plain text ends at the zero
}

TEST(UStringCipher, HexIsDecodedWithoutValidation) {
  u_string hex = u_string("tolerant").encrypt();
  std::string lower = hex.str();
  // Lowercase digits decode the same as uppercase ones.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Bytes(u_string().decrypt(lower.c_str())), "tolerant");

  // A space counts as the digit 0: find a ciphertext holding a '0' digit.
  for (int i = 0; i < 200; ++i) {
    std::string plain = "zero " + std::to_string(i);
    std::string h = u_string(plain).encrypt().str();
    size_t zero = h.find('0');
    // Each plain text's cipher text is fixed for a given key, so the loop picks the first one that
    // holds a 0 digit.
    if (zero == std::string::npos) continue;
    h[zero] = ' ';
    EXPECT_EQ(Bytes(u_string().decrypt(h.c_str())), plain);
    // Ends the test after one checked case, so the FAIL below is reached only when no candidate
    // held a 0.
    return;
  }
  FAIL() << "no cipher text with a 0 digit";
}

TEST(UStringCipher, CLevelResultCodes) {
  unsigned char key[17] = {};
  std::memcpy(key, kDefaultKey, 16);
  // Fewer than 32 digits gives RESULT_ERROR. From 32 digits on, odd lengths, non-hex bytes and
  // well-formed garbage all give RESULT_DATA_ERROR.
  struct Case {
    std::string hex;
    int result;
  } cases[] = {
      {"", RESULT_ERROR},
      {std::string(31, 'A'), RESULT_ERROR},
      {std::string(32, 'A'), RESULT_DATA_ERROR},
      {std::string(33, 'A'), RESULT_DATA_ERROR},
      {std::string(48, 'A'), RESULT_DATA_ERROR},
      {std::string(63, 'A'), RESULT_DATA_ERROR},
      {std::string(64, 'A'), RESULT_DATA_ERROR},  // well-formed length, garbage content
      {std::string(64, 'Z'), RESULT_DATA_ERROR},
      {std::string(64, ' '), RESULT_DATA_ERROR},
      {std::string(4096, '\xFF'), RESULT_DATA_ERROR},
  };
  for (const auto& c : cases) {
    // out starts as a non-null sentinel, so the check below proves that every failure sets it to
    // null.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(cipher_decrypt_hex(c.hex.c_str(), &out, key), c.result) << c.hex.size();
    EXPECT_EQ(out, nullptr);
  }
  char* out = nullptr;
  EXPECT_EQ(cipher_decrypt_hex(nullptr, &out, key), RESULT_ERROR);
  // An empty plain text is a data error and leaves out null.
  EXPECT_EQ(cipher_encrypt_hex("", &out, key), RESULT_DATA_ERROR);
  EXPECT_EQ(out, nullptr);

  ASSERT_EQ(cipher_encrypt_hex("hi", &out, key), RESULT_OK);
  char* plain = nullptr;
  ASSERT_EQ(cipher_decrypt_hex(out, &plain, key), RESULT_OK);
  EXPECT_STREQ(plain, "hi");
  // Both results are freed with std::free, so the caller owns them.
  std::free(out);
  std::free(plain);
}

TEST(UStringCipher, KeyBelongsToTheObjectNotTheText) {
  u_string source("shared");
  source.set_key("custom-key");
  u_string hex_custom = source.encrypt();
  u_string hex_default = u_string("shared").encrypt();
  ASSERT_NE(hex_custom, hex_default);

  u_string copy(source);  // a new copy holds the default key
  EXPECT_EQ(copy.encrypt(), hex_default);
  EXPECT_TRUE(copy.decrypt(hex_custom.c_str()).empty());
  EXPECT_EQ(Bytes(copy.decrypt(hex_default.c_str())), "shared");

  u_string assigned;
  assigned.set_key("custom-key");
  assigned = u_string("shared");  // assignment keeps the target's key
  EXPECT_EQ(assigned.encrypt(), hex_custom);
  u_string moved;
  // Moving does not carry source's custom key, so the target encrypts with the default key.
  moved = std::move(source);
  EXPECT_EQ(moved.encrypt(), hex_default);
}

TEST(UStringCipher, KeyOver16DisablesEncryptOnly) {
  u_string s("data");
  s.set_key("0123456789abcdefX");  // 17 characters: block all zero
  EXPECT_TRUE(s.encrypt().empty());
  u_string zero_key("data");
  zero_key.set_key("");  // the same all-zero block
  u_string hex = zero_key.encrypt();
  ASSERT_FALSE(hex.empty());
  // Decryption with the over-long key still works through the all-zero block, so only encrypt
  // refuses such a key.
  EXPECT_EQ(Bytes(s.decrypt(hex.c_str())), "data");

  // A key of exactly 16 characters is used unchanged.
  u_string sixteen("data");
  sixteen.set_key("0123456789abcdef");
  EXPECT_EQ(Bytes(sixteen.encrypt()),
            ReferenceCipher("data", "0123456789abcdef", kDefaultStart, kDefaultMask));
  u_string null_key("data");
  // A null key acts like the empty key, giving the same all-zero block and the same output.
  null_key.set_key(nullptr);
  EXPECT_EQ(null_key.encrypt(), hex);
}

// Changes process-wide settings, so tests run after it in the same process see its last write.
TEST(UStringCipher, DefaultKeyAndCheckConstantsComeFromSettings) {
  u_string before = u_string("cfg").encrypt();
  // The configured key and check constants replace the defaults, so cipher text made earlier no
  // longer decrypts.
  WriteSettings("[cipher]\nkey=AnotherKey123456\ncheck_start=0x1234\ncheck_mask=0x00FF\n");
  EXPECT_EQ(Bytes(u_string("cfg").encrypt()),
            ReferenceCipher("cfg", "AnotherKey123456", 0x1234, 0x00FF));
  EXPECT_TRUE(u_string().decrypt(before.c_str()).empty());

  WriteSettings("[cipher]\nkey=this key is far too long\n");
  EXPECT_TRUE(u_string("cfg").encrypt().empty());  // as with set_key

  WriteSettings(
      "[cipher]\nkey=   \ncheck_start=junk\n");  // blank and bad values: built-in defaults
  // The blank key and unparsable check_start fall back to the built-in defaults, which reproduces
  // the first cipher text.
  EXPECT_EQ(u_string("cfg").encrypt(), before);
}
