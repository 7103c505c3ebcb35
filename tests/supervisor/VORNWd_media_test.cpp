// vorn-test-labels: tsan
// Media and video: the memory-scaled media set, the wine companion's and the
// cloud media server's passes (a running copy is never started twice), and
// the companion's process-wide environment, set while other threads start
// programs.
#include "supervisor/VORNWd_media.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "supervisor/VORNWd_catalog.h"
#include "tests/supervisor/supervisor_fixture.h"

// The environment array is read directly so the tests can count entries and compare the array's
// address across calls.
extern char** environ;

namespace VORN {
namespace {

using testing_support::Count;
using testing_support::ReadFile;
using testing_support::SupervisorTest;
using testing_support::TakePauses;
using testing_support::WriteFile;
using testing_support::WriteRecorder;

constexpr std::uint64_t kGiB = 1073741824ULL;

// Each memory boundary is tried both exactly and one byte above it: 8 GiB gives two instances and
// 8 GiB + 1 gives three, so an instance is added only when memory is strictly greater than the
// boundary.
TEST(TembraInstances, FollowMemoryStrictly) {
  const std::string p1 = "-port 59002";
  const std::string p2 = "-port 59003 -only-detect";
  const std::string p3 = "-port 59004 -only-detect";
  const std::string p4 = "-port 59005 -only-detect";
  struct Case {
    std::uint64_t memory;
    std::vector<std::string> args;
  } cases[] = {
      {1 * kGiB, {p1}},
      {4 * kGiB, {p1}},
      {6 * kGiB, {p1, p2}},
      {8 * kGiB, {p1, p2}},
      {8 * kGiB + 1, {p1, p2, p3}},
      {16 * kGiB, {p1, p2, p3}},
      {16 * kGiB + 1, {p1, p2, p3, p4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    // The tembra row must have an instance table, because it is dereferenced here without a check.
    EXPECT_EQ(c.args, InstanceArgs(*Service(tpSVC::tembra).instances, c.memory));
  }
}

constexpr const char kWine[] = "/vorn/app/linux/bin/wine";
constexpr const char kCompanion[] = "/vorn/app/win/drive_c/vorn/app/brisal/bin/tembra2.exe";
// The recorder written at kWine appends its calls to this file, and the tests count "wine " lines
// in it to see how often wine ran.
constexpr const char kWineRecord[] = "/tmp/wine.calls";

// A process with the program name image (a copy of sleep), until destroyed.
class RunningCopy {
 public:
  // Copies sleep under the given image name so that a lookup by program name finds it, then polls
  // for up to 500 × 10 ms = 5 s until FindProcess sees it; if it never appears, the case goes on
  // anyway.
  explicit RunningCopy(const std::string& image) {
    const std::string path = "/tmp/copies/" + image;
    testing_support::Shell("mkdir -p /tmp/copies && cp /bin/sleep " + path);
    pid_ = fork();
    if (pid_ == 0) {
      execl(path.c_str(), path.c_str(), "1000", nullptr);
      // If the exec fails, the child exits at once instead of going on to run the test code.
      _exit(127);
    }
    for (int i = 0; i < 500 && sSystem::FindProcess(image.c_str(), nullptr) == 0; ++i)
      usleep(10000);
  }
  // Kills the copy and reaps it, so that no copy or zombie is left for a later case to find.
  ~RunningCopy() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

 private:
  pid_t pid_ = -1;
};

class Tembra2Test : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    // Each test starts with an empty /vorn and no call record, but the companion's folder exists
    // so that cases only need to write the file.
    testing_support::Shell("rm -rf /vorn /tmp/wine.calls; mkdir -p \"$(dirname " +
                           std::string(kCompanion) + ")\"");
  }
};

TEST_F(Tembra2Test, WaitsForWineANonEmptyCompanionAndNoRunningCopy) {
  struct Case {
    bool wine;
    const char* companion;  // null: no file
    bool running;           // a "tembra2.exe" runs already
    std::vector<int> pauses;
    int runs;
  } cases[] = {
      {false, "MZ", false, {30000}, 0}, {true, nullptr, false, {30000}, 0},
      {true, "", false, {30000}, 0},    {true, "MZ", false, {100}, 1},
      {true, "MZ", true, {5000}, 0},
  };
  // A 30000 ms pause follows a missing wine, a missing companion or an empty companion; 100 ms
  // follows a run; 5000 ms follows finding a running copy.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.wine << " " << (c.companion ? c.companion : "none") << " " << c.running);
    // Files from the previous case are removed so that they cannot satisfy this one.
    testing_support::Shell("rm -f /vorn/app/linux/bin/wine /tmp/wine.calls " +
                           std::string(kCompanion));
    if (c.wine) WriteRecorder(kWine, kWineRecord);
    if (c.companion != nullptr) WriteFile(kCompanion, c.companion);
    std::unique_ptr<RunningCopy> copy;
    if (c.running) copy = std::make_unique<RunningCopy>("tembra2.exe");
    // The log builds up across cases, so the count from before the pass is subtracted to isolate
    // this pass's message.
    const int found_before = Count(Log(), "JA ESTA RODANDO: tembra2.exe\n");
    Tembra2Pass("VORN::VORNWd::tembra2");
    EXPECT_EQ(c.pauses, TakePauses());
    EXPECT_EQ(c.runs, Count(ReadFile(kWineRecord), "wine "));
    EXPECT_EQ(c.running ? 1 : 0, Count(Log(), "JA ESTA RODANDO: tembra2.exe\n") - found_before);
    if (c.running) {
      EXPECT_STREQ("/vorn/app/win", getenv("WINEPREFIX")) << "set also when found";
    }
  }
}

TEST_F(Tembra2Test, RunsTheCompanionUnderWine) {
  WriteRecorder(kWine, kWineRecord);
  WriteFile(kCompanion, "MZ");
  Tembra2Pass("VORN::VORNWd::tembra2");
  // The companion reaches wine as a c:/ path, which is its location under drive_c of the wine
  // prefix.
  EXPECT_NE(std::string::npos, ReadFile(kWineRecord).find(" c:/vorn/app/brisal/bin/tembra2.exe"));
}

constexpr const char kCloudMedia[] = "/opt/Dravona/app/vorn-cs/bin/vorn-tembra-cs.exe";
constexpr const char kCloudMediaRecord[] = "/tmp/tembra-cs.calls";

class CloudMediaTest : public SupervisorTest {};

// The cloud media server's loop with the front proxy off runs its command
// only while no copy runs.
TEST_F(CloudMediaTest, PassStartsOnlyWithoutARunningCopy) {
  WriteRecorder(kCloudMedia, kCloudMediaRecord);
  struct Case {
    bool running;
    std::vector<int> pauses;
    int runs;
  } cases[] = {
      {false, {500}, 1},
      {true, {5000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running);
    // Only the record is cleared per case; the recorder installed above serves both cases.
    unlink(kCloudMediaRecord);
    std::unique_ptr<RunningCopy> copy;
    if (c.running) copy = std::make_unique<RunningCopy>("vorn-tembra-cs.exe");
    TembraCsPass("VORN::tkTEMBRAs_CS");
    EXPECT_EQ(c.pauses, TakePauses());
    EXPECT_EQ(c.runs, Count(ReadFile(kCloudMediaRecord), "vorn-tembra-cs.exe "));
    EXPECT_EQ(c.running ? 1 : 0, Count(Log(), "JA ESTA RODANDO: vorn-tembra-cs.exe\n"));
  }
}

// The variables reach programs started afterwards; other variables stay; a
// second call changes nothing.
TEST(WineEnvironment, SetOnceForTheWholeProcess) {
  // WINEDEBUG starts at a value that must be overwritten, VORN_KEEP_ME must survive, and
  // WINEPREFIX must be added from nothing.
  setenv("WINEDEBUG", "+all", 1);
  setenv("VORN_KEEP_ME", "kept", 1);
  unsetenv("WINEPREFIX");
  SetWineEnvironment();
  EXPECT_STREQ("-all", getenv("WINEDEBUG"));
  EXPECT_STREQ("/vorn/app/win", getenv("WINEPREFIX"));
  EXPECT_STREQ("kept", getenv("VORN_KEEP_ME"));
  // Exactly one WINEDEBUG entry shows that the value was replaced, not appended as a duplicate.
  int wine_debug_entries = 0;
  for (char** ep = environ; *ep != nullptr; ++ep)
    wine_debug_entries += strncmp(*ep, "WINEDEBUG=", 10) == 0;
  EXPECT_EQ(1, wine_debug_entries);
  // The second call finds the values already in place and must leave the environ array itself
  // untouched.
  char** array = environ;
  SetWineEnvironment();
  EXPECT_EQ(array, environ) << "unchanged values: the array is kept";
  EXPECT_EQ("-all /vorn/app/win kept\n",
            sConsole::ExecuteCommand("echo $WINEDEBUG $WINEPREFIX $VORN_KEEP_ME").str());
}

// Programs started and variables looked up by other threads while the
// environment is replaced: each sees a whole environment.
TEST(WineEnvironment, ReplacedWhileOtherThreadsStartPrograms) {
  setenv("VORN_KEEP_ME", "kept", 1);
  // Present before the threads start: the C library then replaces the value
  // in place below, without moving the array itself.
  setenv("WINEPREFIX", "other", 1);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> bad_lookup{0};
  std::atomic<int> spawns{0};
  std::mutex seen_mutex;
  std::string seen;
  std::vector<std::thread> starters;
  for (int t = 0; t < 3; ++t) {
    // Each thread keeps spawning a shell and calling getenv; any output other than "kept" is
    // counted, and the last bad output is kept under the mutex for the failure message.
    starters.emplace_back([&] {
      while (!stop) {
        const std::string out = sConsole::ExecuteCommand("echo \"$VORN_KEEP_ME\"").str();
        if (out != "kept\n") {
          ++bad;
          std::lock_guard<std::mutex> lock(seen_mutex);
          seen = out;
        }
        ++spawns;
        const char* kept = getenv("VORN_KEEP_ME");
        if (kept == nullptr || strcmp(kept, "kept") != 0) ++bad_lookup;
      }
    });
  }
  // Runs at least 50 rounds and until the threads have spawned 60 shells, with a cap of 2000
  // rounds so a slow machine still ends.
  for (int i = 0; i < 2000 && (i < 50 || spawns < 60); ++i) {
    // This makes the next SetWineEnvironment see a changed value, so every round replaces the
    // environment again.
    setenv("WINEPREFIX", "other", 1);  // so that the next call replaces the array again
    SetWineEnvironment();
    usleep(500);
  }
  // The threads are stopped and joined before the counters are read, so no spawn is still in
  // flight.
  stop = true;
  for (std::thread& t : starters) t.join();
  EXPECT_EQ(0, bad.load()) << "a child saw: [" << seen << "]";
  EXPECT_EQ(0, bad_lookup.load());
  EXPECT_STREQ("/vorn/app/win", getenv("WINEPREFIX"));
}

}  // namespace
}  // namespace VORN
