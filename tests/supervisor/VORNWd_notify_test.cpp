// vorn-test-labels: tsan
// The service-manager link against a fake notification socket (a unix
// datagram socket in a scratch folder, named by NOTIFY_SOCKET): readiness and
// status lines as sent, a status sent only when it changes, keep-alives
// every half period while the followed threads are healthy and none while
// one is stuck (the status then names it), nothing at all outside a unit,
// and the stall bound taken from the settings file.
#include "supervisor/VORNWd_notify.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/supervisor/supervisor_fixture.h"
#include "tests/utils/sSystem_test_util.h"
#include "utils/sSettings.h"
#include "utils/sWatch.h"
#include "utils/u_result.h"

namespace VORN {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The manager's end: a datagram socket bound in a scratch folder.
class FakeManager {
 public:
  FakeManager() {
    path_ = dir_ / "notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    detail::ForgetStatus();
  }
  ~FakeManager() {
    if (!keep_environment_) {
      unsetenv("NOTIFY_SOCKET");
      unsetenv("WATCHDOG_USEC");
      unsetenv("WATCHDOG_PID");
    }
    close(fd_);
  }
  // Leaves the environment as it is: a thread that never ends reads it.
  void KeepEnvironment() { keep_environment_ = true; }

  // Every message received within window.
  std::vector<std::string> Receive(std::chrono::milliseconds window) {
    std::vector<std::string> got;
    for (const auto& [at, text] : ReceiveTimed(window)) got.push_back(text);
    return got;
  }
  // The same, each with the time it arrived.
  std::vector<std::pair<Clock::time_point, std::string>> ReceiveTimed(
      std::chrono::milliseconds window) {
    std::vector<std::pair<Clock::time_point, std::string>> got;
    const auto end = Clock::now() + window;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(Clock::now(), std::string(buf, static_cast<size_t>(n)));
    }
  }

 private:
  vorn_test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool keep_environment_ = false;
};

size_t CountOf(const std::vector<std::string>& messages, const std::string& text) {
  size_t n = 0;
  for (const auto& m : messages) n += m == text;
  return n;
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::string name =
        testing_support::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  if (d) closedir(d);
  return names;
}

bool HasThread(const std::string& name) {
  for (const auto& n : ThreadNames())
    if (n == name) return true;
  return false;
}

TEST(Notify, ReadyAndStatusLinesAsSentAndAStatusOnlyWhenItChanges) {
  FakeManager manager;
  NotifyReady("28 of 28 programs running");
  EXPECT_EQ(std::vector<std::string>{"READY=1\nSTATUS=28 of 28 programs running"},
            manager.Receive(200ms));
  NotifyStatus("28 of 28 programs running");
  EXPECT_TRUE(manager.Receive(200ms).empty());
  NotifyStatus("27 of 28 programs running; down: vorn-olvex.exe");
  NotifyStatus("27 of 28 programs running; down: vorn-olvex.exe");
  NotifyStatus("two\nlines");
  EXPECT_EQ((std::vector<std::string>{"STATUS=27 of 28 programs running; down: vorn-olvex.exe",
                                      "STATUS=two lines"}),
            manager.Receive(200ms));
}

TEST(Notify, OutsideAUnitNothingIsSentAndNoThreadStarts) {
  std::string why;
  {
    FakeManager manager;  // listens, but the daemon is not told where
    unsetenv("NOTIFY_SOCKET");
    setenv("WATCHDOG_USEC", "400000", 1);
    EXPECT_FALSE(UnderServiceManager());
    NotifyReady("1 of 1 programs running");
    NotifyStatus("anything");
    EXPECT_EQ(RESULT_CANCEL, StartWatchdog(
                                 1000, [] { return std::string("x"); }, &why));
    EXPECT_TRUE(manager.Receive(200ms).empty());
  }
  {
    FakeManager manager;  // a unit without a watchdog period
    EXPECT_EQ(0, detail::WatchdogPeriod().count());
    EXPECT_EQ(RESULT_CANCEL, StartWatchdog(
                                 1000, [] { return std::string("x"); }, &why));
    setenv("WATCHDOG_USEC", "400000", 1);
    setenv("WATCHDOG_PID", "1", 1);  // the period is meant for another process
    EXPECT_EQ(0, detail::WatchdogPeriod().count());
    EXPECT_EQ(RESULT_CANCEL, StartWatchdog(
                                 1000, [] { return std::string("x"); }, &why));
  }
  EXPECT_FALSE(HasThread("watchdog"));
}

// A supervising thread that waits for its program until told to work, and
// works (busy, no pause) until told to wait again.
class FollowedThread {
 public:
  explicit FollowedThread(const char* name) {
    thread_ = std::thread([this, name] {
      sWatch::Watch(name);
      sWatch::Waiting();
      while (!end_) {
        if (busy_) {
          sWatch::Busy();
          while (busy_ && !end_) std::this_thread::sleep_for(5ms);
          sWatch::Waiting();
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~FollowedThread() {
    end_ = true;
    thread_.join();
  }
  void SetBusy(bool busy) { busy_ = busy; }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<bool> end_{false};
  std::thread thread_;
};

TEST(Watchdog, KeepAlivesEveryHalfPeriodStopWhileAThreadIsStuck) {
  FakeManager manager;
  setenv("WATCHDOG_USEC", "400000", 1);
  ASSERT_EQ(400000, detail::WatchdogPeriod().count());
  FollowedThread nginx("nginx");
  constexpr int kBoundMs = 300;
  detail::Watchdog watchdog(detail::WatchdogPeriod(), kBoundMs,
                            [] { return std::string("3 of 3 programs running"); });
  std::string why;
  ASSERT_TRUE(watchdog.Start(&why)) << why;

  // Healthy: a keep-alive about every 200 ms, the status once.
  auto got = manager.Receive(1100ms);
  EXPECT_GE(CountOf(got, "WATCHDOG=1"), 3u);
  EXPECT_LE(CountOf(got, "WATCHDOG=1"), 8u);
  EXPECT_EQ(1u, CountOf(got, "STATUS=3 of 3 programs running"));
  EXPECT_TRUE(HasThread("watchdog"));

  // Busy past the bound: the keep-alives stop and the status names it.
  // (The last keep-alive may come up to a half period after the bound.)
  const auto busy_at = Clock::now();
  nginx.SetBusy(true);
  const auto timed = manager.ReceiveTimed(std::chrono::milliseconds(kBoundMs + 1200));
  const auto quiet_from = busy_at + std::chrono::milliseconds(kBoundMs + 200 + 50);
  size_t stuck_lines = 0;
  for (const auto& [at, text] : timed) {
    if (at > quiet_from) {
      EXPECT_NE("WATCHDOG=1", text);
    }
    stuck_lines += text == "STATUS=stuck: nginx";
  }
  EXPECT_EQ(1u, stuck_lines);
  EXPECT_EQ((std::vector<std::string>{"nginx"}), sWatch::Stuck(kBoundMs));

  // Waiting for its program again: keep-alives and the status line return.
  nginx.SetBusy(false);
  got = manager.Receive(700ms);
  EXPECT_GE(CountOf(got, "WATCHDOG=1"), 2u);
  EXPECT_EQ(1u, CountOf(got, "STATUS=3 of 3 programs running"));
}

TEST(Watchdog, StallBoundFromTheSettingsFile) {
  vorn_test::TempDir dir;
  vorn_test::LogCapture log(dir);
  struct tpCASE {
    const char* file;  // null: no settings file
    int bound_ms;
    bool warned;
    const char* said;  // the warning's text; null: none of the watchdog's own
  };
  const tpCASE cases[] = {
      {nullptr, 120000, false, nullptr},
      {"[watchdog]\nstall_seconds=30\n", 30000, false, nullptr},
      {"[watchdog]\nstall_seconds=1\n", 1000, false, nullptr},
      {"[watchdog]\nstall_seconds=3600\n", 3600000, false, nullptr},
      {"[watchdog]\nstall_seconds=0\n", 120000, true,
       "[watchdog] stall_seconds = 0 fora de 1..3600, usado 120"},
      {"[watchdog]\nstall_seconds=-5\n", 120000, true,
       "[watchdog] stall_seconds = -5 fora de 1..3600, usado 120"},
      {"[watchdog]\nstall_seconds=3601\n", 120000, true,
       "[watchdog] stall_seconds = 3601 fora de 1..3600, usado 120"},
      {"[watchdog]\nstall_seconds=soon\n", 120000, true, nullptr},  // said by the settings reader
  };
  ASSERT_EQ(0, system("mkdir -p /var/vorn/.data"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    unlink(sSettings::FilePath().c_str());
    if (c.file) testing_support::WriteFile(sSettings::FilePath().str(), c.file);
    sSettings::Reload();
    const size_t before = log.CountOf("stall_seconds");
    EXPECT_EQ(c.bound_ms, WatchdogStallBoundMs());
    EXPECT_EQ(c.warned ? before + 1 : before, log.CountOf("stall_seconds"));
    if (c.said != nullptr) {
      EXPECT_EQ(1u, log.CountOf(c.said));
    }
  }
  unlink(sSettings::FilePath().c_str());
  sSettings::Reload();
}

// The system refuses the thread (the process limit of an ordinary user, as a
// unit's task limit would): the refusal is said with its reason and nothing
// is left half started, so a later call starts it once the limit is raised.
TEST(WatchdogDeathTest, RefusedThreadStartsOnALaterCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no watchdog yet
  EXPECT_EXIT(
      {
        alarm(30);
        if (setgid(54321) != 0 || setuid(54321) != 0) _exit(12);
        FakeManager manager;
        manager.KeepEnvironment();
        setenv("WATCHDOG_USEC", "400000", 1);
        if (!vorn_test::SetProcessLimit(1)) _exit(13);  // this thread and no other
        std::string why;
        const auto status = [] { return std::string("up"); };
        if (StartWatchdog(1000, status, &why) != RESULT_BUSY || why.empty()) _exit(14);
        if (HasThread("watchdog")) _exit(15);
        if (!vorn_test::SetProcessLimit(RLIM_INFINITY)) _exit(13);
        if (StartWatchdog(1000, status, &why) != RESULT_OK) _exit(16);
        for (int i = 0; i < 500 && !HasThread("watchdog"); ++i) usleep(10000);
        _exit(HasThread("watchdog") ? 0 : 17);
      },
      ::testing::ExitedWithCode(0), "");
}

// Last: the daemon's watchdog thread runs until the process ends.
TEST(Watchdog, TheDaemonsWatchdogStartsOnceUnderAUnitWithAPeriod) {
  FakeManager manager;
  manager.KeepEnvironment();
  setenv("WATCHDOG_USEC", "400000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  std::string why;
  ASSERT_EQ(RESULT_OK, StartWatchdog(
                           1000, [] { return std::string("up"); }, &why));
  EXPECT_EQ(RESULT_ALREADY_OPEN, StartWatchdog(
                                     1000, [] { return std::string("again"); }, &why));
  const auto got = manager.Receive(500ms);
  EXPECT_GE(CountOf(got, "WATCHDOG=1"), 2u);
  EXPECT_EQ(1u, CountOf(got, "STATUS=up"));
  EXPECT_TRUE(HasThread("watchdog"));
}

}  // namespace
}  // namespace VORN
