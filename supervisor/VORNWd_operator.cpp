// The operator modes: stop-all, which kills the whole suite by image name, and
// the console menu, which starts single services by hand.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_records.h"
#include "utils/sSystem.h"

namespace VORN {
namespace {

// Stop list.
constexpr const char kStopDaemonHeading[] = "Parando VORN-WD\n";
constexpr const char kStopDaemonCommand[] = "sc stop vorn-wd";
constexpr int kStopDaemonPauseMs = 100;
// The unit restarts the daemon whenever it ends, and a running daemon restarts
// whatever is killed: both go first. Output discarded: on a machine without
// the unit the supervisor is still killed by pid below.
constexpr const char kStopUnitCommand[] = "systemctl stop vorn-wd > /dev/null 2>&1";
// The installed image name, and the one the stop list names.
constexpr const char* kSupervisorImages[] = {"vorn-wd", "vorn-wd.exe"};
constexpr const char kSupervisorKilled[] = "Supervisor ainda rodando, encerrado: ";

struct tpSTOP_GROUP {
  const char* heading;
  const char* const* images;
  size_t count;
};

constexpr const char* kHalvoImages[] = {
    "vorn-cphp-cgi.exe", "vorn-Cpi-cgi.exe", "nginx.exe",     "vorn-nginx.exe",
    "iisexpress.exe",    "halvo.exe",        "nuvrimon2.exe", "pelkost.exe",
    "tembra.exe",        "tembra2.exe",      "olvex.exe",     "quasel.exe",
    "vorn-hwbridge.exe",
};
constexpr const char* kArdexImages[] = {
    "ardex-server.exe",
    "ardex-fcgi.exe",
    "ardex-ws.exe",
    "cloud.exe",
    "ardex-tasks.exe",
    "ardex-messenger.exe",
    "vorn-selvio-c.exe",
    "vorn-video-stream.exe",
    "fendro.exe",
    "fendroqr.exe",
    "fendrolpr.exe",
    "fendrofacial.exe",
    "fendroanalytic.exe",
    "vorn-video.exe",
    "olvex-cloud.exe",
    "vorn-ardex-server-cs.exe",
    "vorn-tembra-cs.exe",
    "vorn-fendro-cs.exe",
    "vorn-cs.exe",
    "vorn-erp-server.exe",
    "vorn-messenger.exe",
    "vorn-monitor.exe",
    "vorn-internet.exe",
    "vorn-devices.exe",
    "vorn-devices2.exe",
    "vorn-wpp-ctw.exe",
    "vorn-zupa-telegram.exe",
    "mattermost",
    "zupa-track-email.exe",
    "vorn-wd.exe",
};
const tpSTOP_GROUP kStopGroups[] = {
    {"Parando VORN-HALVO\n", kHalvoImages, sizeof kHalvoImages / sizeof kHalvoImages[0]},
    {"Parando VORN-ARDEX-SERVER\n", kArdexImages, sizeof kArdexImages / sizeof kArdexImages[0]},
};

// Console menu.
constexpr const char kMenuBanner[] = "\fDravona\n";
constexpr const char* kMenuLines[] = {
    " 1 - Olvex\n",         " 2 - Quasel\n",          " 3 - Halvo\n",
    " 4 - Ardex Server\n",  " 5 - Tembra CLIENT\n",   " 6 - Ardex WebServer CLIENT\n",
    " 7 - cTEMBRA CLOUD\n", " 8 - CLOUD WebServer\n",
};
constexpr int kMenuEntries = 8;
constexpr const char kMenuAlreadyRunning[] = "JA ESTA RODANDO\n";
constexpr int kIdleStepMs = 60000;

// One write for the whole screen, so that log records of the services
// started from the menu never land inside it.
void ShowMenu() {
  std::string screen = kMenuBanner;
  for (const char* line : kMenuLines) screen += line;
  sConsole::Write("%s", screen.c_str());
}

void StartEntry(VORNWd* wd, int entry) {
  switch (entry) {
    case 1:
      wd->olvex();
      break;
    case 2:
      wd->quasel();
      break;
    case 3:
      wd->halvo();
      break;
    case 4:
      wd->ardex();
      break;
    case 5:
      StartThread("tembra", [wd] { wd->tembra(); });
      break;
    case 6:
      StartThread("ardex_fcgi", [wd] { wd->ardex_fcgi(); });
      break;
    case 7:
      StartThread("tkTEMBRAs_CS", [] { tkTEMBRAs_CS(); });
      break;
    case 8:
      StartThread("qorcs", [wd] { wd->qorcs(); });
      break;
    default:
      break;
  }
}

// Standard input is at its end (or broken): no further line will come.
bool InputEnded() { return feof(stdin) || ferror(stdin); }

struct tpKILLED {
  int pid = 0;
  const char* image = "";
};

// Kills every supervisor of root's the unit stop left (one started by hand, or
// under another name), never this stop process, whose own image name is one
// of those searched, and never a process of another user that merely has the
// name. Each is killed through a descriptor of the process found, so a pid
// reused since the scan is never hit. Returns what it killed.
std::vector<tpKILLED> KillSupervisors() {
  std::vector<tpKILLED> killed;
  for (const char* image : kSupervisorImages) {
    std::vector<int> pids;
    if (sSystem::SignalProcesses(image, SIGKILL, &pids) < 0) continue;
    for (int pid : pids) killed.push_back({pid, image});
  }
  // The daemon that writes the status file, known by its pid and start time:
  // under emulation its command line starts with the emulator's path, and its
  // main thread takes a service's name. Killed already when found by name.
  std::vector<int> signalled;
  for (const tpKILLED& k : killed) signalled.push_back(k.pid);
  if (const int writer = SignalStatusWriter(SIGKILL, signalled))
    killed.push_back({writer, kSupervisorImages[0]});
  return killed;
}

}  // namespace

void stop_all() {
  sConsole::Write("%s", kStopDaemonHeading);
  sConsole::Execute(kStopDaemonCommand);
  sConsole::Execute(kStopUnitCommand);
  for (const tpKILLED& k : KillSupervisors()) {
    LOGI << kSupervisorKilled << k.pid << " (" << k.image << ")";
  }
  sSystem::Sleep(kStopDaemonPauseMs);
  for (const tpSTOP_GROUP& group : kStopGroups) {
    sConsole::Write("%s", group.heading);
    for (size_t i = 0; i < group.count; ++i) sSystem::KillAll(group.images[i]);
  }
}

std::vector<std::string> StopListImages() {
  std::vector<std::string> images;
  for (const tpSTOP_GROUP& group : kStopGroups)
    images.insert(images.end(), group.images, group.images + group.count);
  return images;
}

int MenuChoice(const u_string& line) {
  int number = 0;
  try {
    number = line.to_int();
  } catch (const std::exception&) {  // "0x" without a digit, or out of range
    number = 0;
  }
  return number >= 1 && number <= kMenuEntries ? number : 0;
}

void console_menu(VORNWd* wd) {
  bool started[kMenuEntries + 1] = {};
  for (;;) {
    ShowMenu();
    const u_string line = sConsole::ReadLine();
    if (line.empty() && InputEnded()) break;
    const int entry = MenuChoice(line);
    if (entry == 0) continue;
    if (started[entry]) {
      sConsole::Write("%s", kMenuAlreadyRunning);
      continue;
    }
    started[entry] = true;
    StartEntry(wd, entry);
  }
  // Without input the menu cannot go on; what it started stays supervised.
  LOGW << "Entrada do console encerrada: o menu para, os servicos iniciados continuam";
  for (;;) sSystem::Sleep(kIdleStepMs);
}

}  // namespace VORN
