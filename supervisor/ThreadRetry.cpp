// The thread-retry service: the queue of refused starts, its retrier thread and
// the idle loop that stands in for the retrier.
#include "supervisor/ThreadRetry.h"

#include <malloc.h>

#include <exception>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/sSystem.h"
#include "utils/sWatch.h"
#include "utils/u_log.h"

namespace VORN {
namespace {

constexpr const char kNotStarted[] = "Thread nao iniciada: ";
constexpr const char kRetriedEverySecond[] = " (nova tentativa a cada segundo)";
constexpr const char kStarted[] = "Thread iniciada: ";
constexpr int kThreadRetryMs = 1000;
constexpr int kLauncherPauseMs = 500;  // after a launcher's start, as sSystem::ExecuteLooping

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
      LOGI << kStarted << p.what;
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
  LOGE << kNotStarted << (what ? what : "") << ": " << why << kRetriedEverySecond;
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

void IdleRetryingThreads(int idle_ms) {
  for (;;) {
    const bool pending = PendingThreads() > 0;
    sSystem::Sleep(pending ? kThreadRetryMs : idle_ms);
    if (pending) RetryPendingThreads();
    // The whole free pages inside the heap (left by start-up and by bursts of
    // work) go back to the system: malloc keeps them resident otherwise.
    malloc_trim(0);
  }
}

}  // namespace VORN
