// Service-manager link over libsystemd. The watchdog thread sleeps on a
// condition variable between rounds, so it costs one wake-up per half
// period; the keep-alive is withheld, never faked, while a supervising
// thread is stuck, and the manager then restarts the daemon (the unit's
// KillMode=process leaves the supervised programs running).
#include "supervisor/VORNWd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "utils/sSettings.h"
#include "utils/sSystem.h"
#include "utils/sWatch.h"
#include "utils/u_log.h"
#include "utils/u_result.h"

namespace VORN {
namespace {

constexpr const char kKeepAlive[] = "WATCHDOG=1";

// The last status sent. Never destroyed: the watchdog thread outlives
// exit's destructors.
struct tpLAST_STATUS {
  std::mutex mu;
  std::string text;   // guarded by mu
  bool sent = false;  // guarded by mu
};

tpLAST_STATUS& Last() {
  static auto* last = new tpLAST_STATUS;
  return *last;
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

bool UnderServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void NotifyReady(const std::string& status) {
  if (!UnderServiceManager()) return;
  const std::string line = OneLine(status);
  tpLAST_STATUS& last = Last();
  std::lock_guard<std::mutex> lock(last.mu);
  if (sd_notify(0, ("READY=1\nSTATUS=" + line).c_str()) > 0) {
    last.text = line;
    last.sent = true;
  }
}

void NotifyStatus(const std::string& status) {
  if (!UnderServiceManager()) return;
  const std::string line = OneLine(status);
  tpLAST_STATUS& last = Last();
  std::lock_guard<std::mutex> lock(last.mu);
  if (last.sent && line == last.text) return;
  if (sd_notify(0, ("STATUS=" + line).c_str()) > 0) {
    last.text = line;
    last.sent = true;
  }
}

int WatchdogStallBoundMs() {
  const int seconds = sSettings::GetInt(kWatchdogSection, kStallSecondsKey, kDefaultStallSeconds);
  if (seconds >= 1 && seconds <= kMaxStallSeconds) return seconds * 1000;
  LOGW << "[" << kWatchdogSection << "] " << kStallSecondsKey << " = " << seconds << " fora de 1.."
       << kMaxStallSeconds << ", usado " << kDefaultStallSeconds;
  return kDefaultStallSeconds * 1000;
}

int StartWatchdog(int stall_bound_ms, std::function<std::string()> status_line, std::string* why) {
  static std::mutex mu;
  static bool started = false;  // guarded by mu
  const auto period = detail::WatchdogPeriod();
  if (!UnderServiceManager() || period.count() <= 0) return RESULT_CANCEL;
  std::lock_guard<std::mutex> lock(mu);
  if (started) return RESULT_ALREADY_OPEN;
  auto watchdog =
      std::make_unique<detail::Watchdog>(period, stall_bound_ms, std::move(status_line));
  if (!watchdog->Start(why)) return RESULT_BUSY;
  watchdog.release();  // lives as long as the process
  started = true;
  return RESULT_OK;
}

namespace detail {

std::chrono::microseconds WatchdogPeriod() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void ForgetStatus() {
  tpLAST_STATUS& last = Last();
  std::lock_guard<std::mutex> lock(last.mu);
  last.text.clear();
  last.sent = false;
}

Watchdog::Watchdog(std::chrono::microseconds period, int stall_bound_ms,
                   std::function<std::string()> status_line)
    : half_period_(period / 2),
      stall_bound_ms_(stall_bound_ms),
      status_line_(std::move(status_line)) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Watchdog::Start(std::string* why) {
  try {
    thread_ = std::thread([this] { Loop(); });
    return true;
  } catch (const std::exception& e) {  // std::system_error: no thread for now
    *why = e.what();
    return false;
  }
}

bool Watchdog::Tick() {
  const std::vector<std::string> stuck = sWatch::Stuck(stall_bound_ms_);
  if (!stuck.empty()) {
    NotifyStatus(kStuckPrefix + Joined(stuck));
    return false;
  }
  sd_notify(0, kKeepAlive);
  if (status_line_) NotifyStatus(status_line_());
  return true;
}

void Watchdog::Loop() {
  sSystem::SetThreadName("watchdog");
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    Tick();
    lock.lock();
    next += half_period_;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + half_period_;  // fell behind (a suspend): no burst
    stop_cv_.wait_until(lock, next, [this] { return stop_; });
  }
}

}  // namespace detail
}  // namespace VORN
