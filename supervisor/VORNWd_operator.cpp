// The operator modes: stop-all, which kills the whole suite (the stop list by
// image name, then the rest of the suite's table as the supervisor finds it),
// and the console menu, which starts single services by hand.
#include "supervisor/VORNWd_operator.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_loops.h"
#include "supervisor/VORNWd_media.h"
#include "supervisor/VORNWd_records.h"
#include "supervisor/runVpn.h"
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

// The rest of the suite is asked to end (SIGTERM: a server's master then takes
// its workers, which run as another user, along) and killed once this has
// passed.
constexpr int kSuiteGraceMs = 5000;
constexpr int kSuiteStepMs = 100;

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

// What each entry starts, as the run sequence starts it: its row's step,
// or (7) the cloud media thread, which the local media step starts too.
struct tpMENU_ENTRY {
  tpSVC step;
  void (*start)();  // instead of the step
};
constexpr tpMENU_ENTRY kMenuStarts[kMenuEntries] = {
    {tpSVC::olvex, nullptr},
    {tpSVC::quasel, nullptr},
    {tpSVC::halvo, nullptr},
    {tpSVC::ardex, nullptr},
    {tpSVC::tembra, nullptr},
    {tpSVC::ardex_fcgi, nullptr},
    {tpSVC::tembra_cs, StartCloudMedia},
    {tpSVC::qorcs, nullptr},
};

void StartEntry(VORNWd* wd, int entry) {
  const tpMENU_ENTRY& start = kMenuStarts[entry - 1];
  if (start.start != nullptr) {
    start.start();
  } else {
    StartStep(wd, Service(start.step));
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

// How the stop finds one program of the suite's table that the stop list
// does not name: by its program name (every instance of it, and a server's
// root processes, whose kernel name is the program's), or, for one that has
// none, by the command-line texts its supervisor looks for.
struct tpSTOP_RULE {
  const char* name = nullptr;
  std::vector<std::string> texts;
};

bool Listed(const std::vector<std::string>& listed, const char* image) {
  return std::find(listed.begin(), listed.end(), image) != listed.end();
}

// The command-line texts of a row that has no program name of its own.
std::vector<std::string> RowTexts(const tpSERVICE& row) {
  std::vector<std::string> texts;
  if (row.probe == tpPROBE::tunnel) {
    texts.push_back(VpnTunnelCommandPrefix());  // whichever VPN entry the device has
  } else if (row.probe == tpPROBE::command) {
    for (const char* text : row.texts) {
      if (text != nullptr) texts.push_back(text);
    }
  }
  return texts;
}

// Every program of the suite's table the stop list leaves out, in table order.
std::vector<tpSTOP_RULE> RestOfSuite() {
  const std::vector<std::string> listed = StopListImages();
  std::vector<tpSTOP_RULE> rules;
  size_t count = 0;
  const tpSERVICE* suite = Suite(&count);
  for (size_t i = 0; i < count; ++i) {
    tpSTOP_RULE rule;
    if (suite[i].image != nullptr) {
      if (Listed(listed, suite[i].image)) continue;
      rule.name = suite[i].image;
    } else {
      rule.texts = RowTexts(suite[i]);
      if (rule.texts.empty()) continue;  // no program of its own
    }
    rules.push_back(rule);
  }
  return rules;
}

// A live process of root's (a zombie or kernel thread shows no command line)
// that one of the rules finds.
bool InSuite(const tpPROCESS& process, const std::vector<tpSTOP_RULE>& rules) {
  if (process.cmdline.empty()) return false;
  for (const tpSTOP_RULE& rule : rules) {
    if (rule.name != nullptr && sSystem::ProcessHasName(process, rule.name, nullptr)) return true;
    for (const std::string& text : rule.texts) {
      if (sSystem::ProcessHasCommand(process, text.c_str())) return true;
    }
  }
  return false;
}

// The pids of the processes the rules find now; empty when /proc is unreadable.
std::vector<int> SuitePids(const std::vector<tpSTOP_RULE>& rules) {
  std::vector<tpPROCESS> table;
  std::vector<int> pids;
  if (sSystem::ListProcesses(&table) < 0) return pids;
  for (const tpPROCESS& process : table) {
    if (InSuite(process, rules)) pids.push_back(process.pid);
  }
  return pids;
}

// Sends sig to every process the rules find, each through a descriptor of
// the process and only while it is still found so (a pid reused since the
// scan is never hit). Returns how many were signalled.
int SignalSuite(const std::vector<tpSTOP_RULE>& rules, int sig) {
  int signalled = 0;
  for (int pid : SuitePids(rules)) {
    const auto still_found = [&rules, pid] {
      const std::vector<int> now = SuitePids(rules);
      return std::find(now.begin(), now.end(), pid) != now.end();
    };
    signalled += sSystem::SignalProcessIf(pid, sig, still_found) ? 1 : 0;
  }
  return signalled;
}

// What the stop list leaves running: asked to end, then killed.
void StopRestOfSuite() {
  const std::vector<tpSTOP_RULE> rules = RestOfSuite();
  if (SignalSuite(rules, SIGTERM) == 0) return;
  for (int waited = 0; waited < kSuiteGraceMs && !SuitePids(rules).empty();
       waited += kSuiteStepMs) {
    sSystem::Sleep(kSuiteStepMs);
  }
  SignalSuite(rules, SIGKILL);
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
  // An operator who stops all expects all stopped: the servers and programs
  // the list does not name too, root's only.
  StopRestOfSuite();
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
