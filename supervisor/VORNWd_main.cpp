// The daemon's entry: system object, log, resource limits and the choice of
// mode (stop, status, VPN test, console menu, normal run).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "supervisor/VORNWd.h"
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
constexpr const char kBuildDate[] = "Build Date: " __DATE__ " " __TIME__;
constexpr const char kStopAll[] = "STOP ALL";
constexpr const char kStarting[] = "INICIANDO....";
constexpr const char kLogInit[] = "Init. Log file: ";
constexpr int kVpnTestStepMs = 10000;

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

void log_init() {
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

int WdMain(int argc, char** argv) {
  sSystem::Initialize(argc, argv, kProgramName);
  if (sConsole::HasArg(kArgStatus) && !sConsole::HasArg(kArgStopAll)) {
    PrintStatus();
    std::exit(0);
  }
  log_init();
  LOGI << kBuildDate;
  if (sConsole::HasArg(kArgStopAll)) {
    LOGI << kStopAll;
    stop_all();
    stop_all();
    std::exit(0);
  }
  LOGI << kStarting;
  AdjustResourceLimits();
  VORNWd wd;
  if (sConsole::HasArg(kArgVpnTest)) VpnTestMode(&wd);
  if (sConsole::HasArg(kArgConsole)) console_menu(&wd);
  wd.Run();
}

}  // namespace VORN
