// The operator modes: the menu's reading of a line, and one stop-all pass with
// its heading lines and kills (by name, the status file's daemon by pid and
// start time, and the rest of the suite, root's processes only).
#include "supervisor/VORNWd_operator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>

#include "supervisor/VORNWd_records.h"
#include "supervisor/runVpn.h"
#include "tests/supervisor/supervisor_fixture.h"
#include "tests/support/output.h"
#include "tests/support/processes.h"
#include "tests/utils/sSystem_test_util.h"

namespace VORN {
namespace {

using testing_support::ReadFile;
using testing_support::Shell;
using testing_support::SupervisorTest;
using testing_support::TakePauses;
using vorn_test::Helper;

TEST(MenuChoice, OnlyTheEightEntries) {
  struct Case {
    const char* line;
    int entry;
  } cases[] = {
      {"1", 1},
      {"8", 8},
      {"3", 3},
      {"  5", 5},
      {"0x3", 3},
      {"0X8", 8},
      {"+2", 2},
      {"9", 0},
      {"0", 0},
      {"-1", 0},
      {"", 0},
      {"abc", 0},
      {"0x", 0},
      {"0xZZ", 0},
      {"0x100000000000", 0},
      {"99999999999999999999", 0},
      {"3abc", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.entry, MenuChoice(c.line));
  }
}

class StopAllTest : public SupervisorTest {};

TEST_F(StopAllTest, OnePassWritesTheHeadingsAndKillsByImageName) {
  // Two programs of the stop list, one of its look-alikes that must survive,
  // and a supervisor under each of its names.
  Shell(
      "mkdir -p /tmp/stop && cp /bin/sleep /tmp/stop/olvex.exe && cp /bin/sleep "
      "/tmp/stop/fendro.exe"
      " && cp /bin/sleep /tmp/stop/olvex.exe.bak && cp /bin/sleep /tmp/stop/vorn-wd"
      " && cp /bin/sleep /tmp/stop/vorn-wd.exe");
  std::vector<pid_t> pids;
  for (const char* path : {"/tmp/stop/olvex.exe", "/tmp/stop/fendro.exe", "/tmp/stop/olvex.exe.bak",
                           "/tmp/stop/vorn-wd", "/tmp/stop/vorn-wd.exe"}) {
    pids.push_back(vorn_test::StartChild(path, {"1000"}));
  }
  for (const char* image : {"olvex.exe.bak", "vorn-wd", "vorn-wd.exe"}) {
    for (int i = 0; i < 200 && sSystem::FindProcess(image, nullptr) == 0; ++i) usleep(10000);
  }

  {
    vorn_test::StdoutCapture capture("/tmp/stop.out");
    stop_all();
  }

  EXPECT_EQ("Parando VORN-WD\nParando VORN-HALVO\nParando VORN-ARDEX-SERVER\n",
            ReadFile("/tmp/stop.out"));
  EXPECT_EQ(std::vector<int>({100}), TakePauses());
  // The written command, then the unit's stop on this system.
  char cwd[4096] = "";
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string("sc ") + cwd + " stop vorn-wd\nsystemctl " + cwd + " stop vorn-wd\n",
            ToolCalls());
  int status = 0;
  EXPECT_EQ(pids[0], waitpid(pids[0], &status, WNOHANG));
  EXPECT_EQ(pids[1], waitpid(pids[1], &status, WNOHANG));
  EXPECT_EQ(0, waitpid(pids[2], &status, WNOHANG)) << "killall matches whole names";
  // The supervisors are killed by pid with SIGKILL, before the passes (whose
  // killall would ask "vorn-wd.exe" with SIGTERM first).
  for (size_t i : {3, 4}) {
    EXPECT_EQ(pids[i], waitpid(pids[i], &status, WNOHANG));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  const std::string log = Log();
  EXPECT_NE(
      std::string::npos,
      log.find("Supervisor ainda rodando, encerrado: " + std::to_string(pids[3]) + " (vorn-wd)"))
      << log;
  EXPECT_NE(std::string::npos, log.find("Supervisor ainda rodando, encerrado: " +
                                        std::to_string(pids[4]) + " (vorn-wd.exe)"))
      << log;
  vorn_test::KillAndReap(pids[2]);
}

// The daemon of the status file is killed whatever its process shows: under
// qemu-user its command line starts with the emulator's path, and its main
// thread runs a service under that service's name.
TEST_F(StopAllTest, TheStatusFileWriterIsKilledWhateverItsName) {
  Shell("mkdir -p /tmp/stop && cp /bin/sleep /tmp/stop/qemu-arm-static");
  const pid_t daemon = vorn_test::StartChild("/tmp/stop/qemu-arm-static", {"1000"});
  tpSTATUS_FILE file;
  file.pid = daemon;
  for (int i = 0; i < 200 && !ProcessStartTicks(daemon, &file.pid_start); ++i) usleep(10000);
  ASSERT_TRUE(detail::MakePrivateDirectory(kStatusDir));
  testing_support::WriteFile(kStatusFile, StatusFileText(file), 0600);
  {
    vorn_test::StdoutCapture capture("/tmp/stop.out");
    stop_all();
  }
  int status = 0;
  EXPECT_EQ(daemon, waitpid(daemon, &status, WNOHANG));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_NE(
      std::string::npos,
      Log().find("Supervisor ainda rodando, encerrado: " + std::to_string(daemon) + " (vorn-wd)"))
      << Log();
  if (status == 0) vorn_test::KillAndReap(daemon);
}

// The programs of the suite the stop list does not name, each as it shows in
// the process table: argv, kernel name, rewritten title (empty: argv).
struct tpRUNNING {
  std::vector<std::string> argv;
  std::string comm;
  std::string title;
};

// The tunnel's command on the file of entry 7, wherever the VPN folder lies.
std::vector<std::string> TunnelArgv() {
  const std::string key = VpnTunnelStatusKey();
  const std::string command = key.substr(0, key.size() - strlen(kTunnelIdPlaceholder)) + "7";
  std::vector<std::string> argv;
  for (size_t at = 0, space; at < command.size(); at = space + 1) {
    space = command.find(' ', at);
    if (space == std::string::npos) space = command.size();
    argv.push_back(command.substr(at, space - at));
  }
  return argv;
}

std::vector<tpRUNNING> RestOfTheSuite() {
  return {
      {{"/opt/Dravona/app/haproxy/bin/vorn-haproxy", "-f", "/x.conf"}, "vorn-haproxy", ""},
      {{"/opt/Dravona/app/bin/zupa-bridge.exe"}, "zupa-bridge.exe", ""},
      {{"/opt/Dravona/app/bin/vorn-network.exe", "-main"}, "vorn-network.exe", ""},
      {{"/opt/Dravona/app/bin/vorn-zupaup.exe"}, "vorn-zupaup.exe", ""},
      {{"/opt/Dravona/app/vorn-cs/bin/vorn-wpp"}, "vorn-wpp", ""},
      {{"/opt/Dravona/app/asterisk/sbin/asterisk", "-f"}, "asterisk", ""},
      // The web servers' masters and a worker, under their titles.
      {{"/opt/Dravona/app/nginx/sbin/vorn-nginx", "-c", "/etc/nginx/nginx.conf", "-g",
        "daemon on;"},
       "vorn-nginx",
       "nginx: master process /opt/Dravona/app/nginx/sbin/vorn-nginx"},
      {{"/opt/Dravona/app/nginx/sbin/vorn-nginx", "-g", "daemon on;"},
       "vorn-nginx",
       "nginx: worker process"},
      {{"/opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm", "-y", "/var/vorn/.etc/php/x.conf"},
       "vorn-php-fpm",
       "php-fpm: master process (/var/vorn/.etc/php/7.4/fpm/php-fpm.conf)"},
      // Found by their commands: the VPN server, the tunnel, the messaging server.
      {{"openvpn", "--config", "/etc/openvpn/server.conf"}, "openvpn", ""},
      {TunnelArgv(), "openvpn", ""},
      {{"/bin/sh", "/vorn/app/vorn-cs/wppconnect-server/run.sh"}, "run.sh", ""},
      {{"node", "/vorn/app/vorn-cs/wppconnect-server/dist/server.js"}, "node", ""},
  };
}

// Look-alikes the stop must leave: another user's program of the suite, a
// longer name, another openvpn, another node.
std::vector<tpRUNNING> LookAlikes() {
  return {
      {{"/opt/Dravona/app/bin/vorn-zupaup.exe.bak"}, "zupaup.exe.bak", ""},
      {{"vorn-wpp-ctw"}, "vorn-wpp-ctw", ""},
      {{"openvpn", "--config", "/etc/openvpn/client.conf"}, "openvpn", ""},
      {{"node", "/srv/other/server.js"}, "node", ""},
  };
}

std::unique_ptr<Helper> Start(const tpRUNNING& p, vorn_test::tpUIDS uids = vorn_test::kRoot) {
  return std::make_unique<Helper>(p.argv, p.comm, p.title, false, uids);
}

// What the stop list does not name is stopped after it, found as the
// supervisor finds it; of another user's processes, none is touched.
TEST_F(StopAllTest, TheRestOfTheSuiteIsStoppedRootsOnly) {
  std::vector<std::unique_ptr<Helper>> suite, others;
  for (const tpRUNNING& p : RestOfTheSuite()) suite.push_back(Start(p));
  for (const tpRUNNING& p : RestOfTheSuite()) others.push_back(Start(p, vorn_test::kNobody));
  for (const tpRUNNING& p : LookAlikes()) others.push_back(Start(p));
  {
    vorn_test::StdoutCapture capture("/tmp/stop.out");
    stop_all();
  }
  EXPECT_EQ("Parando VORN-WD\nParando VORN-HALVO\nParando VORN-ARDEX-SERVER\n",
            ReadFile("/tmp/stop.out"))
      << "no heading of its own";
  const std::vector<tpRUNNING> rest = RestOfTheSuite();
  for (size_t i = 0; i < suite.size(); ++i) {
    SCOPED_TRACE(rest[i].title.empty() ? rest[i].argv[0] : rest[i].title);
    EXPECT_TRUE(vorn_test::WaitFor([&] { return suite[i]->Gone(); }));
  }
  for (const auto& other : others) EXPECT_TRUE(other->Alive()) << other->pid();
}

// A program deaf to SIGTERM is killed once the grace has passed.
TEST_F(StopAllTest, TheRestOfTheSuiteIsKilledAfterItsGrace) {
  Helper deaf({"/opt/Dravona/app/asterisk/sbin/asterisk"}, "asterisk", "", true);
  ASSERT_TRUE(deaf.Alive());
  {
    vorn_test::StdoutCapture capture("/tmp/stop.out");
    stop_all();
  }
  EXPECT_TRUE(vorn_test::WaitFor([&] { return deaf.Gone(); }));
  const std::vector<int> pauses = TakePauses();
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(100, pauses.front()) << "the pause after the supervisor's stop";
  EXPECT_EQ(5000, std::accumulate(pauses.begin() + 1, pauses.end(), 0)) << "the grace";
}

}  // namespace
}  // namespace VORN
