// The run observer: what CheckExecute and the looping launcher tell about the
// shells they start and how those end, with real shells and programs. Pauses
// go through the recording pause, so the launchers' waits cost nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "tests/utils/sSystem_test_util.h"
#include "utils/sSystem.h"

using VORN::sConsole;
using VORN::sSystem;
using VORN::tpRUN_EVENT;
using vorn_test::Helper;
using vorn_test::ReadFile;
using vorn_test::RecordingPause;

namespace {

// One event as the observer saw it, its texts copied (they are only valid
// during the call).
struct Seen {
  std::string image;
  std::string args;
  int pid;
  bool ended;
  int wait_status;
  std::thread::id thread;
};

std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

void Record(const tpRUN_EVENT& event) {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.push_back({event.image, event.args, event.pid, event.ended, event.wait_status,
                    std::this_thread::get_id()});
}

std::vector<Seen> SeenEvents() {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  return g_seen;
}

class RunObserver : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_seen_mutex);
      g_seen.clear();
    }
    EXPECT_EQ(sSystem::SetRunObserver(&Record), nullptr);
  }
  void TearDown() override { EXPECT_EQ(sSystem::SetRunObserver(nullptr), &Record); }

  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_ / name;
    vorn_test::WriteFile(path, "#!/bin/sh\n" + body, mode);
    return path;
  }
  // A started and an ended event of one shell, on this thread, as image and
  // args; the ended one is returned.
  Seen ExpectOneRun(const std::string& image, const std::string& args) {
    auto seen = SeenEvents();
    EXPECT_EQ(seen.size(), 2u);
    if (seen.size() != 2) return Seen{};
    for (const Seen& e : seen) {
      EXPECT_EQ(e.image, image);
      EXPECT_EQ(e.args, args);
      EXPECT_EQ(e.pid, seen[0].pid);
      EXPECT_EQ(e.thread, std::this_thread::get_id());
    }
    EXPECT_GT(seen[0].pid, 0);
    EXPECT_FALSE(seen[0].ended);
    EXPECT_EQ(seen[0].wait_status, 0);
    EXPECT_TRUE(seen[1].ended);
    return seen[1];
  }

  vorn_test::TempDir dir_;
  RecordingPause pause_;
  vorn_test::LogCapture log_{dir_};
};

// The wait status reaches the observer as waitpid gives it for the shell.
// Where the shell execs the program (the pid it wrote is the shell's), a
// signal that ends the program is seen as such; where the shell forks it
// (dash does), the shell ends with 128 + the signal's number.
TEST_F(RunObserver, CheckExecuteReportsStartAndEndWithTheProgramsStatus) {
  // No core file: the signal alone is the point.
  const std::string prologue = "ulimit -c 0\necho $$ > " + dir_ / "pid" + "\n";
  struct {
    const char* name;
    std::string body;
    int exit_code;  // -1: ended by signal
    int signal;
  } cases[] = {
      {"three.exe", "exit 3\n", 3, 0},
      {"clean.exe", "true\n", 0, 0},
      {"segv.exe", "kill -SEGV $$\nsleep 5\n", -1, SIGSEGV},
      {"killed.exe", "kill -KILL $$\nsleep 5\n", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_seen_mutex);
      g_seen.clear();
    }
    std::string program = Script(c.name, prologue + c.body);
    EXPECT_EQ(sSystem::CheckExecute(program.c_str(), c.name, nullptr), 0);
    Seen end = ExpectOneRun(c.name, "");
    const int program_pid = std::atoi(ReadFile(dir_ / "pid").c_str());
    ASSERT_GT(program_pid, 0);
    const bool shell_execs = program_pid == end.pid;
    if (!shell_execs) {
      EXPECT_GT(program_pid, end.pid);  // the shell's child
    }
    if (c.exit_code >= 0) {
      EXPECT_TRUE(WIFEXITED(end.wait_status)) << end.wait_status;
      EXPECT_EQ(WEXITSTATUS(end.wait_status), c.exit_code);
    } else if (shell_execs) {
      EXPECT_TRUE(WIFSIGNALED(end.wait_status)) << end.wait_status;
      EXPECT_EQ(WTERMSIG(end.wait_status), c.signal);
    } else {
      EXPECT_TRUE(WIFEXITED(end.wait_status)) << end.wait_status;
      EXPECT_EQ(WEXITSTATUS(end.wait_status), 128 + c.signal);
    }
  }
}

// The launcher reports with its arguments. The program removes itself, so
// the launcher's next pass finds it missing and returns.
TEST_F(RunObserver, LauncherEventsCarryItsArguments) {
  std::string program = Script("once.exe", "rm -f \"$0\"\nexit 5\n");
  VORN::_ExecuteLooping2(program, "once.exe", "-port 9190", "");
  Seen end = ExpectOneRun("once.exe", "-port 9190");
  ASSERT_TRUE(WIFEXITED(end.wait_status));
  EXPECT_EQ(WEXITSTATUS(end.wait_status), 5);
}

// Nothing is reported for a program that did not start: missing, not
// executable, already running; nor for the other launching operations, nor
// with no observer.
TEST_F(RunObserver, NoEventWithoutAStartedProgramOrAnObserver) {
  std::string runs = dir_ / "runs";
  std::string program = Script("tool.exe", "echo ran >> " + runs + "\n");
  std::string plain = Script("plain.exe", "echo ran >> " + runs + "\n", 0644);
  Helper running({program}, "tool.exe");
  ASSERT_GT(running.pid(), 0);

  EXPECT_EQ(sSystem::CheckExecute((dir_ / "missing.exe").c_str(), "missing.exe", nullptr), 1);
  EXPECT_EQ(sSystem::CheckExecute(plain.c_str(), "plain.exe", nullptr), 1);
  EXPECT_EQ(sSystem::CheckExecute(program.c_str(), "tool.exe", nullptr), 0);
  VORN::_ExecuteLooping2(dir_ / "missing.exe", "missing.exe", "-x", "");
  EXPECT_EQ(sConsole::Execute("true"), 0);
  EXPECT_EQ(sConsole::ExecuteCommand("echo hi"), "hi\n");
  sSystem::KillAll("vorn-nothing-by-this-name");
  EXPECT_TRUE(SeenEvents().empty());
  EXPECT_EQ(access(runs.c_str(), F_OK), -1);

  running.Kill();
  EXPECT_EQ(sSystem::SetRunObserver(nullptr), &Record);
  EXPECT_EQ(sSystem::CheckExecute(program.c_str(), "tool.exe", nullptr), 0);
  EXPECT_EQ(ReadFile(runs), "ran\n");
  EXPECT_TRUE(SeenEvents().empty());
  EXPECT_EQ(sSystem::SetRunObserver(&Record), nullptr);
}

using vorn_test::g_retries;
using vorn_test::LiftLimitOnThirdRetry;
using vorn_test::SetProcessLimit;

// fork refused (a process limit) three times: only the start that happened
// is reported, and its end.
TEST(RunObserverDeathTest, RefusedStartsAreNotReported) {
  GTEST_FLAG_SET(death_test_style, "fast");
  vorn_test::TempDir dir;
  chmod(dir.path().c_str(), 0777);
  const std::string program = dir / "tool.exe";
  vorn_test::WriteFile(program, "#!/bin/sh\nexit 4\n", 0755);
  EXPECT_EXIT(
      {
        vorn_test::LogCapture log(dir);
        sSystem::SetPauseFunction(&LiftLimitOnThirdRetry);
        sSystem::SetRunObserver(&Record);
        if (setgid(54321) != 0 || setuid(54321) != 0) _exit(12);
        if (!SetProcessLimit(1)) _exit(13);  // this process is the one allowed
        bool ok = sSystem::CheckExecute(program.c_str(), "tool.exe", nullptr) == 0;
        ok = ok && g_retries.load() == 3;
        auto seen = SeenEvents();
        ok = ok && seen.size() == 2 && !seen[0].ended && seen[1].ended &&
             seen[0].pid == seen[1].pid && WIFEXITED(seen[1].wait_status) &&
             WEXITSTATUS(seen[1].wait_status) == 4;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
