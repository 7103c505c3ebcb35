// The daemon's entry: system object, log, resource limits and the choice of
// mode (stop, status, VPN test, console menu, normal run).
#include "supervisor/VORNWd_main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "hal/hal_init.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_operator.h"
#include "supervisor/VORNWd_status.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"
#include "utils/u_result.h"

namespace VORN {
namespace {

constexpr const char kProgramName[] = "vorn-wd";
constexpr const char kArgStopAll[] = "-stop-all";
constexpr const char kArgVpnTest[] = "-vpn-teste";
constexpr const char kArgConsole[] = "-console";
constexpr const char kArgDebug[] = "-debug";
constexpr const char kArgStatus[] = "-status";
constexpr const char kArgJson[] = "-json";
constexpr const char kBuildDate[] = "Build Date: " __DATE__ " " __TIME__;
constexpr const char kStopAll[] = "STOP ALL";
constexpr const char kStarting[] = "INICIANDO....";
constexpr const char kLogInit[] = "Init. Log file: ";
constexpr int kVpnTestStepMs = 10000;
constexpr const char kSignalThread[] = "signals";
constexpr const char kSignalEnds[] =
    " recebido: vorn-wd encerra, os programas que iniciou continuam rodando";
constexpr const char kSignalIgnored[] = " recebido e ignorado";
constexpr const char kNoSignalThread[] =
    "Thread de sinais nao criada: SIGTERM encerra o vorn-wd sem registro";

// The signals the daemon answers itself: SIGTERM (how its unit stops it)
// ends it with status 0, leaving the programs running; the others are said
// and ignored. A hangup means nothing to the daemon, which has no terminal,
// but the interactive modes ("-console", "-vpn-teste") end on it, as any
// program does whose terminal is closed: there SIGHUP keeps the disposition
// it was started with.
struct tpSIGNAL {
  int number;
  const char* name;
  bool ends;
  bool interactive;  // answered in the interactive modes too
};
const tpSIGNAL kSignals[] = {
    {SIGTERM, "SIGTERM", true, true},
    {SIGHUP, "SIGHUP", false, false},
    {SIGUSR1, "SIGUSR1", false, true},
};

// The handler only records: it writes the signal's number to a pipe, and the
// signal thread does the logging (nothing else is safe in a handler).
int g_signal_pipe[2] = {-1, -1};

void RecordSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  ssize_t ignored = write(g_signal_pipe[1], &byte, 1);  // full pipe: already pending
  (void)ignored;
  errno = saved;
}

const tpSIGNAL* FindSignal(int number) {
  for (const tpSIGNAL& sig : kSignals) {
    if (sig.number == number) return &sig;
  }
  return nullptr;
}

[[noreturn]] void SignalLoop() {
  sSystem::SetThreadName(kSignalThread);
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = read(g_signal_pipe[0], &byte, 1);
    if (n != 1) {
      if (n < 0 && errno == EINTR) continue;
      sSystem::Sleep(1000);  // cannot happen with the write end kept open
      continue;
    }
    const tpSIGNAL* sig = FindSignal(byte);
    if (sig == nullptr) continue;
    if (!sig->ends) {
      LOGI << sig->name << kSignalIgnored;
      continue;
    }
    LOGI << sig->name << kSignalEnds;
    fflush(stdout);
    // No exit handlers: the other threads go on using process-wide objects
    // until the very end, and the supervised programs are not ours to stop.
    _exit(0);
  }
}

}  // namespace

namespace {

// The pipe between the handler and the signal thread; false when the system
// refuses it (no descriptors left).
bool OpenSignalPipe() {
  if (g_signal_pipe[0] >= 0) return true;
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
  const int flags = fcntl(g_signal_pipe[1], F_GETFL);
  if (flags >= 0) (void)fcntl(g_signal_pipe[1], F_SETFL, flags | O_NONBLOCK);
  return true;
}

bool StartSignalThread() {
  try {
    std::thread(SignalLoop).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The handlers of the daemon's signals; interactive: those of the
// interactive modes only. False as InstallSignalHandling says.
bool InstallSignals(bool interactive) {
  const bool recorded = OpenSignalPipe() && StartSignalThread();
  for (const tpSIGNAL& sig : kSignals) {
    if (interactive && !sig.interactive) continue;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Without the pipe or the thread nobody would hear of a signal: SIGTERM
    // keeps its default (the process ends), the others are ignored.
    action.sa_handler = recorded ? RecordSignal : (sig.ends ? SIG_DFL : SIG_IGN);
    sigaction(sig.number, &action, nullptr);
  }
  return recorded;
}

}  // namespace

bool InstallSignalHandling() { return InstallSignals(false); }

namespace {

struct tpLIMIT {
  int resource;
  rlim_t hard;
};
const tpLIMIT kLimits[] = {
    {RLIMIT_NOFILE, RLIM_INFINITY},
    {RLIMIT_AS, RLIM_INFINITY},
    {RLIMIT_STACK, 0x4000},
};

[[noreturn]] void VpnTestMode(VORNWd* wd) {
  wd->wd_vorn_vpn();
  for (;;) sSystem::Sleep(kVpnTestStepMs);
}

}  // namespace

void AdjustResourceLimits() {
  for (const tpLIMIT& limit : kLimits) {
    struct rlimit value;
    if (getrlimit(limit.resource, &value) != 0) continue;
    value.rlim_max = limit.hard;
    (void)setrlimit(limit.resource, &value);  // refused: left as it was
  }
}

namespace {

// Exact match from argv[1] on, before the system object holds the arguments.
bool InArgv(int argc, char** argv, const char* arg) {
  for (int i = 1; argv != nullptr && i < argc; ++i) {
    if (argv[i] != nullptr && strcmp(argv[i], arg) == 0) return true;
  }
  return false;
}

}  // namespace

int WdMain(int argc, char** argv, const char* origin) {
  // The modes that only look (or stop) need the path set's texts, never its
  // directories: they run from whatever folder an operator stands in.
  if (InArgv(argc, argv, kArgStatus) || InArgv(argc, argv, kArgStopAll)) u_App_CreateNothing();
  sSystem::Initialize(argc, argv, kProgramName);
  _init(argc, argv);  // the platform, which computes the path set
  sSystem::PrintInformationBlock();
  if (sConsole::HasArg(kArgStatus) && !sConsole::HasArg(kArgStopAll)) {
    PrintStatus(sConsole::HasArg(kArgJson) != 0);
    std::exit(0);
  }
  log_init();
  LOGI_AS(origin) << kBuildDate;
  if (sConsole::HasArg(kArgStopAll)) {
    LOGI_AS(origin) << kStopAll;
    stop_all();
    stop_all();
    std::exit(0);
  }
  LOGI_AS(origin) << kStarting;
  const bool interactive = sConsole::HasArg(kArgVpnTest) || sConsole::HasArg(kArgConsole);
  if (!InstallSignals(interactive)) LOGE_AS(origin) << kNoSignalThread;
  AdjustResourceLimits();
  VORNWd wd;
  if (sConsole::HasArg(kArgVpnTest)) VpnTestMode(&wd);
  if (sConsole::HasArg(kArgConsole)) console_menu(&wd);
  wd.Run();
}

}  // namespace VORN

// A plain function, as main is: its records name "log_init".
void log_init() {
  using namespace VORN;
  static bool done = false;
  if (done) return;
  done = true;
  const u_string file = log::FilePathIn(sPath::LogPath());
  const bool console = sConsole::HasArg(kArgDebug) || sConsole::HasArg(kArgConsole);
  if (log::Init(file, console) != RESULT_OK) {
    // Records are dropped until the file can be opened; say so once.
    fprintf(stderr, "vorn-wd: log file cannot be opened now: %s\n", file.c_str());
  }
  LOGI << kLogInit << file;
}
