// The patterns the supervisors share: the instance walk reads the machine's
// memory before each instance's test; the probed servers count a process
// table that cannot be read as running (their one finder's rule), so nothing
// is killed or started blind.
#include "supervisor/VORNWd_loops.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "supervisor/VORNWd_vpn_server.h"
#include "supervisor/VORNWd_web.h"
#include "tests/supervisor/supervisor_fixture.h"
#include "tests/support/processes.h"

namespace VORN {
namespace {

using testing_support::Count;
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

}  // namespace
}  // namespace VORN
