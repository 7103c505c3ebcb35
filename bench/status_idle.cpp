// Idle cost of the status file and the service-manager watchdog: the real
// daemon in the sandbox's fake world with the whole suite running, its
// wake-ups (voluntary context switches of every thread) over a quiet window,
// plainly or as under its unit (NOTIFY_SOCKET naming a datagram socket this
// program holds, WATCHDOG_USEC set).
//   tests/sandbox/vorn-sandbox --ephemeral -- build/normal/bench/bench_status_idle [--unit]
//   [--quick]
// One scenario per run, each in a fresh sandbox (bench/README.md alternates
// them). The window starts 65 s after the suite is up, once the status
// file's one-minute window of starts has emptied (--quick: 5 s, and a 20 s
// window). Needs the targets vorn-wd, vorn-fake and vorn-catalogue of the
// same build.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_world.h"

namespace {

using bench::SleepMs;

constexpr const char kSocket[] = "/run/bench-notify";
// A short period, so that a minute holds a dozen rounds: half of it is 5 s.
constexpr long long kWatchdogUsec = 10000000;

// Voluntary context switches per thread name (threads of one name summed).
std::map<std::string, long long> Wakeups(int pid) {
  std::map<std::string, long long> by_name;
  for (const auto& [tid, cost] : bench::ThreadCosts(pid)) by_name[cost.name] += cost.wakeups;
  return by_name;
}

// The manager's end of the notification protocol; counts what arrives.
int BindManager() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, kSocket, sizeof addr.sun_path - 1);
  unlink(kSocket);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// Every datagram waiting on fd.
std::vector<std::string> Drain(int fd) {
  std::vector<std::string> got;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool unit = false, quick = false;
  for (int i = 1; i < argc; ++i) {
    unit = unit || strcmp(argv[i], "--unit") == 0;
    quick = quick || strcmp(argv[i], "--quick") == 0;
  }
  if (const int status = bench::LayWorld(argv[0]); status != 0) return status;
  const int manager = unit ? BindManager() : -1;
  if (unit && manager < 0) {
    perror("notification socket");
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> env;
  if (unit) {
    env = {{"NOTIFY_SOCKET", kSocket}, {"WATCHDOG_USEC", std::to_string(kWatchdogUsec)}};
  }
  const int daemon = bench::StartDaemon(env);
  if (!bench::WaitSuite(60)) {
    fprintf(stderr, "the suite did not come up\n");
    return 1;
  }
  const int settle = quick ? 5 : 65, window = quick ? 20 : 60;
  SleepMs(settle * 1000);
  const std::vector<std::string> early = unit ? Drain(manager) : std::vector<std::string>();
  const auto before = Wakeups(daemon);
  SleepMs(window * 1000);
  const auto after = Wakeups(daemon);
  const std::vector<std::string> got = unit ? Drain(manager) : std::vector<std::string>();

  const double per_minute = 60.0 / window;
  long long total = 0;
  std::map<std::string, long long> delta;
  for (const auto& [name, n] : after) {
    const auto old = before.find(name);
    delta[name] = n - (old == before.end() ? 0 : old->second);
    total += delta[name];
  }
  size_t ready = 0, keepalives = 0, statuses = 0;
  for (const auto* list : {&early, &got}) {
    for (const std::string& m : *list) {
      ready += m.rfind("READY=1", 0) == 0;
      keepalives += list == &got && m == "WATCHDOG=1";
      statuses += m.find("STATUS=") != std::string::npos;
    }
  }
  printf("%s, window %d s after a %d s settle: daemon wake-ups %.1f/min\n",
         unit ? "under a unit (watchdog period 10 s)" : "plain (no service manager)", window,
         settle, total * per_minute);
  for (const char* name : {"status", "watchdog"}) {
    if (delta.find(name) == delta.end()) printf("  thread %-15s absent\n", name);
  }
  for (const auto& [name, n] : delta) {
    if (n > 0 || name == "status" || name == "watchdog")
      printf("  thread %-15s %6.1f wake-ups/min\n", name.c_str(), n * per_minute);
  }
  printf("  status file %s\n", access(bench::kStatusFile, F_OK) == 0 ? "present" : "absent");
  if (unit) {
    printf(
        "  manager received: READY %zu, STATUS lines %zu, keep-alives in the window %zu"
        " (%.1f/min; goal: extra wake-ups <= %.0f/min, one per half period)\n",
        ready, statuses, keepalives, keepalives * per_minute, 60.0 / (kWatchdogUsec / 2e6));
  }
  return 0;
}
