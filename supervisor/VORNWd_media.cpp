// Media and video workers: the local media server (one program, or a
// memory-scaled set of instances in front-proxy mode), the cloud media server
// waiting for its switch, the Windows companion under wine, and the video
// analysis that moves to its cloud program when the deployment says so.
#include <unistd.h>

#include "supervisor/CloudConfig.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_catalog.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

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

// Through the launcher's class, which swaps the environment array safely while
// other threads start programs from it.
void SetWineEnvironment() {
  sSystem::SetEnvironment(kWineEnvironment, sizeof kWineEnvironment / sizeof kWineEnvironment[0]);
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
  if (RowRuns(cloud)) {
    LOGI_AS(origin) << kAlreadyRunning << cloud.image;
    sSystem::Sleep(kRunningPauseMs);
    return;
  }
  VORN_TRACE_AS("tkTEMBRAs_CS", "EXECUTANDO:\r\n%s", kTembraCsCommand);
  ExecuteRecorded(cloud.image, kTembraCsCommand);
  sSystem::Sleep(cloud.pause_after_ms);
}

void Tembra2Pass(const char* origin) {
  const tpSERVICE& companion = Service(tpSVC::tembra2);
  if (!u_FileExists(companion.program)) {
    VORN_TRACE_AS("tembra2", "%s", kWineMissing);
    sSystem::SleepSeconds(kTembra2MissingPauseSeconds);
    return;
  }
  if (u_FileSize(kTembra2Linux) <= 0) {
    VORN_TRACE_AS("tembra2", "%s", kTembra2Missing);
    sSystem::SleepSeconds(kTembra2MissingPauseSeconds);
    return;
  }
  // Set on every pass, also when a running companion is found: programs
  // started afterwards inherit it either way.
  SetWineEnvironment();
  if (RowRuns(companion)) {
    LOGI_AS(origin) << kAlreadyRunning << companion.image;
    sSystem::Sleep(kRunningPauseMs);
    return;
  }
  VORN_TRACE_AS("tembra2", "EXECUTANDO: %s\r\n", kTembra2Command);
  ExecuteRecorded(companion.image, kTembra2Command);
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
  VORN_TRACE("%s", kRecordDots);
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
