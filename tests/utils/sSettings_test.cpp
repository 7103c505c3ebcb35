// vorn-test-labels: tsan
#include "utils/sSettings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "utils/sPath.h"
#include "utils/u_log.h"
#include "utils/u_result.h"

using VORN::sSettings;
using VORN::u_string;

namespace {

// Creates the directories if they are missing, then writes the file at the path FilePath reports.
// Reload is needed because lookups keep serving the contents loaded before.
void WriteSettings(const char* text) {
  mkdir("/var/vorn", 0755);
  mkdir("/var/vorn/.data", 0755);
  ASSERT_EQ(VORN::sPath::WriteAllTextAtomic("/var/vorn/.data/vorn-wd.ini", u_string(text)),
            RESULT_OK);
  sSettings::Reload();
}

}  // namespace

TEST(Settings, FilePath) { EXPECT_EQ(sSettings::FilePath().str(), "/var/vorn/.data/vorn-wd.ini"); }

TEST(Settings, MissingFileGivesDefaults) {
  ::unlink("/var/vorn/.data/vorn-wd.ini");
  // With the file removed, a reload leaves no settings. GetString returns its default, and a null
  // default comes back as empty text.
  sSettings::Reload();
  EXPECT_EQ(sSettings::GetString("cipher", "key", "built-in").str(), "built-in");
  EXPECT_EQ(sSettings::GetString("cipher", "key", nullptr).str(), "");
  EXPECT_EQ(sSettings::GetInt("cipher", "check_start", 0x5A3C), 0x5A3C);
}

TEST(Settings, OverridesAndBadValues) {
  // A 0x prefix is read as hex (0x1F gives 31), a leading minus is accepted, and "12s" gives 12
  // from its leading digits. A blank value, letters, a misplaced x, a lone sign and a hex value
  // beyond int all fall back to the default.
  WriteSettings(
      "[net]\nhost= example \nport=8080\nhex=0x1F\nneg=-3\nblank=  \nword=abc\n"
      "nohex=x0x\nhuge=0x1FFFFFFFFFFFFFFFFF\nsigned=+\npartial=12s\n");
  struct Case {
    const char* key;
    int def;
    int expected;
  } ints[] = {
      {"port", 1, 8080}, {"hex", 1, 31}, {"neg", 1, -3},   {"blank", 9, 9},    {"word", 9, 9},
      {"nohex", 9, 9},   {"huge", 9, 9}, {"signed", 9, 9}, {"partial", 9, 12}, {"absent", 9, 9},
  };
  for (const auto& c : ints) EXPECT_EQ(sSettings::GetInt("net", c.key, c.def), c.expected) << c.key;
  // Section and key are matched regardless of case, and the value keeps its surrounding blanks.
  EXPECT_EQ(sSettings::GetString("NET", "HOST", "d").str(), " example ");  // unchanged value
  // A value made only of blanks counts as absent and gives the default.
  EXPECT_EQ(sSettings::GetString("net", "blank", "d").str(), "d");
}

TEST(Settings, KeptUntilReload) {
  WriteSettings("[a]\nv=1\n");
  EXPECT_EQ(sSettings::GetInt("a", "v", 0), 1);
  ASSERT_EQ(VORN::sPath::WriteAllTextAtomic("/var/vorn/.data/vorn-wd.ini", u_string("[a]\nv=2\n")),
            RESULT_OK);
  // The file already holds v=2, but the loaded value stays 1 until Reload.
  EXPECT_EQ(sSettings::GetInt("a", "v", 0), 1);
  sSettings::Reload();
  EXPECT_EQ(sSettings::GetInt("a", "v", 0), 2);
}

TEST(Settings, ConcurrentLookupsDuringReloadAgree) {
  WriteSettings("[a]\nv=5\n");
  std::vector<std::thread> threads;
  std::vector<int> seen(8, 0);
  for (size_t i = 0; i < seen.size(); ++i) {
    // Thread 0 reloads halfway through, but the file is unchanged. Every lookup in all 8 threads
    // must see 5, so 200 lookups sum to 1000 whatever the reload timing.
    threads.emplace_back([&seen, i] {
      for (int k = 0; k < 200; ++k) {
        if (k == 100 && i == 0) sSettings::Reload();
        seen[i] += sSettings::GetInt("a", "v", 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int s : seen) EXPECT_EQ(s, 1000);
}

namespace {

// Reads a whole log file, or returns empty text if it is missing.
std::string ReadLog(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Resuming one byte after each hit also counts overlapping matches.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// A settings file that is not a plain small file: a FIFO no one writes, an
// endless device, a file over the size limit. Lookups come back at once with
// their defaults, and the log says so once per load.
TEST(Settings, OddFilesGiveDefaultsAtOnce) {
  const std::string log = "/tmp/settings-test.log";
  // Logging goes to a file so the warning can be counted. The log is removed before each case, so
  // each count covers one load.
  ASSERT_EQ(RESULT_OK, VORN::log::Init(log.c_str(), false));
  const char* kFile = "/var/vorn/.data/vorn-wd.ini";
  const struct {
    const char* what;
    std::string make;
  } cases[] = {
      {"FIFO", std::string("mkfifo ") + kFile},
      {"endless zeros", std::string("ln -s /dev/zero ") + kFile},
      {"endless random bytes", std::string("ln -s /dev/urandom ") + kFile},
      {"over 64 KiB", std::string("head -c 65537 /dev/zero | tr '\\0' 'a' > ") + kFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink("/tmp/settings-test.log");
    // rm -f runs first because mkfifo and ln -s fail on an existing name. 65537 bytes is one past
    // 64 KiB.
    ASSERT_EQ(
        0,
        system(
            ("mkdir -p /var/vorn/.data && rm -f " + std::string(kFile) + " && " + c.make).c_str()));
    sSettings::Reload();
    std::atomic<bool> done{false};
    std::string value;
    std::thread t([&] {
      value = sSettings::GetString("wpp", "token", "built-in").str();
      value += sSettings::GetString("wpp", "other", "-again").str();
      done = true;
    });
    // Waits up to 5 seconds in 10 ms steps; a lookup that blocks on the file leaves done false.
    for (int i = 0; i < 500 && !done; ++i) usleep(10000);
    EXPECT_TRUE(done) << "the lookup waited on the file";
    if (!done) {
      const int w = open(kFile, O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets a FIFO reader go
      if (w >= 0) close(w);
      t.detach();  // an endless device: the test has failed already
      continue;
    }
    t.join();
    EXPECT_EQ("built-in-again", value);
    // Two lookups after one load must produce exactly one warning, so the failed load is not
    // retried or logged again on each lookup.
    EXPECT_EQ(1u, CountOf(ReadLog(log),
                          "Arquivo de configuracao nao lido, usados os padroes "
                          "internos: /var/vorn/.data/vorn-wd.ini: "));
  }
  ::unlink(kFile);
  sSettings::Reload();
}

// A value longer than any use allows (a token bound for a header) is refused
// with its default; the warning names the key once and never shows the value.
TEST(Settings, OverlongValuesAreRefusedNamingTheKeyOnly) {
  const std::string log = "/tmp/settings-long.log";
  ::unlink(log.c_str());
  ASSERT_EQ(RESULT_OK, VORN::log::Init(log.c_str(), false));
  // One byte over kMaxValueBytes must be refused, and exactly kMaxValueBytes accepted; the
  // expected warning below shows 1025 against a maximum of 1024.
  const std::string secret(sSettings::kMaxValueBytes + 1, 's');
  const std::string fits(sSettings::kMaxValueBytes, 'f');
  WriteSettings(("[wpp]\ntoken=" + secret + "\nchatwoot_url=" + fits + "\nshort=abc\n").c_str());
  // Three rounds of lookups still give a single warning for token, so the warning is made once per
  // load, not once per lookup.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("built-in", sSettings::GetString("wpp", "token", "built-in").str());
    EXPECT_EQ(fits, sSettings::GetString("wpp", "chatwoot_url", "d").str());
  }
  // A per-call maximum of 2 also refuses "abc" (3 bytes), and that refusal is logged once, named
  // by its key.
  EXPECT_EQ("d", sSettings::GetString("wpp", "short", "d", 2).str()) << "a caller's own limit";
  // GetInt on the refused token also gives its default, 7.
  EXPECT_EQ(7, sSettings::GetInt("wpp", "token", 7));
  const std::string text = ReadLog(log);
  EXPECT_EQ(1u, CountOf(text,
                        "Configuracao longa demais para o seu uso, usado o padrao: "
                        "/var/vorn/.data/vorn-wd.ini [wpp] token (1025 bytes, no maximo 1024)"));
  EXPECT_EQ(1u, CountOf(text, "[wpp] short"));
  EXPECT_EQ(std::string::npos, text.find("sssssssss")) << "the value is never logged";
  ::unlink("/var/vorn/.data/vorn-wd.ini");
  sSettings::Reload();
}

// A number setting that holds no number gives its default; the warning names
// the key, never the value.
TEST(Settings, NonNumbersGiveTheDefaultNamingTheKey) {
  const std::string log = "/tmp/settings-number.log";
  ::unlink(log.c_str());
  ASSERT_EQ(RESULT_OK, VORN::log::Init(log.c_str(), false));
  WriteSettings("[net]\nport=secret\n");
  EXPECT_EQ(7, sSettings::GetInt("net", "port", 7));
  const std::string text = ReadLog(log);
  EXPECT_EQ(1u, CountOf(text,
                        "Configuracao nao numerica, usado o padrao: "
                        "/var/vorn/.data/vorn-wd.ini [net] port"));
  EXPECT_EQ(std::string::npos, text.find("secret")) << "the value is never logged";
  ::unlink("/var/vorn/.data/vorn-wd.ini");
  sSettings::Reload();
}
