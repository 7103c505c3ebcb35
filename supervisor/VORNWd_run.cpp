// The run sequence: sleep targets masked, the once-per-boot initialisation
// script, the front proxy, then every service started in a fixed order, 150 ms
// apart; afterwards the main thread only wakes once a minute.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_catalog.h"
#include "supervisor/VORNWd_notify.h"
#include "supervisor/VORNWd_records.h"
#include "supervisor/VORNWd_wpp.h"
#include "supervisor/runVpn.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"
#include "utils/sWatch.h"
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
constexpr int kThreadRetryMs = 1000;
constexpr int kLauncherPauseMs = 500;  // after a launcher's start, as sSystem::ExecuteLooping

// Every step of the suite's table, 150 ms apart: a step with a start of its
// own calls it; a common-loop row without one is started here.
void StartServices(VORNWd* wd) {
  size_t count = 0;
  const tpSERVICE* suite = Suite(&count);
  std::vector<const tpSERVICE*> steps;
  for (size_t i = 0; i < count; ++i) {
    if (LeadsGroup(suite[i])) steps.push_back(&suite[i]);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i]->start != nullptr) {
      steps[i]->start(wd);
    } else {
      StartServiceLoop(*steps[i], steps[i]->starter);
    }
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

// ---- Threads the system refused ------------------------------------------------

namespace {

// A start the system refused: what it starts, and the attempt to repeat.
struct tpPENDING {
  std::string what;
  std::function<bool(std::string*)> start;
};

std::mutex g_pending_mutex;
std::vector<tpPENDING> g_pending;  // guarded by g_pending_mutex
bool g_retrier_running = false;    // guarded by g_pending_mutex

// Creates a thread running body into *thread; false with *why when the
// system refuses it.
bool TryCreate(const std::function<void()>& body, std::thread* thread, std::string* why) {
  try {
    *thread = std::thread(body);
    return true;
  } catch (const std::exception& e) {  // std::system_error, std::bad_alloc
    *why = e.what();
    return false;
  }
}

bool TryThread(const std::function<void()>& body, std::string* why) {
  std::thread thread;
  if (!TryCreate(body, &thread, why)) return false;
  thread.detach();
  return true;
}

// Tries every pending start once, in the order they were refused.
void RetryPendingOnce() {
  std::vector<tpPENDING> pending;
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    pending.swap(g_pending);
  }
  std::vector<tpPENDING> still;
  for (tpPENDING& p : pending) {
    std::string why;
    if (p.start(&why)) {
      LOGI << "Thread started: " << p.what;
    } else {
      still.push_back(std::move(p));
    }
  }
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  g_pending.insert(g_pending.begin(), std::make_move_iterator(still.begin()),
                   std::make_move_iterator(still.end()));
}

void RetrierLoop() {
  for (;;) {
    sSystem::Sleep(kThreadRetryMs);
    RetryPendingOnce();
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    if (g_pending.empty()) {
      g_retrier_running = false;
      return;
    }
  }
}

// Starts the background retrier unless it runs; when it cannot be created
// either, the pending starts wait for the next StartWhenPossible call or for
// the run sequence's idle loop.
void EnsureRetrier() {
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    if (g_retrier_running || g_pending.empty()) return;
    g_retrier_running = true;
  }
  std::string why;
  if (TryThread(RetrierLoop, &why)) return;
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  g_retrier_running = false;
}

}  // namespace

void StartWhenPossible(const char* what, std::function<bool(std::string*)> start) {
  std::string why;
  if (start(&why)) {
    EnsureRetrier();  // a thread could be created again: so can the retrier
    return;
  }
  LOGE << "Thread not started: " << (what ? what : "") << ": " << why
       << " (tried again every second)";
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    g_pending.push_back(tpPENDING{what ? what : "", std::move(start)});
  }
  EnsureRetrier();
}

void StartThread(const char* what, std::function<void()> body) {
  // Every supervising thread is followed by the watchdog while its body runs.
  const std::string name = what != nullptr ? what : "";
  body = [name, work = std::move(body)] {
    sWatch::Watch(name.c_str());
    work();
    sWatch::Unwatch();
  };
  StartWhenPossible(what,
                    [body = std::move(body)](std::string* why) { return TryThread(body, why); });
}

void StartLauncher(const u_string& program, const char* image, const u_string& args) {
  const std::string what = std::string(image) + (args.empty() ? "" : " " + args.str());
  StartWhenPossible(what.c_str(), [program, image, args](std::string* why) {
    return sSystem::StartLooping(program, image, args, "", why);
  });
  sSystem::Sleep(kLauncherPauseMs);
}

std::thread StartThreadWaiting(const char* origin, const char* failure,
                               std::function<void()> body) {
  for (;;) {
    std::thread thread;
    std::string why;
    if (TryCreate(body, &thread, &why)) return thread;
    LOGE_AS(origin) << failure << why;
    sSystem::Sleep(kThreadRetryMs);
  }
}

size_t PendingThreads() {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  return g_pending.size();
}

void RetryPendingThreads() {
  RetryPendingOnce();
  EnsureRetrier();
}

void VORNWd::wd_vorn_vpn() { StartVpnClientManager(); }

void VORNWd::tkVpnServer() { StartVpnServer(__PRETTY_FUNCTION__); }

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
  for (;;) {
    // Threads the system refused are normally retried in the background; when
    // not even that thread could be created, this thread takes the job.
    const bool pending = PendingThreads() > 0;
    sSystem::Sleep(pending ? kThreadRetryMs : kIdleStepMs);
    if (pending) RetryPendingThreads();
  }
}

}  // namespace VORN
