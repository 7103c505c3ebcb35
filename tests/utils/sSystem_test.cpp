// The system object: construction before main, Initialize and its switches,
// the information block, the replaceable pause, SleepSeconds, thread names,
// memory and Exit with its diagnostics report. Initialize and Exit run in child processes.
#include "utils/sSystem.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/utils/sSystem_test_util.h"
#include "utils/sPath.h"

using VORN::sConsole;
using VORN::sSystem;
using vorn_test::ReadFile;
using vorn_test::RecordingPause;

namespace {

constexpr const char* kPrintSeparatorEnv = "VORN_TEST_PRINT_SEPARATOR";

// Separator mode: prints the decimal separator found at construction (under
// the locale of the environment) and ends, before main.
void PrintSeparatorHook(int, char**, char**) {
  // Without the variable the hook returns and the binary runs as a normal test binary; only the
  // children started by CommaLocaleGivesCommaSeparator set it.
  if (!std::getenv(kPrintSeparatorEnv)) return;
  std::printf("[%s]", sSystem::DecimalSeparator().c_str());
  // The flush is needed because _exit skips stdio's buffers, and stdout into a pipe is fully
  // buffered, so the text would otherwise be lost.
  std::fflush(stdout);
  _exit(0);
}
// The loader calls each pointer in .init_array before main with argc, argv and envp; `used` keeps
// the otherwise unreferenced variable from being dropped.
__attribute__((section(".init_array"),
               used)) void (*print_separator_hook)(int, char**, char**) = &PrintSeparatorHook;

// Runs Initialize on a copy of args (kept for the life of the child, as
// _init keeps argv).
void InitializeWith(std::vector<std::string> args) {
  // Both vectors are static so the pointers handed to Initialize stay valid after this returns;
  // argv is cleared first so a second call holds no pointers into the old strings.
  static std::vector<std::string> kept;
  static std::vector<char*> argv;
  kept = std::move(args);
  argv.clear();
  // The pointers are taken only after kept is filled, so no later growth of kept can move the
  // string buffers under them.
  for (auto& a : kept) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // The trailing nullptr is not counted: four args give argc 4 with argv[4] null.
  sSystem::Initialize(static_cast<int>(kept.size()), argv.data(), "vorn-wd");
}

// In this file Initialize only runs inside EXPECT_EXIT children, so the parent's object still
// holds its defaults here.
TEST(SystemObject, ExistsBeforeInitialize) {
  EXPECT_TRUE(sSystem::Arguments().empty());
  EXPECT_FALSE(sSystem::Debug());
  EXPECT_FALSE(sSystem::TcpDebug());
  EXPECT_EQ(sSystem::DecimalSeparator().str(), ".");  // the tests run without a locale
  EXPECT_EQ(sConsole::HasArg("-debug"), 0);
}

TEST(SystemObject, CommaLocaleGivesCommaSeparator) {
  vorn_test::TempDir dir;
  std::string locales = dir / "locales";
  mkdir(locales.c_str(), 0755);
  // The locale is built into a private directory, so no installed pt_BR is needed; if it cannot be
  // built the test is skipped rather than failed.
  if (sConsole::Execute(
          ("localedef -i pt_BR -f UTF-8 " + locales + "/pt_BR.UTF-8 >/dev/null 2>&1").c_str()) !=
      0) {
    GTEST_SKIP() << "localedef cannot build pt_BR here";
  }
  std::string self(4096, '\0');
  // readlink returns the length written and adds no terminator, so the buffer is cut to that
  // length.
  self.resize(static_cast<size_t>(readlink("/proc/self/exe", &self[0], self.size())));
  // LOCPATH points glibc at the private locale directory; the child is this binary again, and the
  // hook prints before gtest starts, so its whole output is the bracketed separator.
  std::string env = std::string(kPrintSeparatorEnv) + "=1 LOCPATH=" + locales;
  EXPECT_EQ(sConsole::ExecuteCommand(("env " + env + " LC_ALL=pt_BR.UTF-8 " + self).c_str()).str(),
            "[,]");
  // The same binary under LC_ALL=C gives a dot, showing the separator follows the environment.
  EXPECT_EQ(sConsole::ExecuteCommand(("env " + env + " LC_ALL=C " + self).c_str()).str(), "[.]");
}

TEST(SystemObjectDeathTest, InitializeSwitchesIgnoreCaseButHasArgDoesNot) {
  // "fast" forks the child at EXPECT_EXIT without re-running the binary.
  GTEST_FLAG_SET(death_test_style, "fast");
  vorn_test::TempDir dir;
  std::string out = dir / "stdout";
  // Gtest assertions made in the child cannot reach the parent, so every check is folded into ok
  // and reported through the exit code.
  EXPECT_EXIT(
      {
        vorn_test::StdoutCapture capture(out);
        signal(SIGPIPE, SIG_DFL);
        InitializeWith({"/opt/app/bin/vorn-wd", "-Debug", "-TCP-DEBUG", "-debugx"});
        sSystem::PrintInformationBlock();
        bool ok = sSystem::Debug() && sSystem::TcpDebug();
        ok = ok && sConsole::HasArg("-debug") == 0 && sConsole::HasArg("-Debug") == 1;
        ok =
            ok && sConsole::HasArg("/opt/app/bin/vorn-wd") == 1 && sConsole::HasArg("-debugx") == 1;
        ok = ok && sConsole::HasArg("-debu") == 0 && sConsole::HasArg(nullptr) == 0;
        ok = ok && sSystem::Arguments().size() == 4 && sSystem::ProgramName() == "vorn-wd";
        struct sigaction pipe_action {};
        sigaction(SIGPIPE, nullptr, &pipe_action);
        ok = ok && pipe_action.sa_handler == SIG_IGN;
        std::string block = std::string("\nVORN SYSTEM\nAppName     : vorn-wd\nAppPath     : ") +
                            u_AppPath(nullptr) + "\nAppPathBin  : " + u_AppPathBin(nullptr) +
                            "\nAppDataPath : " + u_AppDataPath(nullptr) +
                            "\nAppFileName : " + u_AppFileName(nullptr) +
                            "\nAppTempPath : " + u_AppTempPath(nullptr) +
                            "\nAppPhotoPath: " + u_AppPhotoPath(nullptr);
        // Initialize itself printed nothing: the block waits for the platform's path set.
        ok = ok && capture.Text().find(block) == 0;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Near misses such as "-debugger", "-tcp-debug2" and a bare "debug" set neither switch, and
// without debug the information block prints nothing.
TEST(SystemObjectDeathTest, InitializeWithoutSwitches) {
  GTEST_FLAG_SET(death_test_style, "fast");
  vorn_test::TempDir dir;
  std::string out = dir / "stdout";
  EXPECT_EXIT(
      {
        vorn_test::StdoutCapture capture(out);
        InitializeWith({"/opt/app/bin/vorn-wd", "-debugger", "-tcp-debug2", "debug"});
        sSystem::PrintInformationBlock();
        bool ok = !sSystem::Debug() && !sSystem::TcpDebug() && sSystem::Arguments().size() == 4;
        ok = ok && capture.Text().find("VORN SYSTEM") == std::string::npos;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Pause, ReplaceableAndRestorable) {
  RecordingPause recording;
  sSystem::Sleep(1234);
  sSystem::Sleep(0);
  EXPECT_EQ(RecordingPause::Calls(), (std::vector<int>{1234, 0}));

  // SetPauseFunction returns the function it replaces; nullptr installs the default pause.
  sSystem::PauseFunction mine = sSystem::SetPauseFunction(nullptr);  // back to the default
  EXPECT_NE(mine, nullptr);
  auto start = std::chrono::steady_clock::now();
  sSystem::Sleep(60);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  start = std::chrono::steady_clock::now();
  // Under the default a negative pause returns at once, well under 50 ms.
  sSystem::Sleep(-5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // Putting mine back returns the default that was in place, which must differ from mine.
  EXPECT_NE(sSystem::SetPauseFunction(mine), mine);  // the default was installed
}

// The thread's voluntary context switches: one per wake-up from a sleep.
long VoluntarySwitches() {
  // /proc/thread-self gives the calling thread's counters, not the whole process's.
  const std::string status = ReadFile("/proc/thread-self/status");
  const size_t at = status.find("voluntary_ctxt_switches:");
  // 24 is the length of the label, so atol starts at the spaces before the number, which it skips;
  // -1 means the line was not found.
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 24);
}

TEST(Pause, TwoPausesInARow) {
  RecordingPause recording;  // a replaced pause still sees each pause, none of 0 or less
  // Sleep with two values reaches a replaced pause as separate calls, dropping any of 0 or less:
  // (0, 3000) gives only 3000 and (10000, -1) only 10000.
  sSystem::Sleep(5000, 500);
  sSystem::Sleep(0, 3000);
  sSystem::Sleep(10000, -1);
  sSystem::Sleep(INT_MAX, INT_MAX);
  EXPECT_EQ(RecordingPause::Calls(), (std::vector<int>{5000, 500, 3000, 10000, INT_MAX, INT_MAX}));

  // The default pause sleeps both at once: the thread wakes once.
  sSystem::PauseFunction mine = sSystem::SetPauseFunction(nullptr);
  const long before = VoluntarySwitches();
  const auto start = std::chrono::steady_clock::now();
  // Two 30 ms pauses under the default make one 60 ms sleep, so the count rises by exactly 1; two
  // separate sleeps would add 2.
  sSystem::Sleep(30, 30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(VoluntarySwitches() - before, 1);
  sSystem::SetPauseFunction(mine);
}

TEST(Pause, SleepSecondsUpTo180) {
  RecordingPause recording;
  // Seconds reach the pause times 1000, 180 giving 180000; negative values, INT_MIN included,
  // reach it as 0.
  for (int seconds : {0, 2, 180, -1, INT_MIN}) sSystem::SleepSeconds(seconds);
  EXPECT_EQ(RecordingPause::Calls(), (std::vector<int>{0, 2000, 180000, 0, 0}));
  RecordingPause::Clear();
  // Past 180 seconds SleepSeconds throws a const char* before pausing, so nothing is recorded.
  for (int seconds : {181, INT_MAX}) {
    try {
      sSystem::SleepSeconds(seconds);
      ADD_FAILURE() << seconds << " did not throw";
    } catch (const char* text) {
      EXPECT_STREQ(text, "Tempo em segundos muito longo verifique");
    }
  }
  EXPECT_TRUE(RecordingPause::Calls().empty());
}

TEST(ThreadName, KernelKeepsFifteenBytes) {
  std::string named, after_null;
  // The renaming runs on a thread of its own, so the test runner's main thread keeps its name;
  // SYS_gettid gives the id for the thread's /proc path.
  std::thread([&] {
    std::string comm = "/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm";
    sSystem::SetThreadName("abcdefghijklmnopqrst");
    named = ReadFile(comm);
    sSystem::SetThreadName(nullptr);
    after_null = ReadFile(comm);
  }).join();
  // The kernel keeps 15 bytes of the 20 and comm ends with a newline; a null name leaves the name
  // as it was.
  EXPECT_EQ(named, "abcdefghijklmno\n");
  EXPECT_EQ(after_null, named);
}

TEST(PhysicalMemory, MemTotalLineGivesBytes) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {
      {"MemTotal:        8041232 kB\nMemFree:          123 kB\n", 8041232ULL * 1024},
      {"MemTotal:       5242880 kB\n", 5ULL << 30},  // 5 GiB: past 32 bits
      {"MemFree: 1 kB\nMemTotal: 1048576 kB\n", 1ULL << 30},
      {"MemTotal: 18014398509481983 kB\n", 18014398509481983ULL * 1024},
      {"MemTotal: 18014398509481984 kB\n", 0},  // its bytes would not fit 64 bits
      {"MemTotal: kB\n", 0},
      {"MemTotal: 12 MB\n", 0},
      {"XMemTotal: 12 kB\n", 0},
      {"", 0},
  };
  // Only a line labelled exactly MemTotal with a kB unit counts, wherever it stands;
  // 18014398509481983 kB is 2^54 - 1, which times 1024 still fits 64 bits, while 2^54 kB would be
  // 2^64 bytes and yields 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.bytes, VORN::detail::MemTotalBytes(c.text));
  }
}

TEST(PhysicalMemory, MatchesTheKernelTotal) {
  std::istringstream meminfo(ReadFile("/proc/meminfo"));
  std::string label;
  std::uint64_t kib = 0;
  // Only the first label and number are read, and the assertion below checks that this first line
  // is MemTotal.
  meminfo >> label >> kib;
  ASSERT_EQ(label, "MemTotal:");
  EXPECT_EQ(sSystem::PhysicalMemory(), kib * 1024);
}

// code goes to Exit; status is the exit status the parent expects; report and exit_line say
// whether the diagnostics commands and the EXIT line must appear.
struct ExitCase {
  const char* name;
  bool debug;
  int code;
  bool quiet;
  int status;
  bool report;
  bool exit_line;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitDeathTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitDeathTest, ReportAndExitLine) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const ExitCase& c = GetParam();
  vorn_test::TempDir dir;
  std::string out = dir / "stdout";
  std::string handlers = dir / "handlers";
  // Static so the captureless lambda given to std::atexit can reach it; its file proves Exit ran
  // the atexit handlers.
  static std::string handler_marker;
  handler_marker = handlers;
  EXPECT_EXIT(
      {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        if (c.debug) InitializeWith({"/opt/app/bin/vorn-wd", "-debug"});
        std::atexit([] { vorn_test::WriteFile(handler_marker, "ran", 0644); });
        sSystem::Exit(c.code, "HAL_Timer_Add2", c.quiet);
      },
      ::testing::ExitedWithCode(c.status), "");
  std::string shown = ReadFile(out);
  EXPECT_EQ(ReadFile(handlers), "ran");
  std::string exit_line = "EXIT FROM FUNCTION: HAL_Timer_Add2  CODE: " + std::to_string(c.code) +
                          "\nPressione uma tecla para sair\n";
  EXPECT_EQ(shown.find(exit_line) != std::string::npos, c.exit_line) << shown;
  // Each command is searched from where the previous one was found, so they must appear in this
  // order.
  const char* commands[] = {"\n\nlsof -p ",  "\n\nnetstat -4lnp\n", "\n\nnetstat -4np\n",
                            "\n\nfree -h\n", "\n\nmpstat -m\n",     "\n\niostat -m\n",
                            "\n\nlsusb\n"};
  size_t at = 0;
  for (const char* command : commands) {
    size_t found = shown.find(command, at);
    EXPECT_EQ(found != std::string::npos, c.report) << command;
    if (found != std::string::npos) at = found;
  }
  if (c.report) {
    EXPECT_NE(shown.find("Mem:"), std::string::npos);  // free's output follows its command
    // When the report is shown, the EXIT line follows its last command.
    EXPECT_GT(shown.find(exit_line), shown.find("\n\nlsusb\n"));  // the EXIT line comes last
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitDeathTest,
    ::testing::Values(ExitCase{"ZeroQuietly", false, 0, false, 0, false, false},
                      ExitCase{"CodeButQuiet", false, 3, true, 3, false, false},
                      ExitCase{"ZeroInDebug", true, 0, false, 0, false, true},
                      ExitCase{"QuietInDebug", true, 4, true, 4, false, true},
                      ExitCase{"FatalReports", false, -1, false, 255, true, true}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
