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
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

extern char** environ;

namespace VORN {
namespace {

// Local media server.
constexpr const char kTembraThread[] = "tembra";
constexpr const char kTembraImage[] = "tembra.exe";
constexpr int kTembraPauseMs = 500;
constexpr int kTembraInstancePauseMs = 5;
constexpr unsigned long kGiB = 1073741824UL;

// A media instance: argument format and the memory it needs (bytes, strictly
// more; none for the first).
struct tpMEDIA_INSTANCE {
  const char* format;
  int port;
  bool always;
  unsigned long above;
};
const tpMEDIA_INSTANCE kTembraInstances[] = {
    {"-port %d", 59002, true, 0},
    {"-port %d -only-detect", 59003, false, 4 * kGiB},
    {"-port %d -only-detect", 59004, false, 8 * kGiB},
    {"-port %d -only-detect", 59005, false, 16 * kGiB},
};

// Cloud media server.
constexpr const char kTembraCsThread[] = "vorn-tembra-cs";
constexpr const char kTembraCsThread2[] = "TEMBRACS";
constexpr const char kTembraCsProgram[] = "/opt/Dravona/app/vorn-cs/bin/vorn-tembra-cs.exe";
constexpr const char kTembraCsImage[] = "vorn-tembra-cs.exe";
constexpr const char kTembraCsCommand[] =
    "/opt/Dravona/app/vorn-cs/bin/vorn-tembra-cs.exe  > /dev/null 2>&1";
constexpr const char kTembraCsArgs[] = "-port %d";
constexpr int kTembraCsPort = 59002;
constexpr int kTembraCsWaitMs = 5000;
constexpr int kTembraCsPauseMs = 500;

// A copy already running (left by an earlier run of the daemon, or started by
// hand) is looked at again after this pause instead of started twice.
constexpr const char kAlreadyRunning[] = "JA ESTA RODANDO: ";
constexpr int kRunningPauseMs = 5000;

// Wine companion.
constexpr const char kTembra2Thread[] = "tembra2";
constexpr const char kWine[] = "/vorn/app/linux/bin/wine";
constexpr const char kTembra2Linux[] = "/vorn/app/win/drive_c/vorn/app/brisal/bin/tembra2.exe";
// Under wine the companion runs with this name (its Windows path as argv[0],
// its file name as the kernel's short name), the name the stop list kills.
constexpr const char kTembra2Image[] = "tembra2.exe";
constexpr const char kTembra2Command[] =
    "/vorn/app/linux/bin/wine \"c:/vorn/app/brisal/bin/tembra2.exe\"";
constexpr const char kWineMissing[] = "WINE n\xE3o existe";
constexpr const char kTembra2Missing[] = "tembra2 n\xE3o existe";
constexpr const char* kWineEnvironment[][2] = {{"WINEDEBUG", "-all"},
                                               {"WINEPREFIX", "/vorn/app/win"}};
constexpr int kTembra2MissingPauseSeconds = 30;
constexpr int kTembra2PauseMs = 100;

// Video analysis.
constexpr const char kFendroThread[] = "fendro";
constexpr const char kFendroImage[] = "fendro.exe";
constexpr const char kFendroCsThread[] = "vorn-fendro-cs";
constexpr const char kFendroCsImage[] = "vorn-fendro-cs.exe";

bool Wanted(const tpMEDIA_INSTANCE& instance, unsigned long memory) {
  return instance.always || memory > instance.above;
}

u_string InstanceArgs(const tpMEDIA_INSTANCE& instance) {
  u_string args;
  args.assign_format(instance.format, instance.port);
  return args;
}

void StartTembraInstances(const u_string& path) {
  for (const tpMEDIA_INSTANCE& instance : kTembraInstances) {
    if (!Wanted(instance, sSystem::PhysicalMemory())) continue;
    sSystem::ExecuteLooping(path, kTembraImage, InstanceArgs(instance), "");
    sSystem::Sleep(kTembraInstancePauseMs);
  }
}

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
  sSystem::SetThreadName(kFendroCsThread);
  const u_string path = Files::VORNCS_BinPath(kFendroCsImage);
  for (;;) sSystem::CheckExecute(path.c_str(), kFendroCsImage, nullptr);
}

// origin: the starter's signature, which the loop's records name.
[[noreturn]] void FendroLoop(const char* origin) {
  sSystem::SetThreadName(kFendroThread);
  const u_string path = sPath::AppPathBin().append(kFendroImage);
  for (;;) {
    LOGI_AS(origin) << "...";
    if (CloudConfig::Device().FendroInCloud()) break;
    sSystem::CheckExecute(path.c_str(), kFendroImage, nullptr);
  }
  FendroCloudLoop();
}

}  // namespace

std::vector<std::string> TembraInstanceArgs(unsigned long memory) {
  std::vector<std::string> args;
  for (const tpMEDIA_INSTANCE& instance : kTembraInstances) {
    if (Wanted(instance, memory)) args.push_back(InstanceArgs(instance).str());
  }
  return args;
}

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
  sSystem::SetThreadName(kTembraCsThread);
  sSystem::SetThreadName(kTembraCsThread2);
  while (!CloudConfig::Device().TembraInCloud()) sSystem::Sleep(kTembraCsWaitMs);
  if (!haproxy_configured()) {
    for (;;) TembraCsPass(__PRETTY_FUNCTION__);
  }
  u_string args;
  args.assign_format(kTembraCsArgs, kTembraCsPort);
  sSystem::ExecuteLooping(kTembraCsProgram, kTembraCsImage, args, "");
}

void TembraCsPass(const char* origin) {
  // -1 (process table unreadable) counts as running, as for every service.
  if (sSystem::FindProcess(kTembraCsImage, nullptr) != 0) {
    LOGI_AS(origin) << kAlreadyRunning << kTembraCsImage;
    sSystem::Sleep(kRunningPauseMs);
    return;
  }
  VORN_TRACE("EXECUTANDO:\r\n%s", kTembraCsCommand);
  sConsole::Execute(kTembraCsCommand);
  sSystem::Sleep(kTembraCsPauseMs);
}

void Tembra2Pass(const char* origin) {
  if (!u_FileExists(kWine)) {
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
  if (sSystem::FindProcess(kTembra2Image, nullptr) != 0) {
    LOGI_AS(origin) << kAlreadyRunning << kTembra2Image;
    sSystem::Sleep(kRunningPauseMs);
    return;
  }
  VORN_TRACE("EXECUTANDO: %s\r\n", kTembra2Command);
  sConsole::Execute(kTembra2Command);
  sSystem::Sleep(kTembra2PauseMs);
}

void VORNWd::tembra() {
  sSystem::SetThreadName(kTembraThread);
  const u_string path = sPath::AppPathBin().append(kTembraImage);
  StartThread("tkTEMBRAs_CS", [] { tkTEMBRAs_CS(); });
  if (CloudConfig::Device().TembraInCloud()) return;
  if (haproxy_configured()) {
    StartTembraInstances(path);
    return;
  }
  VORN_TRACE("...");
  for (;;) {
    sSystem::CheckExecute(path.c_str(), kTembraImage, nullptr);
    sSystem::Sleep(kTembraPauseMs);
  }
}

void VORNWd::tembra2() {
  StartThread("tembra2", [] {
    sSystem::SetThreadName(kTembra2Thread);
    for (;;) Tembra2Pass(__PRETTY_FUNCTION__);
  });
}

void VORNWd::fendro() {
  LOGI << "...";
  StartThread("fendro", [] { FendroLoop(__PRETTY_FUNCTION__); });
}

}  // namespace VORN
