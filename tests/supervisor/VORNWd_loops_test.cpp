// The patterns the supervisors share: the instance walk reads the machine's
// memory before each instance's test; the probed servers count a process
// table that cannot be read as running (their one finder's rule), so nothing
// is killed or started blind.
#include "supervisor/VORNWd_loops.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "supervisor/VORNWd_vpn_server.h"
#include "supervisor/VORNWd_web.h"
#include "tests/supervisor/supervisor_fixture.h"
#include "tests/support/processes.h"
#include "tests/utils/sSystem_test_util.h"

namespace VORN {
namespace {

using testing_support::Count;
using testing_support::ReadFile;
using testing_support::Shell;
using testing_support::SupervisorTest;
using testing_support::WriteFile;

constexpr std::uint64_t kGiB = 1073741824ULL;

// The memory each read reports, in turn (the last one repeated).
std::vector<std::uint64_t> g_memory;
size_t g_reads = 0;
std::uint64_t ScriptedMemory() {
  const std::uint64_t value = g_memory[g_reads < g_memory.size() ? g_reads : g_memory.size() - 1];
  ++g_reads;
  return value;
}

// Memory is read afresh before each instance's test, as a machine whose
// memory is reported differently meanwhile (a balloon, a hot-plugged bank)
// shows: every test sees the value read just before it.
TEST(InstanceWalk, ReadsMemoryBeforeEachInstance) {
  struct Case {
    tpSVC id;
    std::vector<std::uint64_t> memory;
    std::vector<std::string> started;
  } cases[] = {
      {tpSVC::ardex_fcgi, {0}, {"-port 9190"}},
      {tpSVC::ardex_fcgi,
       {0, 2 * kGiB, 2 * kGiB, 9 * kGiB},
       {"-port 9190", "-port 9191", "-port 9193"}},
      {tpSVC::ardex_fcgi, {9 * kGiB, 0}, {"-port 9190"}},
      {tpSVC::tembra,
       {0, 5 * kGiB, 0, 17 * kGiB},
       {"-port 59002", "-port 59003 -only-detect", "-port 59005 -only-detect"}},
  };
  vorn_test::RecordingPause pause(vorn_test::PauseSleep::kNone);
  for (const Case& c : cases) {
    g_memory = c.memory;
    g_reads = 0;
    std::vector<std::string> started;
    StartInstancesWith(*Service(c.id).instances, ScriptedMemory,
                       [&](const std::string& args) { started.push_back(args); });
    EXPECT_EQ(c.started, started);
    EXPECT_EQ(Service(c.id).instances->count, g_reads) << "one read per instance";
  }
}

class ProbeTest : public SupervisorTest {};

// With /proc unreadable every finder says -1, which counts as running: the
// probed servers are not killed and started again at every pass.
TEST_F(ProbeTest, UnreadableProcessTableCountsAsRunning) {
  Shell("rm -rf /opt/Dravona /etc/openvpn && mkdir -p /etc/openvpn");
  WriteFile("/opt/Dravona/app/nginx/sbin/vorn-nginx", "#!/bin/sh\n", 0755);
  WriteFile("/opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm", "#!/bin/sh\n", 0755);
  WriteFile("/etc/openvpn/server.conf", "port 1194\n");
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (const int failed = vorn_test::HideProcessTable()) _exit(failed);
        int failures = 0;  // one bit per row or record that went wrong
        for (tpSVC id : {tpSVC::nginx, tpSVC::php_fpm, tpSVC::vpn_server, tpSVC::wpp_server,
                         tpSVC::asterisk, tpSVC::tembra2, tpSVC::olvex}) {
          if (!RowRuns(Service(id))) failures |= 1 << static_cast<int>(id) % 8;
        }
        NginxPass("VORN::tknginx");
        PhpFpmPass("VORN::tkphp_fpm");
        VpnServerPass("VORN::VORNWd::tkVpnServer");
        const std::string log = Log();
        if (Count(log, "JA ESTA RODANDO: nginx") != 1) failures |= 1 << 8;
        if (Count(log, "JA ESTA RODANDO: vorn-php-fpm") != 1) failures |= 1 << 9;
        if (Count(log, "OPENVPN esta sendo executado") != 1) failures |= 1 << 10;
        if (Count(log, "EXECUTANDO") + Count(log, "Executando") != 0) failures |= 1 << 11;
        _exit(failures);
      },
      ::testing::ExitedWithCode(0), "can't open /proc");
}

// A stand-in for a probed server: a shell showing title as its command line
// (and its first word as its name), which execs into sleep when told to.
// Killed and reaped at the end.
class StandIn {
 public:
  explicit StandIn(const std::string& title) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[0], 0);
      execl("/bin/sh", title.c_str(), "-c", "read order; exec sleep 1000",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    control_ = fds[1];
    if (!Shows(title)) pid_ = -1;
  }
  ~StandIn() {
    if (control_ >= 0) close(control_);
    vorn_test::KillAndReap(pid_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  pid_t pid() const { return pid_; }
  void End() {
    vorn_test::KillAndReap(pid_);
    pid_ = -1;
  }
  bool ExecAway() { return write(control_, "e\n", 2) == 2 && Shows("sleep"); }

 private:
  bool Shows(const std::string& start) const {
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    return vorn_test::WaitFor([&] { return ReadFile(cmdline).rfind(start, 0) == 0; });
  }

  pid_t pid_ = -1;
  int control_ = -1;
};

// RowRuns, and the walks of the table it made on this thread.
std::uint64_t WalksOf(tpSVC id, bool* runs) {
  const std::uint64_t before = vorn_test::Walks();
  *runs = RowRuns(Service(id));
  return vorn_test::Walks() - before;
}

// A probed server found running is held: the next passes ask that one
// process and walk nothing; once it ended or exec'd into another program it
// no longer counts (one walk, which finds nothing), and a replacement is
// found by one walk and held in turn.
TEST_F(ProbeTest, HeldServerIsAskedAloneUntilItIsGoneOrChanged) {
  if (!vorn_test::HavePidfd()) GTEST_SKIP() << "no process descriptors here";
  const struct {
    tpSVC id;
    const char* title;
  } servers[] = {
      {tpSVC::nginx, "nginx: master process /opt/Dravona/app/nginx/sbin/vorn-nginx"},
      {tpSVC::php_fpm, "php-fpm: master process (/var/vorn/.etc/php/7.4/fpm/php-fpm.conf)"},
      {tpSVC::php_fpm, "/opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm"},
      {tpSVC::asterisk, "/opt/Dravona/app/asterisk/sbin/asterisk"},
      {tpSVC::tembra2, "tembra2.exe"},
      {tpSVC::vpn_server, "openvpn --config /etc/openvpn/server.conf"},
      {tpSVC::wpp_server, "node /vorn/app/vorn-cs/wppconnect-server/dist/server.js"},
  };
  enum Change { kEnded, kExecd, kReplaced };
  for (const auto& server : servers) {
    for (Change change : {kEnded, kExecd, kReplaced}) {
      SCOPED_TRACE(std::string(server.title) + " / change " + std::to_string(change));
      StandIn first(server.title);
      ASSERT_GT(first.pid(), 0);
      bool runs = false;
      EXPECT_EQ(WalksOf(server.id, &runs), 1u) << "found by a walk";
      EXPECT_TRUE(runs);
      for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(WalksOf(server.id, &runs), 0u) << "a steady pass walks nothing";
        EXPECT_TRUE(runs);
      }
      if (change == kExecd) {
        ASSERT_TRUE(first.ExecAway());
      } else {
        first.End();
      }
      std::unique_ptr<StandIn> second;
      if (change == kReplaced) {
        second = std::make_unique<StandIn>(server.title);
        ASSERT_GT(second->pid(), 0);
      }
      EXPECT_EQ(WalksOf(server.id, &runs), 1u);
      EXPECT_EQ(runs, change == kReplaced);
      EXPECT_EQ(WalksOf(server.id, &runs), change == kReplaced ? 0u : 1u);
      EXPECT_EQ(runs, change == kReplaced);
    }
  }
}

// The passes themselves: a running server's steady passes walk nothing and
// say, pause and record exactly as the pass that found it.
TEST_F(ProbeTest, SteadyPassesOfARunningServerWalkNothing) {
  if (!vorn_test::HavePidfd()) GTEST_SKIP() << "no process descriptors here";
  Shell(
      "rm -rf /opt/Dravona && mkdir -p /opt/Dravona/app/nginx/sbin "
      "/opt/Dravona/app/php-7.4.14/sbin");
  WriteFile("/opt/Dravona/app/nginx/sbin/vorn-nginx", "#!/bin/sh\n", 0755);
  WriteFile("/opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm", "#!/bin/sh\n", 0755);
  const struct {
    void (*pass)(const char*);
    const char* origin;
    const char* title;
    const char* said;
  } probes[] = {
      {NginxPass, "VORN::tknginx", "nginx: master process /opt/Dravona/app/nginx/sbin/vorn-nginx",
       "JA ESTA RODANDO: nginx"},
      {PhpFpmPass, "VORN::tkphp_fpm",
       "php-fpm: master process (/var/vorn/.etc/php/7.4/fpm/php-fpm.conf)",
       "JA ESTA RODANDO: vorn-php-fpm"},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.title);
    StandIn server(probe.title);
    ASSERT_GT(server.pid(), 0);
    probe.pass(probe.origin);
    const std::vector<int> found_pauses = testing_support::TakePauses();
    const int said = Count(Log(), probe.said);
    for (int pass = 0; pass < 3; ++pass) {
      const std::uint64_t before = vorn_test::Walks();
      probe.pass(probe.origin);
      EXPECT_EQ(vorn_test::Walks() - before, 0u);
      EXPECT_EQ(testing_support::TakePauses(), found_pauses);
    }
    EXPECT_EQ(Count(Log(), probe.said), said + 3);
    EXPECT_EQ(Count(Log(), "EXECUTANDO"), 0);
  }
}

}  // namespace
}  // namespace VORN
