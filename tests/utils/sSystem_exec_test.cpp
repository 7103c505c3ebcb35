// Launching: CheckExecute, the looping launcher, sConsole::Execute and
// output capture, with real shells and programs. Every wait goes through the
// recording pause, so the 30 s / 5 s / 2 s waits are checked, not slept.
// vorn-test-labels: tsan
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "tests/utils/sSystem_test_util.h"
#include "utils/sSystem.h"
#include "utils/sWatch.h"

using VORN::sConsole;
using VORN::sSystem;
using VORN::u_string;
using vorn_test::Helper;
using vorn_test::ReadFile;
using vorn_test::RecordingPause;
using vorn_test::WaitFor;

namespace {

// The log holds UTF-8; the sources hold these texts in Latin-1.
constexpr const char* kLoggedMissing = " N\xC3\xA3o existe";
constexpr const char* kLoggedNotExecutable = " N\xC3\xA3o \xC3\xA9 execut\xC3\xA1vel";

class Launching : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_ / name;
    vorn_test::WriteFile(path, "#!/bin/sh\n" + body, mode);
    return path;
  }
  std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  vorn_test::TempDir dir_;
  RecordingPause pause_;
  vorn_test::LogCapture log_{dir_};
};

TEST_F(Launching, CheckExecuteRefusesMissingOrNonExecutableFiles) {
  std::string runs = dir_ / "runs";
  struct {
    std::string path;
    const char* logged;
  } cases[] = {
      {dir_ / "missing.exe", kLoggedMissing},
      {Script("plain.exe", "echo ran >> " + runs + "\n", 0644), kLoggedNotExecutable},
      {Script("group.exe", "echo ran >> " + runs + "\n", 0655), kLoggedNotExecutable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingPause::Clear();
    EXPECT_EQ(sSystem::CheckExecute(c.path.c_str(), "anything.exe", nullptr), 1);
    EXPECT_EQ(RecordingPause::Calls(), std::vector<int>{30000});
    EXPECT_TRUE(log_.Contains(c.path + c.logged));
  }
  EXPECT_EQ(access(runs.c_str(), F_OK), -1);
}

TEST_F(Launching, CheckExecuteRunsTheProgramAndWaitsForItsEnd) {
  std::string runs = dir_ / "runs";
  std::string program = Script(
      "worker.exe", "echo \"start $*\" >> " + runs + "\nsleep 0.3\necho end >> " + runs + "\n");
  EXPECT_EQ(sSystem::CheckExecute(program.c_str(), "worker.exe", nullptr), 0);
  EXPECT_EQ(Lines(runs), (std::vector<std::string>{"start ", "end"}));
  EXPECT_EQ(RecordingPause::Calls(), std::vector<int>{100});
  EXPECT_FALSE(log_.Contains("JA ESTA RODANDO"));
}

TEST_F(Launching, CheckExecuteDoesNotStartWhatAlreadyRuns) {
  std::string runs = dir_ / "runs";
  std::string program = Script("tool.exe", "echo ran >> " + runs + "\n");
  struct {
    std::vector<std::string> argv;
    const char* exe_name;
  } cases[] = {
      {{"/elsewhere/tool.exe", "-x"}, "tool.exe"},  // started by someone else
      {{"C:\\x\\bin\\tool.exe"}, "tool.exe"},       // a wine program's Windows path
      {{"/opt/x/TOOL.EXE"}, "tool.exe"},            // so does another letter case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe_name);
    Helper running(c.argv, "unrelated");
    ASSERT_GT(running.pid(), 0);
    RecordingPause::Clear();
    EXPECT_EQ(sSystem::CheckExecute(program.c_str(), c.exe_name, nullptr), 0);
    EXPECT_EQ(RecordingPause::Calls(), std::vector<int>{5000});
    EXPECT_TRUE(log_.Contains(std::string("JA ESTA RODANDO: ") + c.exe_name));
  }
  EXPECT_EQ(access(runs.c_str(), F_OK), -1);
}

// A program found running is asked again at the next pass instead of looked
// for in the whole table; once it has ended the table is walked (the test
// before a start) and the program is started.
TEST_F(Launching, CheckExecuteAsksTheProgramItFoundRunning) {
  if (!vorn_test::HavePidfd()) GTEST_SKIP() << "no process descriptors here";
  std::string runs = dir_ / "runs";
  std::string program = Script("kept.exe", "echo ran >> " + runs + "\n");
  Helper running({"/elsewhere/kept.exe"}, "unrelated");
  ASSERT_GT(running.pid(), 0);
  std::vector<std::uint64_t> walks;
  for (int pass = 0; pass < 3; ++pass) {
    const std::uint64_t before = vorn_test::Walks();
    EXPECT_EQ(sSystem::CheckExecute(program.c_str(), "kept.exe", nullptr), 0);
    walks.push_back(vorn_test::Walks() - before);
  }
  EXPECT_EQ(walks, (std::vector<std::uint64_t>{1, 0, 0}));
  EXPECT_EQ(RecordingPause::Take(), (std::vector<int>{5000, 5000, 5000}));
  EXPECT_EQ(log_.CountOf("JA ESTA RODANDO: kept.exe"), 3u);

  running.Kill();
  const std::uint64_t before = vorn_test::Walks();
  EXPECT_EQ(sSystem::CheckExecute(program.c_str(), "kept.exe", nullptr), 0);
  EXPECT_GE(vorn_test::Walks() - before, 1u);
  EXPECT_EQ(ReadFile(runs), "ran\n");
  EXPECT_EQ(RecordingPause::Calls(), std::vector<int>{100});
}

TEST_F(Launching, CheckExecutePrefixAndUnusualPaths) {
  std::string runs = dir_ / "runs";
  std::string marker = "injected-marker";  // relative: a file name holds no "/"
  unlink(marker.c_str());
  std::string body = "echo \"$VORN_SEEN $0\" >> " + runs + "\n";
  // A prefix is shell syntax placed before the path.
  std::string plain = Script("prefixed.exe", body);
  EXPECT_EQ(sSystem::CheckExecute(plain.c_str(), "prefixed.exe", "env VORN_SEEN=yes"), 0);
  // A path with blanks, quotes and substitutions means exactly that file.
  std::string odd = Script("my prog's $(touch " + marker + ") `x`.exe", body);
  EXPECT_EQ(sSystem::CheckExecute(odd.c_str(), "odd-name.exe", nullptr), 0);
  EXPECT_EQ(Lines(runs), (std::vector<std::string>{"yes " + plain, " " + odd}));
  EXPECT_EQ(access(marker.c_str(), F_OK), -1);
}

TEST_F(Launching, CheckExecuteRefusesACommandOverTheBuffer) {
  std::string runs = dir_ / "runs";
  std::string program = Script("long.exe", "echo ran >> " + runs + "\n");
  std::string prefix = "env VORN_PAD=" + std::string(1023 - program.size() - 14, 'p');
  ASSERT_EQ(prefix.size() + 1 + program.size(), 1023u);
  EXPECT_EQ(sSystem::CheckExecute(program.c_str(), "long.exe", prefix.c_str()), 0);  // fits exactly
  prefix += "p";
  RecordingPause::Clear();
  EXPECT_EQ(sSystem::CheckExecute(program.c_str(), "long.exe", prefix.c_str()), 1);
  EXPECT_EQ(RecordingPause::Calls(), std::vector<int>{30000});
  EXPECT_TRUE(log_.Contains("Comando muito longo"));
  EXPECT_EQ(Lines(runs).size(), 1u);
}

// The descriptors a shell's process holds, one per line, sorted; the
// command lists /proc/$$/fd of the shell (or of the program it became).
std::string Sorted(const std::string& listing) {
  std::vector<int> fds;
  std::istringstream listed(listing);
  for (int fd; listed >> fd;) fds.push_back(fd);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) text += std::to_string(fd) + "\n";
  return text;
}

// The daemon ignores SIGPIPE and a thread may block signals; programs must
// start with neither, and with no descriptor but the standard three: not the
// daemon's own (the capture's pipe, the log file), and not those it inherited
// open from whoever started it (here two, left without close-on-exec).
TEST_F(Launching, ChildrenStartWithCleanSignalsAndDescriptors) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  const int inherited = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(inherited, 0);
  ASSERT_EQ(57, dup2(inherited, 57));
  const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  const std::string status_lines = "grep -E '^Sig(Blk|Ign)' /proc/self/status";
  // Whether the shell (or the program it became) holds the inherited one.
  const std::string probe = "if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo none; fi";

  EXPECT_EQ(sConsole::ExecuteCommand(status_lines.c_str()).str(), clean);
  // The capturing shell holds exactly the standard three.
  EXPECT_EQ(Sorted(sConsole::ExecuteCommand("ls /proc/$$/fd; true").str()), "0\n1\n2\n");
  const std::string out = dir_ / "status";
  EXPECT_EQ(sConsole::Execute(status_lines.c_str(), ("> " + out).c_str()), 0);
  EXPECT_EQ(ReadFile(out), clean);
  EXPECT_EQ(sConsole::Execute(probe.c_str(), ("> " + out).c_str()), 0);
  EXPECT_EQ(ReadFile(out), "none\n");
  EXPECT_EQ(sConsole::ExecuteHelper((probe + " > " + out).c_str()), 0);
  EXPECT_EQ(ReadFile(out), "none\n");
  const std::string checked = dir_ / "checked";
  std::string program =
      Script("status.exe", status_lines + " > " + checked + "\n" + probe + " >> " + checked + "\n");
  EXPECT_EQ(sSystem::CheckExecute(program.c_str(), "status.exe", nullptr), 0);
  EXPECT_EQ(ReadFile(checked), clean + "none\n");
  close(57);
  close(inherited);
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
}

// A helper ends within its bound: its status as Execute gives it, or, when it
// overruns, it is killed with everything its shell started, and said.
TEST_F(Launching, HelperOverItsBoundIsKilledWithWhatItStarted) {
  EXPECT_EQ(3 * 256, sConsole::ExecuteHelper("exit 3", 5000));
  EXPECT_EQ(0, sConsole::ExecuteHelper(nullptr, 5000));
  const std::string child = dir_ / "child";
  const std::string after = dir_ / "after";
  const std::string command = "sleep 1000 & echo $! > " + child + "; wait; touch " + after;
  const int status = sConsole::ExecuteHelper(command.c_str(), 300);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(log_.Contains("Comando sem resposta em 300 ms, encerrado: " + command));
  const int sleeper = std::atoi(ReadFile(child).c_str());
  ASSERT_GT(sleeper, 1);
  EXPECT_TRUE(WaitFor([&] { return !vorn_test::Alive(sleeper); }));
  EXPECT_NE(0, access(after.c_str(), F_OK));
  EXPECT_TRUE(RecordingPause::Calls().empty()) << "the bound is no pause of the daemon's";
}

// A supervising thread waiting on a helper is at work, not waiting on its
// program: a killall that hangs shows that thread as stuck to the watchdog.
TEST_F(Launching, HungHelperIsWorkTheWatchSees) {
  const std::string tools = dir_ / "tools";
  ASSERT_EQ(0, mkdir(tools.c_str(), 0755));
  const std::string hung = dir_ / "hung";
  // Hangs on its first call only, and says where.
  Script("tools/killall", "[ -e " + hung + " ] && exit 0\necho $$ > " + hung + ".tmp\nmv " + hung +
                              ".tmp " + hung + "\nexec sleep 1000\n");
  const std::string old_path = std::getenv("PATH");
  const std::string path = tools + ":" + old_path;
  const char* const pairs[][2] = {{"PATH", path.c_str()}};
  sSystem::SetEnvironment(pairs, 1);
  std::atomic<bool> done{false};
  std::thread supervisor([&] {
    VORN::sWatch::Watch("hung-helper");
    sSystem::KillAll("nothing-such");
    VORN::sWatch::Unwatch();
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return access(hung.c_str(), F_OK) == 0; }));
  const auto stuck = [] {
    const std::vector<std::string> names = VORN::sWatch::Stuck(100);
    return std::find(names.begin(), names.end(), "hung-helper") != names.end();
  };
  EXPECT_TRUE(WaitFor(stuck, std::chrono::seconds(5)));
  kill(std::atoi(ReadFile(hung).c_str()), SIGKILL);
  supervisor.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(stuck());
  const char* const restore[][2] = {{"PATH", old_path.c_str()}};
  sSystem::SetEnvironment(restore, 1);
}

// Like the C library's system: SIGINT and SIGQUIT are ignored while a shell
// runs, and the earlier handling is back afterwards.
TEST_F(Launching, InterruptIgnoredOnlyWhileAShellRuns) {
  struct sigaction handler {};
  handler.sa_handler = [](int) {};
  sigaction(SIGINT, &handler, nullptr);
  std::string gate = dir_ / "gate";
  std::string started = dir_ / "started";
  std::thread shell([&] {
    sConsole::Execute(
        ("touch " + started + "; while [ ! -e " + gate + " ]; do sleep 0.01; done").c_str());
  });
  ASSERT_TRUE(WaitFor([&] { return access(started.c_str(), F_OK) == 0; }));
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  vorn_test::WriteFile(gate, "", 0644);
  shell.join();
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, handler.sa_handler);
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(Launching, ManyThreadsCheckExecuteAtOnce) {
  // Every script is written before any thread starts: a shell spawned while
  // one is still open for writing holds that descriptor until its own exec,
  // and the script could not be run meanwhile ("Text file busy").
  std::vector<std::string> names, programs;
  for (int t = 0; t < 8; ++t) {
    names.push_back("parallel" + std::to_string(t) + ".exe");
    programs.push_back(
        Script(names[t], "echo ran >> " + dir_ / (names[t] + ".runs") + "\nsleep 0.05\n"));
  }
  std::vector<std::thread> threads;
  std::atomic<int> zero{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&zero, program = programs[t], name = names[t]] {
      for (int i = 0; i < 3; ++i) {
        if (sSystem::CheckExecute(program.c_str(), name.c_str(), nullptr) == 0) ++zero;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(zero.load(), 24);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(Lines(dir_ / ("parallel" + std::to_string(t) + ".exe.runs")).size(), 3u);
  }
}

TEST_F(Launching, ExecuteReturnsTheWaitStatus) {
  struct {
    const char* command;
    const char* args;
    int status;
  } cases[] = {
      {"true", nullptr, 0},
      {"exit 3", nullptr, 3 * 256},
      {"exit", "4", 4 * 256},                 // args after one space
      {"-dash-command", nullptr, 127 * 256},  // not a shell option
      {"", nullptr, 0},
      {nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command ? c.command : "(null)");
    EXPECT_EQ(sConsole::Execute(c.command, c.args), c.status);
  }
  EXPECT_EQ(sConsole::Execute(u_string("exit 5")), 5 * 256);
  int killed = sConsole::Execute("kill -9 $$");
  EXPECT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGKILL);
}

TEST_F(Launching, ExecuteCommandReturnsEverythingPrinted) {
  std::string long_line(40000, 'x');
  struct {
    const char* command;
    std::string output;
    int status;
  } cases[] = {
      {"true", "", 0},
      {"exit 2", "", 2 * 256},
      {"printf 'a\\nb\\n'", "a\nb\n", 0},
      {"printf 'no line end'; exit 1", "no line end", 256},
      {"printf 'a\\0b'", std::string("a\0b", 3), 0},
      {"head -c 40000 /dev/zero | tr '\\0' x; echo; echo tail", long_line + "\ntail\n", 0},
      {"echo err >&2", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    int status = -7;
    u_string out = sConsole::ExecuteCommand_Ex(c.command, status, false);
    EXPECT_EQ(out.str(), c.output);
    EXPECT_EQ(status, c.status);
  }
  EXPECT_EQ(sConsole::ExecuteCommand(u_string("echo hi")).str(), "hi\n");
}

TEST_F(Launching, ExecuteCommandEchoWritesUtf8) {
  std::string result;
  std::string shown;
  {
    vorn_test::StdoutCapture capture(dir_ / "stdout");
    int status = 0;
    result = sConsole::ExecuteCommand_Ex(
                 "printf 'S\\343o\\n'; head -c 40000 /dev/zero | tr '\\0' y", status, true)
                 .str();
    shown = capture.Text();
  }
  EXPECT_EQ(result, "S\xE3o\n" + std::string(40000, 'y'));
  EXPECT_EQ(shown, "S\xC3\xA3o\n" + std::string(40000, 'y'));
}

// With no shell to start, Execute answers -1 and the capture status 1.
TEST(LaunchingDeathTest, ShellThatCannotStart) {
  GTEST_FLAG_SET(death_test_style, "fast");
  vorn_test::TempDir dir;
  std::string not_a_program = dir / "not-a-program";
  vorn_test::WriteFile(not_a_program, "", 0644);
  EXPECT_EXIT(
      {
        vorn_test::LogCapture log(dir);
        if (unshare(CLONE_NEWNS) != 0) _exit(10);
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (mount(not_a_program.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) != 0) _exit(11);
        int status = -7;
        bool ok = sConsole::Execute("true") == -1;
        ok = ok && sConsole::ExecuteCommand_Ex("echo hi", status, false).empty() && status == 1;
        ok = ok && log.Contains("fd: 0");
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An unreadable process table counts as "running": nothing is started.
TEST(LaunchingDeathTest, UnreadableProcessTableCountsAsRunning) {
  GTEST_FLAG_SET(death_test_style, "fast");
  vorn_test::TempDir dir;
  chmod(dir.path().c_str(), 0777);
  std::string runs = dir / "runs";
  std::string program = dir / "tool.exe";
  vorn_test::WriteFile(program, "#!/bin/sh\necho ran >> " + runs + "\n", 0755);
  EXPECT_EXIT(
      {
        vorn_test::LogCapture log(dir);
        RecordingPause pause;
        if (unshare(CLONE_NEWNS) != 0) _exit(10);
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (umount2("/proc", MNT_DETACH) != 0 || chmod("/proc", 0) != 0) _exit(11);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(12);
        bool ok = sSystem::CheckExecute(program.c_str(), "tool.exe", nullptr) == 0;
        ok = ok && RecordingPause::Calls() == std::vector<int>{5000};
        ok = ok && log.Contains("JA ESTA RODANDO: tool.exe") && access(runs.c_str(), F_OK) != 0;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "can't open /proc");
}

// A FIFO planted at a program's path is never opened: the checks look at the
// file by stat alone, so neither the service loop nor a launcher stalls on it.
TEST(LaunchingFifo, ProgramChecksNeverOpenTheFile) {
  vorn_test::TempDir dir;
  RecordingPause pause;
  vorn_test::LogCapture log(dir);
  const std::string fifo = dir / "planted.exe";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  std::atomic<int> done{0};
  std::thread t([&] {
    EXPECT_EQ(1, sSystem::CheckExecute(fifo.c_str(), "planted.exe", nullptr));
    VORN::_ExecuteLooping2(fifo, "planted.exe", "-x", "");
    done = 1;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load() == 1; }, std::chrono::seconds(10)))
      << "a check waited on the FIFO";
  if (done.load() != 1) {
    for (int i = 0; i < 2; ++i) {  // let the stuck opens go
      const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      usleep(100000);
      if (w >= 0) close(w);
    }
  }
  t.join();
  EXPECT_EQ(2u, log.CountOf(fifo + kLoggedNotExecutable));
}

using vorn_test::g_retries;
using vorn_test::LiftLimitOnThirdRetry;
using vorn_test::SetProcessLimit;

// fork refused (a process limit): the start is not claimed, the reason is
// logged once for the whole run of failures, and the program starts as soon
// as the limit allows; a failing output capture says why once.
TEST(LaunchingDeathTest, ForkRefusedIsSaidOnceAndTheStartHappensLater) {
  GTEST_FLAG_SET(death_test_style, "fast");
  vorn_test::TempDir dir;
  chmod(dir.path().c_str(), 0777);
  const std::string runs = dir / "runs";
  const std::string program = dir / "tool.exe";
  vorn_test::WriteFile(program, "#!/bin/sh\necho ran >> " + runs + "\n", 0755);
  EXPECT_EXIT(
      {
        vorn_test::LogCapture log(dir);
        VORN::sSystem::SetPauseFunction(&LiftLimitOnThirdRetry);
        if (setgid(54321) != 0 || setuid(54321) != 0) _exit(12);
        if (!SetProcessLimit(1)) _exit(13);  // this process is the one allowed
        int status = 0;
        bool ok = sConsole::ExecuteCommand_Ex("echo hi", status, false).empty() && status == 1;
        ok = ok && sConsole::ExecuteCommand_Ex("echo hi", status, false).empty();
        ok = ok && log.CountOf("fd: 0 (Resource temporarily unavailable)") == 1;
        if (!ok) _exit(14);
        ok = sSystem::CheckExecute(program.c_str(), "tool.exe", nullptr) == 0;
        ok = ok && g_retries.load() == 3 && ReadFile(runs) == "ran\n";
        if (!ok) _exit(15);
        ok = log.CountOf("Falha ao iniciar " + program + ": Resource temporarily unavailable") == 1;
        _exit(ok ? 0 : 16);
      },
      ::testing::ExitedWithCode(0), "");
}

class Looping : public Launching {
 protected:
  void Launch(const std::string& path, const char* name, const char* args, const char* prefix) {
    ++launchers_;
    sSystem::ExecuteLooping(path, name, args, prefix);
  }
  void TearDown() override {
    // Launcher threads never end: park each in its next pause and end their
    // programs (again, should one start in between), so nothing runs on
    // past the test.
    RecordingPause::Park();
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& line : Lines(dir_ / "runs")) {
        pid_t pid = std::atoi(line.c_str());
        if (pid > 0) kill(pid, SIGKILL);
      }
      return RecordingPause::Parked() >= launchers_;
    }));
  }
  // Lines "<pid> <args>" that the instances wrote when they started.
  std::vector<std::string> Starts(const std::string& args) {
    std::vector<std::string> found;
    for (const auto& line : Lines(dir_ / "runs")) {
      if (line.substr(line.find(' ') + 1) == args) found.push_back(line);
    }
    return found;
  }
  std::string Instance() {
    return Script("prog.exe",
                  "echo \"$$ $*\" >> " + dir_ / "runs" + "\nwhile :; do sleep 1; done\n");
  }
  int launchers_ = 0;
};

TEST_F(Looping, TwoPortsKeepTwoInstancesEachSeesOnlyItsOwn) {
  std::string program = Instance();
  // 9190 already runs, started by hand.
  Helper by_hand({program, "-port", "9190"}, "prog.exe");
  ASSERT_GT(by_hand.pid(), 0);
  Launch(program, "prog.exe", "-port 9190", "");
  Launch(program, "prog.exe", "-port 9191", "");
  EXPECT_EQ(RecordingPause::Count(500), 2u);  // each launcher returns after 500 ms

  std::string probe = "JA ESTA RODANDO: prog.exe " + program + " -port 9190";
  ASSERT_TRUE(
      WaitFor([&] { return log_.CountOf(probe) >= 3 && Starts("-port 9191").size() == 1; }));
  EXPECT_TRUE(Starts("-port 9190").empty());
  EXPECT_TRUE(log_.Contains("EXECUTANDO: prog.exe " + program + " -port 9191"));
  EXPECT_TRUE(log_.Contains("RODANDO?: exeName : prog.exe FullName: " + program +
                            " Args    : -port 9190 cmdline : " + program + " -port 9190"));
  EXPECT_GE(RecordingPause::Count(5000), 3u);

  // The hand-started one ends: its launcher starts it; the other is left alone.
  by_hand.Kill();
  ASSERT_TRUE(WaitFor([&] { return Starts("-port 9190").size() == 1; }));
  pid_t first_9191 = std::atoi(Starts("-port 9191")[0].c_str());
  kill(first_9191, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return Starts("-port 9191").size() == 2; }));
  EXPECT_EQ(Starts("-port 9190").size(), 1u);
}

// The process-table walks of a launcher thread at each of its 5000 ms pauses
// (the pause after "JA ESTA RODANDO").
std::mutex g_probe_mutex;
std::vector<std::uint64_t> g_walks_at_probe;  // guarded by g_probe_mutex
void CountingPause(int ms) {
  if (ms == 5000) {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    g_walks_at_probe.push_back(vorn_test::Walks());
  }
  RecordingPause::Pause(ms);
}
std::vector<std::uint64_t> WalksAtProbes() {
  std::lock_guard<std::mutex> lock(g_probe_mutex);
  return g_walks_at_probe;
}

// A launcher whose program was started by hand asks that process at each
// pass, not the table; when it ends, the launcher starts the program.
TEST_F(Looping, PassesOverAHandStartedProgramAskThatProcess) {
  if (!vorn_test::HavePidfd()) GTEST_SKIP() << "no process descriptors here";
  std::string program = Instance();
  Helper by_hand({program, "-port", "9190"}, "prog.exe");
  ASSERT_GT(by_hand.pid(), 0);
  const sSystem::PauseFunction previous = sSystem::SetPauseFunction(CountingPause);
  Launch(program, "prog.exe", "-port 9190", "");
  ASSERT_TRUE(WaitFor([] { return WalksAtProbes().size() >= 4; }));
  sSystem::SetPauseFunction(previous);
  const std::vector<std::uint64_t> walks = WalksAtProbes();
  EXPECT_EQ(walks[0], 2u) << "the first pass: both finders";
  for (size_t i = 1; i < walks.size(); ++i) EXPECT_EQ(walks[i], walks[0]) << "pass " << i;
  EXPECT_GE(log_.CountOf("JA ESTA RODANDO: prog.exe " + program + " -port 9190"), 4u);
  EXPECT_TRUE(Starts("-port 9190").empty());

  by_hand.Kill();
  ASSERT_TRUE(WaitFor([&] { return Starts("-port 9190").size() == 1; }));
}

TEST_F(Looping, EmptyArgumentsNeverCountAsRunning) {
  std::string runs = dir_ / "runs";
  std::string program = Script("quick.exe", "echo \"0 quick\" >> " + runs + "\n");
  Helper lookalike({program, "x"}, "quick.exe");  // "quick.exe " is in its command line
  ASSERT_GT(lookalike.pid(), 0);
  Launch(program, "quick.exe", "", "env VORN_SEEN=1");
  ASSERT_TRUE(WaitFor([&] { return Lines(runs).size() >= 3; }));
  EXPECT_FALSE(log_.Contains("JA ESTA RODANDO"));
  EXPECT_TRUE(log_.Contains("EXECUTANDO: quick.exe env VORN_SEEN=1 " + program));
  EXPECT_GE(RecordingPause::Count(500), 3u);  // the launcher's own, then one after each run
}

TEST_F(Looping, MissingProgramIsRetriedUntilInstalled) {
  std::string program = dir_ / "late.exe";
  Launch(program, "late.exe", "-port 59002", "");
  ASSERT_TRUE(WaitFor([&] { return RecordingPause::Count(2000) >= 2; }));
  EXPECT_TRUE(log_.Contains(program + kLoggedMissing));
  vorn_test::WriteFile(
      program, "#!/bin/sh\necho \"$$ $*\" >> " + dir_ / "runs" + "\nwhile :; do sleep 1; done\n",
      0644);
  ASSERT_TRUE(WaitFor([&] { return log_.Contains(program + kLoggedNotExecutable); }));
  chmod(program.c_str(), 0755);
  ASSERT_TRUE(WaitFor([&] { return Starts("-port 59002").size() == 1; }));
}

TEST(LoopingDirect, ReturnsOnlyForAMissingOrNonExecutableFile) {
  vorn_test::TempDir dir;
  RecordingPause pause;
  std::string plain = dir / "plain.exe";
  vorn_test::WriteFile(plain, "#!/bin/sh\n", 0644);
  VORN::_ExecuteLooping2(dir / "missing.exe", "missing.exe", "-x", "");
  VORN::_ExecuteLooping2(plain, "plain.exe", "", "");
  EXPECT_EQ(RecordingPause::Calls(), (std::vector<int>{2000, 2000}));
}

}  // namespace
