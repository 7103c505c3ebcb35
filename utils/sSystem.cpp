// The system object itself: construction before main, Initialize, the
// information block, the accessors, thread names, memory, the replaceable pause and the fatal exit.
#include "utils/sSystem.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "utils/sPath.h"
#include "utils/sWatch.h"

namespace VORN {
namespace {

constexpr const char* kDebugSwitch = "-debug";
constexpr const char* kTcpDebugSwitch = "-tcp-debug";
constexpr const char* kSleepTooLong = "Tempo em segundos muito longo verifique";
constexpr int kMaxSleepSeconds = 180;
constexpr const char* kInfoBlock =
    "\nVORN SYSTEM\nAppName     : %s\nAppPath     : %s\nAppPathBin  : %s\nAppDataPath : %s"
    "\nAppFileName : %s\nAppTempPath : %s\nAppPhotoPath: %s";
constexpr const char* kExitLine =
    "EXIT FROM FUNCTION: %s  CODE: %d\nPressione uma tecla para sair\n";
constexpr const char* kReportEntry = "\n\n%s\n%s\n";
constexpr const char* kReportOwnFiles = "lsof -p %d";
constexpr const char* kReportCommands[] = {"netstat -4lnp", "netstat -4np", "free -h",
                                           "mpstat -m",     "iostat -m",    "lsusb"};

void DefaultPause(int ms) {
  if (ms <= 0) return;
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Constant-initialised, so a static initialiser elsewhere may replace it.
std::atomic<sSystem::PauseFunction> g_pause{&DefaultPause};

// ASCII-only, so the switch test does not depend on the process locale.
bool EqualsIgnoreAsciiCase(const u_string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.length() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = a.at(i), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

void PrintDiagnosticsReport() {
  char own[64];
  std::snprintf(own, sizeof own, kReportOwnFiles, static_cast<int>(getpid()));
  sConsole::Print(kReportEntry, own, sConsole::ExecuteCommand(own).c_str());
  for (const char* command : kReportCommands) {
    sConsole::Print(kReportEntry, command, sConsole::ExecuteCommand(command).c_str());
  }
}

// Makes sure the instance exists before main even when nothing touches it
// during static initialisation.
[[maybe_unused]] sSystem& g_instance_before_main = sSystem::Instance();

}  // namespace

sSystem::sSystem() {
  std::setlocale(LC_ALL, "");
  // Formatted with the C library directly rather than u_string::set_float:
  // this runs during static initialisation, where other files' objects may
  // not exist yet. Same conversion, same result.
  char text[32];
  std::snprintf(text, sizeof text, "%2.2f", static_cast<double>(1234.56f));
  decimal_separator_ = std::strchr(text, '.') ? "." : ",";
}

sSystem& sSystem::Instance() {
  static sSystem instance;
  return instance;
}

void sSystem::Initialize(int argc, char** argv, const char* programName) {
  sSystem& self = Instance();
  self.program_name_ = programName;
  self.arguments_.clear();
  for (int i = 0; argv && i < argc; ++i) self.arguments_.emplace_back(argv[i]);
  for (const u_string& arg : self.arguments_) {
    if (EqualsIgnoreAsciiCase(arg, kDebugSwitch)) self.debug_ = true;
    if (EqualsIgnoreAsciiCase(arg, kTcpDebugSwitch)) self.tcp_debug_ = true;
  }
  std::signal(SIGPIPE, SIG_IGN);
}

void sSystem::PrintInformationBlock() {
  sSystem& self = Instance();
  if (!self.debug_) return;
  sConsole::Print(kInfoBlock, self.program_name_.c_str(), u_AppPath(nullptr), u_AppPathBin(nullptr),
                  u_AppDataPath(nullptr), u_AppFileName(nullptr), u_AppTempPath(nullptr),
                  u_AppPhotoPath(nullptr));
}

const std::vector<u_string>& sSystem::Arguments() { return Instance().arguments_; }
const u_string& sSystem::ProgramName() { return Instance().program_name_; }
const u_string& sSystem::DecimalSeparator() { return Instance().decimal_separator_; }
bool sSystem::Debug() { return Instance().debug_; }
bool sSystem::TcpDebug() { return Instance().tcp_debug_; }

void sSystem::SetThreadName(const char* name) {
  if (name) prctl(PR_SET_NAME, name, 0, 0, 0);
}

std::uint64_t detail::MemoryBytes(long pages, long page_size) {
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint64_t detail::MemTotalBytes(const std::string& meminfo) {
  static constexpr char kLabel[] = "MemTotal:";
  size_t at = meminfo.rfind(kLabel, 0) == 0 ? 0 : meminfo.find(std::string("\n") + kLabel);
  if (at == std::string::npos) return 0;
  at = meminfo.find(':', at) + 1;
  while (at < meminfo.size() && meminfo[at] == ' ') ++at;
  std::uint64_t kib = 0;
  size_t digits = 0;
  for (; at < meminfo.size() && meminfo[at] >= '0' && meminfo[at] <= '9'; ++at, ++digits) {
    const auto digit = static_cast<std::uint64_t>(meminfo[at] - '0');
    if (kib > (UINT64_MAX / 1024 - digit) / 10) return 0;  // its bytes would not fit
    kib = kib * 10 + digit;
  }
  return digits > 0 && meminfo.compare(at, 3, " kB") == 0 ? kib * 1024 : 0;
}

// The kernel's own count first: for a 32-bit program under qemu-user the C
// library's figure comes from a sysinfo that the emulator cut to 32 bits.
std::uint64_t sSystem::PhysicalMemory() {
  char text[512];
  ssize_t n = -1;
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    do {
      n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
  }
  const std::uint64_t total =
      n > 0 ? detail::MemTotalBytes(std::string(text, static_cast<size_t>(n))) : 0;
  return total != 0 ? total : detail::MemoryBytes(sysconf(_SC_PHYS_PAGES), sysconf(_SC_PAGESIZE));
}

sSystem::PauseFunction sSystem::SetPauseFunction(PauseFunction f) {
  return g_pause.exchange(f ? f : &DefaultPause);
}

// Marked around the call, not inside the default: tests replace the pause.
void sSystem::Sleep(int ms) {
  sWatch::Pausing(ms);
  g_pause.load()(ms);
  sWatch::Busy();
}

void sSystem::Sleep(int first_ms, int then_ms) {
  const bool as_one = g_pause.load() == &DefaultPause && first_ms > 0 && then_ms > 0 &&
                      first_ms <= INT_MAX - then_ms;
  if (as_one) return Sleep(first_ms + then_ms);
  if (first_ms > 0) Sleep(first_ms);
  if (then_ms > 0) Sleep(then_ms);
}

void sSystem::SleepSeconds(int seconds) {
  if (seconds > kMaxSleepSeconds) throw kSleepTooLong;
  Sleep(seconds > 0 ? seconds * 1000 : 0);  // no overflow for large negative values
}

void sSystem::Exit(int code, const char* where, bool quiet) {
  // exit() must run once: a second fatal error while the first one is being
  // reported waits here for the process to end.
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    for (;;) pause();
  }
  if (code != 0 && !quiet) {
    Instance().debug_ = true;
    PrintDiagnosticsReport();
  }
  if (Debug()) sConsole::Write(kExitLine, where ? where : "", code);
  std::exit(code);
}

}  // namespace VORN
