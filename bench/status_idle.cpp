// Idle cost of the status file and the service-manager watchdog: the real
// daemon in the sandbox's fake world with the whole suite running, its
// wake-ups (voluntary context switches of every thread) over a quiet window,
// plainly or as under its unit (NOTIFY_SOCKET naming a datagram socket this
// program holds, WATCHDOG_USEC set).
//   tests/sandbox/vorn-sandbox --ephemeral -- build/normal/bench/bench_status_idle [--unit] [--quick]
// One scenario per run, each in a fresh sandbox (bench/README.md alternates
// them). The window starts 65 s after the suite is up, once the status
// file's one-minute window of starts has emptied (--quick: 5 s, and a 20 s
// window). Needs the targets vorn-wd, vorn-fake and vorn-catalogue of the
// same build.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "supervisor/VORNWd_catalog.h"

namespace {

constexpr const char kDaemon[] = "/opt/Dravona/app/bin/vorn-wd";
constexpr const char kPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char kSocket[] = "/run/bench-notify";
constexpr const char kStatusFile[] = "/run/vorn-wd/status.json";
// A short period, so that a minute holds a dozen rounds: half of it is 5 s.
constexpr long long kWatchdogUsec = 10000000;

// The suite as the fake world runs it (as bench_restart_latency reads it):
// every program of the daemon's table that needs no set-up of its own.
const std::vector<std::string>& Suite() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    size_t count = 0;
    const VORN::tpSERVICE* suite = VORN::Suite(&count);
    for (size_t i = 0; i < count; ++i) {
      if (suite[i].optional || suite[i].image == nullptr) continue;
      const std::string program = VORN::ServiceProgram(suite[i]).str();
      out.push_back(program.substr(program.rfind('/') + 1));
    }
    return out;
  }();
  return names;
}

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Dir(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool InSandbox() {
  struct statfs fs;
  return getenv("VORN_SB_SCRATCH") != nullptr && statfs("/", &fs) == 0 &&
         static_cast<long>(fs.f_type) == 0x794c7630;
}

std::vector<int> Pids() {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    const int pid = atoi(e->d_name);
    if (pid > 0) pids.push_back(pid);
  }
  if (d) closedir(d);
  return pids;
}

bool Runs(const std::string& image) {
  for (int pid : Pids()) {
    const std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string arg0 = cmd.substr(0, cmd.find('\0'));
    if (arg0.substr(arg0.rfind('/') + 1) == image) return true;
  }
  return false;
}

bool WaitSuite(int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    bool all = true;
    for (const std::string& image : Suite()) all = all && Runs(image);
    if (all) return true;
    SleepMs(100);
  }
  return false;
}

// Voluntary context switches per thread name (threads of one name summed).
std::map<std::string, long long> Wakeups(int pid) {
  std::map<std::string, long long> by_name;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    std::string name = ReadFile(task + "/comm");
    if (!name.empty()) name.pop_back();
    const std::string status = ReadFile(task + "/status");
    const size_t at = status.find("\nvoluntary_ctxt_switches:");
    by_name[name] += at == std::string::npos ? 0 : atoll(status.c_str() + at + 25);
  }
  if (d) closedir(d);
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

int StartDaemon(bool unit) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    putenv(const_cast<char*>(kPath));
    if (unit) {
      setenv("NOTIFY_SOCKET", kSocket, 1);
      setenv("WATCHDOG_USEC", std::to_string(kWatchdogUsec).c_str(), 1);
    }
    execl(kDaemon, kDaemon, nullptr);
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  bool unit = false, quick = false;
  for (int i = 1; i < argc; ++i) {
    unit = unit || strcmp(argv[i], "--unit") == 0;
    quick = quick || strcmp(argv[i], "--quick") == 0;
  }
  if (!InSandbox()) {
    fprintf(stderr, "run inside the sandbox: tests/sandbox/vorn-sandbox --ephemeral -- %s\n",
            argv[0]);
    return 2;
  }
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 2;
  const std::string build = Dir(Dir(self));
  const std::string cache = ReadFile(build + "/CMakeCache.txt");
  const size_t at = cache.find("CMAKE_HOME_DIRECTORY:INTERNAL=");
  const std::string source =
      at == std::string::npos ? "." : cache.substr(at + 30, cache.find('\n', at) - at - 30);
  const std::string fake = build + "/tests/e2e/vorn-fake";
  if (access(fake.c_str(), X_OK) != 0 || access((build + "/vorn-wd").c_str(), X_OK) != 0) {
    fprintf(stderr, "build the targets vorn-wd, vorn-fake and vorn-catalogue first (in %s)\n",
            build.c_str());
    return 2;
  }
  const std::string lay = source + "/tests/sandbox/fake/make-world.sh --root / --fake " + fake +
                          " --catalogue " + build + "/tests/e2e/vorn-catalogue --daemon " + build +
                          "/vorn-wd > /dev/null";
  if (system(lay.c_str()) != 0) return 2;
  const int manager = unit ? BindManager() : -1;
  if (unit && manager < 0) {
    perror("notification socket");
    return 2;
  }
  const int daemon = StartDaemon(unit);
  if (!WaitSuite(60)) {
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
  printf("  status file %s\n", access(kStatusFile, F_OK) == 0 ? "present" : "absent");
  if (unit) {
    printf("  manager received: READY %zu, STATUS lines %zu, keep-alives in the window %zu"
           " (%.1f/min; goal: extra wake-ups <= %.0f/min, one per half period)\n",
           ready, statuses, keepalives, keepalives * per_minute, 60.0 / (kWatchdogUsec / 2e6));
  }
  return 0;
}
