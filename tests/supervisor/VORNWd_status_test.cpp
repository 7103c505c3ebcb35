// "-status": the table read from /proc, with instances told apart by their
// arguments and the wine-hosted companion found by its program name.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "supervisor/VORNWd.h"
#include "tests/supervisor/supervisor_fixture.h"

namespace VORN {
namespace {

using testing_support::ReadFile;

// A stand-in process whose command line reads title.
pid_t Start(const std::string& title) {
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("perl", "perl", "-e", "$0 = shift; sleep 1000", title.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

std::string Status() {
  fflush(stdout);
  const int saved = dup(1);
  const int out = open("/tmp/status.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(out, 1);
  PrintStatus();
  dup2(saved, 1);
  close(saved);
  close(out);
  return ReadFile("/tmp/status.out");
}

bool Line(const std::string& out, const std::string& pattern) {
  return std::regex_search(out, std::regex("\n" + pattern + "\n"));
}

TEST(Status, RunningProgramsInstancesAndTheCompanion) {
  std::vector<pid_t> pids = {
      Start("/opt/Dravona/app/bin/olvex.exe"),
      Start("/opt/Dravona/app/bin/olvex.exe"),
      Start("/opt/Dravona/app/bin/ardex-fcgi.exe -port 9191"),
      Start("/opt/Dravona/app/bin/ardex-fcgi.exe -port 91910"),
      Start("/vorn/app/linux/bin/wine c:/vorn/app/brisal/bin/tembra2.exe"),
  };
  usleep(300000);
  const std::string out = Status();
  EXPECT_EQ(0u, out.find("PROGRAM ")) << out;
  EXPECT_TRUE(Line(out, "olvex\\.exe +running +" + std::to_string(pids[0]) + " " +
                            std::to_string(pids[1]))) << out;
  EXPECT_TRUE(Line(out, "quasel\\.exe +stopped +-")) << out;
  const std::string fcgi = std::to_string(pids[2]) + " " + std::to_string(pids[3]);
  EXPECT_TRUE(Line(out, "ardex-fcgi\\.exe +running +" + fcgi)) << out;
  EXPECT_TRUE(Line(out, "ardex-fcgi\\.exe -port 9191 +running +" + std::to_string(pids[2]))) << out;
  EXPECT_TRUE(Line(out, "ardex-fcgi\\.exe -port 9190 +stopped +-")) << out;
  EXPECT_TRUE(Line(out, "tembra\\.exe -port 59003 -only-detect +stopped +-")) << out;
  EXPECT_TRUE(Line(out, "tembra2\\.exe +running +" + std::to_string(pids[4]))) << out;
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace VORN
