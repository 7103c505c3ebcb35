// The run sequence: sleep targets masked, the once-per-boot initialisation
// script, the front proxy, then every service started in a fixed order, 150 ms
// apart; afterwards the main thread only wakes once a minute.
#include "supervisor/VORNWd_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "supervisor/ThreadRetry.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_loops.h"
#include "supervisor/VORNWd_notify.h"
#include "supervisor/VORNWd_records.h"
#include "supervisor/VORNWd_status.h"
#include "supervisor/VORNWd_vpn_server.h"
#include "supervisor/VORNWd_wpp.h"
#include "supervisor/runVpn.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"
#include "utils/u_datetime.h"
#include "utils/u_result.h"

namespace VORN {
namespace {

constexpr const char kMaskSleepTargets[] =
    "systemctl mask sleep.target suspend.target hibernate.target hybrid-sleep.target > "
    "/dev/null 2>&1";
constexpr const char kInitScript[] = "/var/vorn/bin/init.sh";
constexpr const char kRunMarker[] = "/run/lock/vorninit";
constexpr const char kRunMarkerText[] = "Executado: /var/vorn/bin/init.sh em: ";
constexpr const char kRunMarkerTemp[] = "/run/lock/vorninit.XXXXXX";
constexpr mode_t kRunMarkerMode = 0644;
constexpr const char kRunMarkerForeign[] = "Marcador nao gravado pelo root, substituido: ";
constexpr const char kHaproxyConfig[] = "/var/vorn/.etc/haproxy/haproxy-ardex.conf";
constexpr int kStartPauseMs = 150;
constexpr int kIdleStepMs = 60000;

// Every step of the suite's table, 150 ms apart.
void StartServices(VORNWd* wd) {
  size_t count = 0;
  const tpSERVICE* suite = Suite(&count);
  std::vector<const tpSERVICE*> steps;
  for (size_t i = 0; i < count; ++i) {
    if (LeadsGroup(suite[i])) steps.push_back(&suite[i]);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    StartStep(wd, *steps[i]);
    if (i + 1 < steps.size()) sSystem::Sleep(kStartPauseMs);
  }
}

}  // namespace

bool haproxy_configured() {
  return u_FileExists(kHaproxyConfig) && u_FileExists(Service(tpSVC::front_proxy).program);
}

namespace {

// The marker lies in a folder every user may write (1777): it counts as the
// script's run only as root writes it, a regular file of root's with one name
// (not a link, FIFO or directory, not someone's file, not a hard link).
bool RunMarkerCounts() {
  struct stat st {};
  return lstat(kRunMarker, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

bool RunMarkerPresent() {
  struct stat st {};
  return lstat(kRunMarker, &st) == 0;
}

// A directory at the marker's path (a rename cannot replace it with a file)
// goes aside under a fresh name of root's; its content is left alone.
void MoveDirectoryAside() {
  struct stat st {};
  if (lstat(kRunMarker, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::string aside = kRunMarkerTemp;
  if (mkdtemp(&aside[0]) == nullptr) return;
  if (rename(kRunMarker, aside.c_str()) != 0) rmdir(aside.c_str());
}

bool WriteWhole(int fd, const u_string& text) {
  size_t done = 0;
  while (done < text.length()) {
    const ssize_t w = write(fd, text.c_str() + done, text.length() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Writes the marker through a temporary file of a name nobody can foresee (any
// user could take a fixed one in that folder first), then renames it over
// whatever is at the path: a file, link or FIFO someone put there is replaced,
// never written through. Returns: RESULT_OK; RESULT_EOF when the temporary
// file cannot be created; RESULT_FILE_WRITE_ERROR when it cannot be written;
// RESULT_FILE_ERROR when the rename fails. On failure no temporary is left.
int WriteRunMarker(const u_string& text) {
  MoveDirectoryAside();
  std::string temp = kRunMarkerTemp;
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return RESULT_EOF;
  const bool written = WriteWhole(fd, text) && fchmod(fd, kRunMarkerMode) == 0;
  if (close(fd) != 0 || !written) {
    unlink(temp.c_str());
    return RESULT_FILE_WRITE_ERROR;
  }
  if (rename(temp.c_str(), kRunMarker) != 0) {
    unlink(temp.c_str());
    return RESULT_FILE_ERROR;
  }
  return RESULT_OK;
}

}  // namespace

void RunInitScriptOnce(const char* origin) {
  if (!u_FileExists(kInitScript) || RunMarkerCounts()) return;
  if (RunMarkerPresent()) LOGW_AS(origin) << kRunMarkerForeign << kRunMarker;
  LOGI_AS(origin) << "Executando: " << kInitScript;
  sConsole::Execute(kInitScript);
  const u_string marker = u_string(kRunMarkerText).append(sDateTime::Now().Stamp());
  const int rc = WriteRunMarker(marker);
  if (rc != RESULT_OK) {
    LOGE_AS(origin) << "Marcador de execucao nao gravado: " << kRunMarker << ": " << ResultName(rc);
  }
}

void VORNWd::wd_vorn_vpn() { StartVpnClientManager(); }

void VORNWd::tkVpnServer() { StartVpnServer(Service(tpSVC::vpn_server).origin); }

void VORNWd::vorn_wpp() { StartMessagingConnector(); }

void VORNWd::Run() {
  LOGI << "VORN-WD - Iniciado. ConfigFile: " << Files::ARDEX_ConfigFileName();
  sConsole::Execute(kMaskSleepTargets);
  RunInitScriptOnce(__PRETTY_FUNCTION__);
  // Every start and end the launchers see goes into the status file.
  sSystem::SetRunObserver(RecordRunEvent);
  StartWhenPossible("status", [](std::string* why) { return StartStatusFile(why); });
  StartServices(this);  // the front proxy first
  // Nothing of this happens outside a unit.
  if (UnderServiceManager()) NotifyReady(ServiceManagerStatus());
  const int stall_bound_ms = WatchdogStallBoundMs();
  StartWhenPossible("watchdog", [stall_bound_ms](std::string* why) {
    return StartWatchdog(stall_bound_ms, ServiceManagerStatus, why) != RESULT_BUSY;
  });
  VORN_TRACE("%s", kRecordDots);
  IdleRetryingThreads(kIdleStepMs);
}

}  // namespace VORN
