// The link to the service manager (systemd notification protocol, through
// libsystemd): readiness once the run sequence has started every service, a
// one-line status, and watchdog keep-alives sent only while every followed
// supervising thread is healthy (utils/sWatch.h). Outside a unit (no
// NOTIFY_SOCKET in the environment) every function does nothing and no
// thread starts, so the daemon behaves as it does without a manager.
// Thread: any; the last status sent is kept under one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace VORN {

// Settings file: [watchdog] stall_seconds, how long a followed thread may be
// busy (or overdue from a pause) before the keep-alives stop.
constexpr const char kWatchdogSection[] = "watchdog";
constexpr const char kStallSecondsKey[] = "stall_seconds";
constexpr int kDefaultStallSeconds = 120;
constexpr int kMaxStallSeconds = 3600;
// STATUS while followed threads are stuck: this prefix, then their names
// joined by ", ".
constexpr const char kStuckPrefix[] = "stuck: ";

// True when the daemon runs under a service manager that listens
// (NOTIFY_SOCKET is set).
bool UnderServiceManager();

// Sends "READY=1" with "STATUS=<status>" (one line; line ends become spaces).
void NotifyReady(const std::string& status);
// Sends "STATUS=<status>" when it differs from the last status sent.
void NotifyStatus(const std::string& status);

// The stall bound in milliseconds from the settings file; the default for a
// missing value. A value outside 1..kMaxStallSeconds is refused with one
// warning and the default is used (a bound of 0 would call every moment of
// work a stall and have the manager restart the daemon over and over).
int WatchdogStallBoundMs();

// When the manager asked for keep-alives (WATCHDOG_USEC, and WATCHDOG_PID
// naming this process if set) starts the thread "watchdog": every half
// period it sends "WATCHDOG=1" and STATUS = status_line() when no followed
// thread is stuck past stall_bound_ms; otherwise no keep-alive, and STATUS
// names the stuck threads. status_line runs on that thread.
// Returns: RESULT_OK when the thread started; RESULT_CANCEL outside a unit or
// without a period (nothing to start); RESULT_ALREADY_OPEN when one already
// runs (one per process); RESULT_BUSY when the system refused the thread,
// with *why saying why (a later call tries again).
[[nodiscard]] int StartWatchdog(int stall_bound_ms, std::function<std::string()> status_line,
                                std::string* why);

namespace detail {

// The keep-alive loop, with its period as a parameter and a stop for tests.
// The destructor stops and joins the thread.
class Watchdog {
 public:
  Watchdog(std::chrono::microseconds period, int stall_bound_ms,
           std::function<std::string()> status_line);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the thread. Returns false with *why when the system refuses it
  // (the object stays as it was: Start may be called again).
  [[nodiscard]] bool Start(std::string* why);
  // One round: keep-alive and status, or the stuck threads' names.
  // Returns whether a keep-alive was sent.
  bool Tick();

 private:
  void Loop();

  const std::chrono::microseconds half_period_;
  const int stall_bound_ms_;
  const std::function<std::string()> status_line_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// The manager's keep-alive period, or zero when it asked for none.
std::chrono::microseconds WatchdogPeriod();
// Forgets the last status sent (tests start each case afresh).
void ForgetStatus();

}  // namespace detail
}  // namespace VORN
