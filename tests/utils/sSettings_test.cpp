// vorn-test-labels: tsan
#include "utils/sSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "utils/sPath.h"
#include "utils/u_result.h"

using VORN::sSettings;
using VORN::u_string;

namespace {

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
  sSettings::Reload();
  EXPECT_EQ(sSettings::GetString("cipher", "key", "built-in").str(), "built-in");
  EXPECT_EQ(sSettings::GetString("cipher", "key", nullptr).str(), "");
  EXPECT_EQ(sSettings::GetInt("cipher", "check_start", 0x5A3C), 0x5A3C);
}

TEST(Settings, OverridesAndBadValues) {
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
  EXPECT_EQ(sSettings::GetString("NET", "HOST", "d").str(), " example ");  // unchanged value
  EXPECT_EQ(sSettings::GetString("net", "blank", "d").str(), "d");
}

TEST(Settings, KeptUntilReload) {
  WriteSettings("[a]\nv=1\n");
  EXPECT_EQ(sSettings::GetInt("a", "v", 0), 1);
  ASSERT_EQ(VORN::sPath::WriteAllTextAtomic("/var/vorn/.data/vorn-wd.ini", u_string("[a]\nv=2\n")),
            RESULT_OK);
  EXPECT_EQ(sSettings::GetInt("a", "v", 0), 1);
  sSettings::Reload();
  EXPECT_EQ(sSettings::GetInt("a", "v", 0), 2);
}

TEST(Settings, ConcurrentLookupsDuringReloadAgree) {
  WriteSettings("[a]\nv=5\n");
  std::vector<std::thread> threads;
  std::vector<int> seen(8, 0);
  for (size_t i = 0; i < seen.size(); ++i) {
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
