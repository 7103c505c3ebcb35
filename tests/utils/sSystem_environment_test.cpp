// The environment replacement: values reach getenv and programs started
// afterwards, unchanged values keep the array, malformed pairs change
// nothing, and threads that start programs or look variables up while it is
// replaced each see a whole environment.
// vorn-test-labels: tsan
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/sSystem.h"

extern char** environ;

using VORN::sConsole;
using VORN::sSystem;

namespace {

int EntriesOf(const char* name) {
  const size_t n = strlen(name);
  int entries = 0;
  for (char** ep = environ; *ep != nullptr; ++ep) {
    entries += strncmp(*ep, name, n) == 0 && (*ep)[n] == '=';
  }
  return entries;
}

TEST(SetEnvironment, SetsValuesKeepsTheRestAndReachesChildren) {
  setenv("WINEDEBUG", "+all", 1);
  setenv("VORN_KEEP_ME", "kept", 1);
  unsetenv("WINEPREFIX");
  const char* const pairs[][2] = {{"WINEDEBUG", "-all"}, {"WINEPREFIX", "/vorn/app/win"}};
  sSystem::SetEnvironment(pairs, 2);
  EXPECT_STREQ("-all", getenv("WINEDEBUG"));
  EXPECT_STREQ("/vorn/app/win", getenv("WINEPREFIX"));
  EXPECT_STREQ("kept", getenv("VORN_KEEP_ME"));
  EXPECT_EQ(1, EntriesOf("WINEDEBUG"));
  EXPECT_EQ(1, EntriesOf("WINEPREFIX"));

  char** array = environ;
  sSystem::SetEnvironment(pairs, 2);
  EXPECT_EQ(array, environ) << "unchanged values: the array is kept";
  EXPECT_EQ("-all\n", sConsole::ExecuteCommand("echo $WINEDEBUG").str());
  EXPECT_EQ("-all /vorn/app/win kept\n",
            sConsole::ExecuteCommand("echo $WINEDEBUG $WINEPREFIX $VORN_KEEP_ME").str());
}

// A pair that names no variable, or gives no value, is passed over; the
// others still count, and of two pairs with one name the later wins.
TEST(SetEnvironment, MalformedPairsAreSkipped) {
  setenv("VORN_ENV_A", "before", 1);
  struct Case {
    const char* what;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"null name", nullptr, "x"},
      {"empty name", "", "x"},
      {"name holding '='", "VORN_ENV_A=B", "x"},
      {"null value", "VORN_ENV_A", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char** array = environ;
    const char* const pairs[][2] = {{c.name, c.value}};
    sSystem::SetEnvironment(pairs, 1);
    EXPECT_EQ(array, environ);
    EXPECT_STREQ("before", getenv("VORN_ENV_A"));
    EXPECT_EQ(nullptr, getenv("VORN_ENV_A=B"));
  }
  const char* const mixed[][2] = {{"", "x"}, {"VORN_ENV_A", "first"}, {"VORN_ENV_A", "second"}};
  sSystem::SetEnvironment(mixed, 3);
  EXPECT_STREQ("second", getenv("VORN_ENV_A"));
  EXPECT_EQ(1, EntriesOf("VORN_ENV_A"));
  char** array = environ;
  sSystem::SetEnvironment(mixed, 3);
  EXPECT_EQ(array, environ) << "the later pair is what counts as set";
  sSystem::SetEnvironment(nullptr, 2);
  EXPECT_EQ(array, environ);
}

// Each call below changes a value, so the array is replaced every time while
// other threads start programs from it and look variables up in it.
TEST(SetEnvironment, ReplacedWhileOtherThreadsStartProgramsAndLookUp) {
  setenv("VORN_KEEP_ME", "kept", 1);
  const char* const first[][2] = {{"VORN_ENV_TURN", "odd"}};
  sSystem::SetEnvironment(first, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> bad_child{0};
  std::atomic<int> bad_lookup{0};
  std::atomic<int> spawns{0};
  std::mutex seen_mutex;
  std::string seen;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!stop) {
        if (t == 2) {  // lookups only
          const char* kept = getenv("VORN_KEEP_ME");
          if (kept == nullptr || strcmp(kept, "kept") != 0) ++bad_lookup;
          continue;
        }
        const std::string out =
            sConsole::ExecuteCommand("echo \"$VORN_KEEP_ME $VORN_ENV_TURN\"").str();
        if (out != "kept odd\n" && out != "kept even\n") {
          ++bad_child;
          std::lock_guard<std::mutex> lock(seen_mutex);
          seen = out;
        }
        ++spawns;
      }
    });
  }
  for (int i = 0; i < 4000 && (i < 50 || spawns < 60); ++i) {
    const char* const pairs[][2] = {{"VORN_ENV_TURN", i % 2 ? "odd" : "even"}};
    sSystem::SetEnvironment(pairs, 1);
    usleep(500);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, bad_child.load()) << "a child saw: [" << seen << "]";
  EXPECT_EQ(0, bad_lookup.load());
  EXPECT_STREQ("kept", getenv("VORN_KEEP_ME"));
}

}  // namespace
