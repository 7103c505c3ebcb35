// "-status": the table read from /proc, with instances told apart by their
// arguments and the wine-hosted companion found by its program name.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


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
  using testing_support::StatusRow;
  EXPECT_EQ("running " + std::to_string(pids[0]) + " " + std::to_string(pids[1]),
            StatusRow(out, "olvex.exe")) << out;
  EXPECT_EQ("stopped -", StatusRow(out, "quasel.exe")) << out;
  EXPECT_EQ("running " + std::to_string(pids[2]) + " " + std::to_string(pids[3]),
            StatusRow(out, "ardex-fcgi.exe")) << out;
  EXPECT_EQ("running " + std::to_string(pids[2]), StatusRow(out, "ardex-fcgi.exe -port 9191"));
  EXPECT_EQ("stopped -", StatusRow(out, "ardex-fcgi.exe -port 9190"));
  EXPECT_EQ("stopped -", StatusRow(out, "tembra.exe -port 59003 -only-detect"));
  EXPECT_EQ("running " + std::to_string(pids[4]), StatusRow(out, "tembra2.exe"));
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace VORN
