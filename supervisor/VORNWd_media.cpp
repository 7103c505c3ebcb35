// Media and video workers: the local media server (one program, or a
// memory-scaled set of instances in front-proxy mode), the cloud media server
// waiting for its switch, the Windows companion under wine, and the video
// analysis that moves to its cloud program when the deployment says so.
#include "supervisor/VORNWd_media.h"

#include <unistd.h>

#include "supervisor/CloudConfig.h"
#include "supervisor/ThreadRetry.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_loops.h"
#include "supervisor/VORNWd_run.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

namespace VORN {
namespace {

// Cloud media server.
// The thread takes a first name, then the one it keeps (its row's).
constexpr const char kTembraCsFirstThread[] = "vorn-tembra-cs";
constexpr int kTembraCsWaitMs = 5000;

// A copy already running (left by an earlier run of the daemon, or started by
// hand) is looked at again after this pause instead of started twice.
constexpr const char kAlreadyRunning[] = "JA ESTA RODANDO: %s";
constexpr int kRunningPauseMs = 5000;

// Wine companion.
// The companion seen from Linux; its command and wine are in its row.
constexpr const char kTembra2Linux[] = "/vorn/app/win/drive_c/vorn/app/brisal/bin/tembra2.exe";
constexpr const char kWineMissing[] = "WINE n\xE3o existe";
constexpr const char kTembra2Missing[] = "tembra2 n\xE3o existe";
constexpr const char* kWineEnvironment[][2] = {{"WINEDEBUG", "-all"},
                                               {"WINEPREFIX", "/vorn/app/win"}};
constexpr int kTembra2MissingPauseSeconds = 30;
constexpr int kTembra2PauseMs = 100;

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
  ServiceLoop(Service(tpSVC::fendro_cs));
}

// Wine and the companion's file must both be there; the environment is set
// on every pass, also when a running companion is found: programs started
// afterwards inherit it either way.
bool Tembra2Ready(const char* origin) {
  const char* missing = !u_FileExists(Service(tpSVC::tembra2).program) ? kWineMissing
                        : u_FileSize(kTembra2Linux) <= 0               ? kTembra2Missing
                                                                       : nullptr;
  if (missing != nullptr) {
    VORN_TRACE_AS(PlainName(origin), "%s", missing);
    sSystem::SleepSeconds(kTembra2MissingPauseSeconds);
    return false;
  }
  SetWineEnvironment();
  return true;
}

// The cloud media server in its own loop: no program file test, every run
// waited for, then its row's pause.
const tpPROBED kTembraCsProbe =
    ProbeOf(tpSVC::tembra_cs)
        .Exists(NoFileTest)
        .Running(InformOfImage(kAlreadyRunning, kRunningPauseMs))
        .RunToEnd(nullptr, "EXECUTANDO:\r\n%s", Service(tpSVC::tembra_cs).pause_after_ms);
constexpr tpPROBED kTembra2Probe = ProbeOf(tpSVC::tembra2)
                                       .Ready(Tembra2Ready)
                                       .Running(InformOfImage(kAlreadyRunning, kRunningPauseMs))
                                       .RunToEnd(nullptr, "EXECUTANDO: %s\r\n", kTembra2PauseMs);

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
    for (;;) TembraCsPass(cloud.origin);
  }
  StartInstances(cloud);
}

void StartCloudMedia() {
  StartThread("tkTEMBRAs_CS", [] { tkTEMBRAs_CS(); });
}

void TembraCsPass(const char* origin) { ProbePass(kTembraCsProbe, origin); }

void Tembra2Pass(const char* origin) { ProbePass(kTembra2Probe, origin); }

void VORNWd::tembra() {
  const tpSERVICE& local = Service(tpSVC::tembra);
  sSystem::SetThreadName(local.thread);
  StartCloudMedia();
  if (CloudConfig::Device().TembraInCloud()) return;
  if (haproxy_configured()) {
    StartInstances(local);
    return;
  }
  VORN_TRACE("%s", kRecordDots);
  PassForever(local);
}

void VORNWd::tembra2() {
  StartThread("tembra2", [] {
    sSystem::SetThreadName(Service(tpSVC::tembra2).thread);
    for (;;) Tembra2Pass(Service(tpSVC::tembra2).origin);
  });
}

void VORNWd::fendro() {
  LOGI << kRecordDots;
  StartThread("fendro", [] { FendroLoop(Service(tpSVC::fendro).origin); });
}

}  // namespace VORN
