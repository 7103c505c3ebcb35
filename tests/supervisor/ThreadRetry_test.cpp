// vorn-test-labels: tsan
// The thread-retry service: detached starts, refused threads queued and
// started in the background, and the idle loop that retries them when not even
// the retrier could be made.
#include "supervisor/ThreadRetry.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "tests/supervisor/supervisor_fixture.h"

namespace VORN {
namespace {

using testing_support::Count;
using testing_support::ReadFile;
using testing_support::Shell;

// In a child: logs to log_file and leaves this process alone under a process
// limit as an ordinary user, so no new thread can be made. Returns the hard
// limit to raise it back to; exits the child when it cannot.
rlim_t RefuseThreads(const std::string& log_file) {
  (void)log::Init(log_file.c_str(), false);
  if (setgid(54321) != 0 || setuid(54321) != 0) _exit(12);
  struct rlimit limit;
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) _exit(13);
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = 1;  // this process, no thread
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(13);
  return hard;
}

void AllowThreads(rlim_t hard) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) _exit(13);
  limit.rlim_cur = hard;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(13);
}

TEST(StartThread, RunsTheBodyDetached) {
  std::atomic<int> runs{0};
  for (int i = 0; i < 20; ++i) StartThread("counter", [&runs] { ++runs; });
  for (int i = 0; i < 500 && runs < 20; ++i) usleep(2000);
  EXPECT_EQ(20, runs.load());
}

// The system refuses new threads (a process limit): each start returns at
// once with its thread pending, the services after it still get theirs as
// soon as any can be made, and the refused ones start in the background.
TEST(StartThreadDeathTest, RefusedThreadsAreRetriedInTheBackground) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Shell("rm -rf /tmp/threads && mkdir -m 0777 /tmp/threads");
  EXPECT_EXIT(
      {
        alarm(30);  // a start that never returns fails the test, not the run
        const rlim_t hard = RefuseThreads("/tmp/threads/vorn-wd.log");
        static std::atomic<int> started{0};
        StartThread("first", [] { started |= 1; });
        StartThread("second", [] { started |= 2; });
        if (started.load() != 0 || PendingThreads() != 2) _exit(14);
        AllowThreads(hard);
        StartThread("third", [] { started |= 4; });  // made at once, and the retrier with it
        // A started body may run before the retrier has recorded its start:
        // the whole outcome is polled for, not the bodies alone.
        const auto done = [] {
          const std::string log = ReadFile("/tmp/threads/vorn-wd.log");
          return started.load() == 7 && PendingThreads() == 0 &&
                 Count(log, "Thread nao iniciada: first: ") == 1 &&
                 Count(log, "Thread nao iniciada: second: ") == 1 &&
                 Count(log, "Thread iniciada: first") == 1 &&
                 Count(log, "Thread iniciada: second") == 1;
        };
        bool ok = done();
        for (int i = 0; i < 1000 && !ok; ++i) {
          usleep(10000);
          ok = done();
        }
        _exit(ok ? 0 : 15);
      },
      ::testing::ExitedWithCode(0), "");
}

// Not even the retrier could be made: once the limit is raised, the idle loop
// of the run sequence starts the refused thread itself after a second's pause,
// and pauses idle_ms at a time once nothing waits.
TEST(StartThreadDeathTest, IdleLoopRetriesWhenTheRetrierWasRefused) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Shell("rm -rf /tmp/threads && mkdir -m 0777 /tmp/threads");
  EXPECT_EXIT(
      {
        alarm(30);
        static std::atomic<bool> started{false};
        static std::vector<int> pauses;  // the idle loop's, the only thread pausing
        const rlim_t hard = RefuseThreads("/tmp/threads/vorn-wd.log");
        StartThread("late", [] { started = true; });
        if (started.load() || PendingThreads() != 1) _exit(14);
        AllowThreads(hard);
        sSystem::SetPauseFunction([](int ms) {
          pauses.push_back(ms);
          if (pauses.size() < 2) return;
          for (int i = 0; i < 1000 && !started.load(); ++i) usleep(10000);
          const bool ok = started.load() && PendingThreads() == 0 &&
                          pauses == std::vector<int>{1000, 60000} &&
                          Count(ReadFile("/tmp/threads/vorn-wd.log"), "Thread iniciada: late") == 1;
          _exit(ok ? 0 : 15);
        });
        IdleRetryingThreads(60000);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VORN
