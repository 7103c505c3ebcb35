// The operator modes: the menu's reading of a line, and one stop-all pass with
// its heading lines and kills (by name, and the status file's daemon by pid
// and start time).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_records.h"
#include "tests/supervisor/supervisor_fixture.h"
#include "tests/support/output.h"
#include "tests/support/processes.h"

namespace VORN {
namespace {

using testing_support::ReadFile;
using testing_support::Shell;
using testing_support::SupervisorTest;
using testing_support::TakePauses;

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

}  // namespace
}  // namespace VORN
