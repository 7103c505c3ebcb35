// vorn-test-labels: e2e
// The daemon under a service manager, end to end: a fake manager's datagram
// socket named by NOTIFY_SOCKET receives READY=1 once the run sequence has
// started every service, a status line and keep-alives every half period;
// a supervising thread made to hang (the test daemon's hang file) stops the
// keep-alives and is named in the status. The status file follows a crash
// loop. Without a manager no watchdog thread runs. A process limit that
// refuses threads at start leaves the daemon up, and it starts everything
// once the limit is raised.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <regex>
#include <utility>

#include "supervisor/VORNWd_records.h"
#include "tests/e2e/e2e_world.h"

namespace e2e {
namespace {

constexpr const char kSocket[] = "/run/fake-manager.sock";
constexpr const char kSettings[] = "/var/vorn/.data/vorn-wd.ini";
constexpr const char kHangNginx[] = "/var/lib/vorn-fake/hang-nginx";
constexpr int kWatchdogMs = 2000;  // keep-alives every second
constexpr int kStallSeconds = 2;

// The manager's end: every datagram, with the time it came.
class FakeManager {
 public:
  FakeManager() {
    unlink(kSocket);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, kSocket, sizeof addr.sun_path - 1);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  }
  ~FakeManager() { close(fd_); }

  // Receives for up to seconds, until stop(message) holds; every message
  // received is kept. Returns whether stop held.
  template <typename Stop>
  bool ReceiveUntil(Stop stop, double seconds) {
    const long long end = MonoMs() + static_cast<long long>(seconds * 1000);
    for (;;) {
      const long long left = end - MonoMs();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      messages_.emplace_back(MonoMs(), std::string(buf, static_cast<size_t>(n)));
      if (stop(messages_.back().second)) return true;
    }
  }
  // Messages received from since_ms on.
  std::vector<std::string> Since(long long since_ms) const {
    std::vector<std::string> out;
    for (const auto& [at, text] : messages_)
      if (at >= since_ms) out.push_back(text);
    return out;
  }

 private:
  int fd_ = -1;
  std::vector<std::pair<long long, std::string>> messages_;
};

size_t CountOf(const std::vector<std::string>& messages, const std::string& text) {
  size_t n = 0;
  for (const auto& m : messages) n += m == text;
  return n;
}

std::vector<std::string> UnitEnvironment() {
  return {std::string("NOTIFY_SOCKET=") + kSocket,
          "WATCHDOG_USEC=" + std::to_string(kWatchdogMs * 1000)};
}

TEST(ServiceManager, ReadyStatusKeepAlivesAndAHungThreadStopsThem) {
  LayWorld("");
  WriteFile(kSettings, "[watchdog]\nstall_seconds=" + std::to_string(kStallSeconds) + "\n");
  FakeManager manager;
  Daemon daemon({}, kDivisor, UnitEnvironment());

  std::string ready;
  ASSERT_TRUE(manager.ReceiveUntil(
      [&](const std::string& m) { return m.rfind("READY=1\n", 0) == 0 && !(ready = m).empty(); },
      120))
      << Log();
  printf("[ ready ] %s\n", ready.substr(ready.find('\n') + 1).c_str());
  EXPECT_TRUE(std::regex_search(ready, std::regex("\nSTATUS=[0-9]+ of [0-9]+ programs running")))
      << ready;
  // The watchdog starts right after.
  EXPECT_TRUE(WaitFor([&] { return daemon.HasThread("watchdog"); }, 10));

  const long long after_ready = MonoMs();
  manager.ReceiveUntil([](const std::string&) { return false; }, 4.5);
  const auto healthy = manager.Since(after_ready);
  EXPECT_GE(CountOf(healthy, "WATCHDOG=1"), 3u) << ::testing::PrintToString(healthy);

  // nginx's probe thread hangs in its next pause; once that pause and the
  // bound have passed it is stuck: no keep-alive, and the status names it.
  WriteFile(kHangNginx, "");
  ASSERT_TRUE(manager.ReceiveUntil(
      [](const std::string& m) {
        return m.rfind("STATUS=stuck: ", 0) == 0 && m.find("nginx") != std::string::npos;
      },
      60))
      << ::testing::PrintToString(manager.Since(after_ready));
  const long long stuck_at = MonoMs();
  manager.ReceiveUntil([](const std::string&) { return false; }, 4);
  EXPECT_EQ(0u, CountOf(manager.Since(stuck_at), "WATCHDOG=1"))
      << ::testing::PrintToString(manager.Since(stuck_at));
  EXPECT_TRUE(daemon.Running());  // the manager restarts it, not the daemon itself

  // Let go: the keep-alives come back.
  unlink(kHangNginx);
  EXPECT_TRUE(manager.ReceiveUntil([](const std::string& m) { return m == "WATCHDOG=1"; }, 60));
}

TEST(ServiceManager, StatusFileFollowsACrashLoopAndNoWatchdogWithoutAManager) {
  LayWorld("");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning({"olvex.exe", "quasel.exe"}); }, 60)) << Log();
  ControlImage("olvex.exe", "exit 3");
  VORN::tpSTATUS_FILE file;
  auto olvex = [&]() -> const VORN::tpRUN_RECORD* {
    std::string err;
    if (!VORN::ReadStatusFile(VORN::kStatusFile, &file, &err)) return nullptr;
    for (const auto& r : file.records)
      if (r.key == "olvex.exe") return &r;
    return nullptr;
  };
  ASSERT_TRUE(WaitFor([&] { return olvex() && olvex()->crash_loop; }, 60))
      << ReadFile(VORN::kStatusFile);
  EXPECT_TRUE(olvex()->ended);
  EXPECT_EQ("exit 3", VORN::EndCause(olvex()->wait_status));
  EXPECT_GT(olvex()->starts, VORN::kCrashLoopStarts);
  EXPECT_EQ(daemon.pid(), file.pid);
  struct stat st {};
  ASSERT_EQ(0, stat(VORN::kStatusFile, &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(VORN::kStatusDir, &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(std::string::npos, Log().find("status.json"));  // nothing of it in the log

  EXPECT_TRUE(daemon.HasThread("status"));
  EXPECT_FALSE(daemon.HasThread("watchdog"));
  ClearControl("olvex.exe");
}

// The unit's variables set and a process limit that leaves the daemon one or
// two threads (run as an ordinary user: root is exempt from the limit): the
// status writer and the watchdog are refused like every other thread, the
// daemon stays up, and once the limit is raised on the running daemon it
// starts them, every program, and the keep-alives.
TEST(ServiceManager, ThreadsRefusedAtStartComeOnceTheLimitIsRaised) {
  for (const rlim_t limit : {rlim_t{3}, rlim_t{4}}) {
    SCOPED_TRACE("process limit " + std::to_string(limit));
    LayWorld("");
    OpenWorldToUsers();
    FakeManager manager;
    ASSERT_EQ(0, chmod(kSocket, 0666));
    Daemon daemon({}, kDivisor, UnitEnvironment(), tpDAEMON_USER{kOrdinaryUser, limit});
    ASSERT_TRUE(WaitFor([] { return Count(Log(), "Thread nao iniciada: watchdog: ") == 1; }, 60))
        << Log() << daemon.Output();
    SleepMs(2000);  // twenty retries of the test build
    ASSERT_TRUE(daemon.Running()) << daemon.Output();
    EXPECT_FALSE(daemon.HasThread("watchdog"));

    ASSERT_TRUE(SetProcessLimitAs(kOrdinaryUser, daemon.pid(), RLIM_INFINITY));
    EXPECT_TRUE(WaitFor([] { return AllRunning(SuiteImages()); }, 120)) << Log();
    EXPECT_TRUE(WaitFor([&] { return daemon.HasThread("watchdog"); }, 30));
    EXPECT_TRUE(daemon.HasThread("status"));
    EXPECT_TRUE(manager.ReceiveUntil([](const std::string& m) { return m == "WATCHDOG=1"; }, 30));
    EXPECT_EQ(1, Count(Log(), "Thread iniciada: watchdog"));
    EXPECT_TRUE(daemon.Running());
  }
}

}  // namespace
}  // namespace e2e
