// Media and video workers: the local media server (one program, or a
// memory-scaled set of instances in front-proxy mode), the cloud media server
// waiting for its switch, the Windows companion under wine, and the video
// analysis that moves to its cloud program when the deployment says so.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "supervisor/CloudConfig.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_catalog.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

extern char** environ;

namespace VORN {
namespace {

// Cloud media server.
// The thread takes a first name, then the one it keeps (its row's).
constexpr const char kTembraCsFirstThread[] = "vorn-tembra-cs";
constexpr const char kTembraCsCommand[] =
    "/opt/Dravona/app/vorn-cs/bin/vorn-tembra-cs.exe  > /dev/null 2>&1";
constexpr int kTembraCsWaitMs = 5000;

// A copy already running (left by an earlier run of the daemon, or started by
// hand) is looked at again after this pause instead of started twice.
constexpr const char kAlreadyRunning[] = "JA ESTA RODANDO: ";
constexpr int kRunningPauseMs = 5000;

// Wine companion.
// Under wine the companion runs with its row's image as name (its Windows
// path as argv[0], its file name as the kernel's short name), the name the
// stop list kills; wine is the row's program.
constexpr const char kTembra2Linux[] = "/vorn/app/win/drive_c/vorn/app/brisal/bin/tembra2.exe";
constexpr const char kTembra2Command[] =
    "/vorn/app/linux/bin/wine \"c:/vorn/app/brisal/bin/tembra2.exe\"";
constexpr const char kWineMissing[] = "WINE n\xE3o existe";
constexpr const char kTembra2Missing[] = "tembra2 n\xE3o existe";
constexpr const char* kWineEnvironment[][2] = {{"WINEDEBUG", "-all"},
                                               {"WINEPREFIX", "/vorn/app/win"}};
constexpr int kTembra2MissingPauseSeconds = 30;
constexpr int kTembra2PauseMs = 100;

bool EnvironmentHas(const char* name, const char* value) {
  const char* current = getenv(name);
  return current != nullptr && strcmp(current, value) == 0;
}

// "name=" of entry, or false.
bool IsEntryOf(const char* entry, const char* name) {
  const size_t n = strlen(name);
  return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

[[noreturn]] void FendroCloudLoop() {
  const tpSERVICE& cloud = Service(tpSVC::fendro_cs);
  sSystem::SetThreadName(cloud.thread);
  const u_string path = ServiceProgram(cloud);
  for (;;) sSystem::CheckExecute(path.c_str(), cloud.image, nullptr);
}

// origin: the starter's signature, which the loop's records name.
[[noreturn]] void FendroLoop(const char* origin) {
  const tpSERVICE& local = Service(tpSVC::fendro);
  sSystem::SetThreadName(local.thread);
  const u_string path = ServiceProgram(local);
  for (;;) {
    LOGI_AS(origin) << kRecordDots;
    if (CloudConfig::Device().FendroInCloud()) break;
    sSystem::CheckExecute(path.c_str(), local.image, nullptr);
  }
  FendroCloudLoop();
}

}  // namespace

// The C library's setenv may move the environment array while another thread
// starts a program from it or looks a variable up; here a new array replaces
// the old one in one store and no array or text is ever freed. It changes only
// when a value differs, so after the first pass it costs two lookups.
void SetWineEnvironment() {
  static std::mutex writer;
  std::lock_guard<std::mutex> lock(writer);
  bool same = true;
  for (const auto& var : kWineEnvironment) same = same && EnvironmentHas(var[0], var[1]);
  if (same) return;
  std::vector<char*> entries;
  for (char** ep = environ; ep != nullptr && *ep != nullptr; ++ep) {
    bool replaced = false;
    for (const auto& var : kWineEnvironment) replaced = replaced || IsEntryOf(*ep, var[0]);
    if (!replaced) entries.push_back(*ep);
  }
  static auto* texts = new std::vector<char*>;  // kept reachable, never freed
  for (const auto& var : kWineEnvironment) {
    const std::string entry = std::string(var[0]) + "=" + var[1];
    texts->push_back(strdup(entry.c_str()));
    entries.push_back(texts->back());
  }
  entries.push_back(nullptr);
  char** array = new char*[entries.size()];
  std::copy(entries.begin(), entries.end(), array);
  static auto* arrays = new std::vector<char**>;  // kept reachable, never freed
  arrays->push_back(array);
  __atomic_store_n(&environ, array, __ATOMIC_RELEASE);
}

void tkTEMBRAs_CS() {
  const tpSERVICE& cloud = Service(tpSVC::tembra_cs);
  sSystem::SetThreadName(kTembraCsFirstThread);
  sSystem::SetThreadName(cloud.thread);
  while (!CloudConfig::Device().TembraInCloud()) sSystem::Sleep(kTembraCsWaitMs);
  if (!haproxy_configured()) {
    for (;;) TembraCsPass(__PRETTY_FUNCTION__);
  }
  StartInstances(cloud);
}

void TembraCsPass(const char* origin) {
  const tpSERVICE& cloud = Service(tpSVC::tembra_cs);
  // -1 (process table unreadable) counts as running, as for every service.
  if (sSystem::FindProcess(cloud.image, nullptr) != 0) {
    LOGI_AS(origin) << kAlreadyRunning << cloud.image;
    sSystem::Sleep(kRunningPauseMs);
    return;
  }
  VORN_TRACE("EXECUTANDO:\r\n%s", kTembraCsCommand);
  sConsole::Execute(kTembraCsCommand);
  sSystem::Sleep(cloud.pause_after_ms);
}

void Tembra2Pass(const char* origin) {
  const tpSERVICE& companion = Service(tpSVC::tembra2);
  if (!u_FileExists(companion.program)) {
    VORN_TRACE("%s", kWineMissing);
    sSystem::SleepSeconds(kTembra2MissingPauseSeconds);
    return;
  }
  if (u_FileSize(kTembra2Linux) <= 0) {
    VORN_TRACE("%s", kTembra2Missing);
    sSystem::SleepSeconds(kTembra2MissingPauseSeconds);
    return;
  }
  // Set on every pass, also when a running companion is found: programs
  // started afterwards inherit it either way.
  SetWineEnvironment();
  if (sSystem::FindProcess(companion.image, nullptr) != 0) {
    LOGI_AS(origin) << kAlreadyRunning << companion.image;
    sSystem::Sleep(kRunningPauseMs);
    return;
  }
  VORN_TRACE("EXECUTANDO: %s\r\n", kTembra2Command);
  sConsole::Execute(kTembra2Command);
  sSystem::Sleep(kTembra2PauseMs);
}

void VORNWd::tembra() {
  const tpSERVICE& local = Service(tpSVC::tembra);
  sSystem::SetThreadName(local.thread);
  const u_string path = ServiceProgram(local);
  StartThread("tkTEMBRAs_CS", [] { tkTEMBRAs_CS(); });
  if (CloudConfig::Device().TembraInCloud()) return;
  if (haproxy_configured()) {
    StartInstances(local);
    return;
  }
  VORN_TRACE("...");
  for (;;) {
    sSystem::CheckExecute(path.c_str(), local.image, nullptr);
    sSystem::Sleep(local.pause_after_ms);
  }
}

void VORNWd::tembra2() {
  StartThread("tembra2", [] {
    sSystem::SetThreadName(Service(tpSVC::tembra2).thread);
    for (;;) Tembra2Pass(__PRETTY_FUNCTION__);
  });
}

void VORNWd::fendro() {
  LOGI << kRecordDots;
  StartThread("fendro", [] { FendroLoop(__PRETTY_FUNCTION__); });
}

}  // namespace VORN
