// The sandbox's fake world for the benches that run the real daemon: finding
// this build's binaries, laying tests/sandbox/fake over the sandbox's root,
// starting the installed vorn-wd and waiting until its suite runs.
// Programs are told apart by the base name of their argv[0], as the fake
// world's single fake program runs under every image name.
// For a bench's main thread; StartDaemon forks, so call it while the bench
// has no other thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "supervisor/VORNWd_catalog.h"

namespace bench {

// Where the fake world installs the daemon, and the PATH it is started with
// (the fake system tools in /usr/local/sbin come first).
constexpr const char kDaemon[] = "/opt/Dravona/app/bin/vorn-wd";
constexpr const char kPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char kStatusFile[] = "/run/vorn-wd/status.json";

// The suite as the fake world runs it: every program of the daemon's table
// that needs no set-up of its own (no front proxy, cloud switch, VPN or
// messaging server), by the name of its program file.
inline const std::vector<std::string>& Suite() {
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

inline void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Dir(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The benches lay their world over "/": only inside the sandbox's overlay.
inline bool InSandbox() {
  struct statfs fs;
  return getenv("VORN_SB_SCRATCH") != nullptr && statfs("/", &fs) == 0 &&
         static_cast<long>(fs.f_type) == 0x794c7630;
}

inline std::vector<int> Pids() {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    const int pid = atoi(e->d_name);
    if (pid > 0) pids.push_back(pid);
  }
  if (d) closedir(d);
  return pids;
}

// The base name of the process's argv[0]; empty once it has gone.
inline std::string Arg0Base(int pid) {
  const std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string arg0 = cmd.substr(0, cmd.find('\0'));
  return arg0.substr(arg0.rfind('/') + 1);
}

// A process running image (argv[0]'s base name), or 0.
inline int PidOf(const std::string& image) {
  for (int pid : Pids()) {
    if (Arg0Base(pid) == image) return pid;
  }
  return 0;
}

// Whether every program of the suite runs, from one walk of the table.
inline bool SuiteRuns() {
  std::vector<std::string> running;
  for (int pid : Pids()) running.push_back(Arg0Base(pid));
  for (const std::string& image : Suite()) {
    if (std::find(running.begin(), running.end(), image) == running.end()) return false;
  }
  return true;
}

// Polls every 100 ms, for at most seconds, until the suite runs and, when
// also_file is given, that file exists. Returns whether it came to that.
inline bool WaitSuite(int seconds, const char* also_file = nullptr) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (SuiteRuns() && (also_file == nullptr || access(also_file, F_OK) == 0)) return true;
    SleepMs(100);
  }
  return false;
}

// One thread's name (comm), CPU time (ns, from schedstat) and voluntary
// context switches (its wake-ups from sleeping), as totals since it started.
struct tpTHREAD_COST {
  std::string name;
  long long cpu_ns = 0;
  long long wakeups = 0;
};

// Every thread of process pid, by thread id; empty once it has gone.
inline std::map<int, tpTHREAD_COST> ThreadCosts(int pid) {
  std::map<int, tpTHREAD_COST> costs;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    tpTHREAD_COST cost;
    cost.name = ReadFile(task + "/comm");
    if (!cost.name.empty()) cost.name.pop_back();
    cost.cpu_ns = atoll(ReadFile(task + "/schedstat").c_str());
    const std::string status = ReadFile(task + "/status");
    const size_t at = status.find("\nvoluntary_ctxt_switches:");
    cost.wakeups = at == std::string::npos ? 0 : atoll(status.c_str() + at + 25);
    costs[atoi(e->d_name)] = cost;
  }
  if (d) closedir(d);
  return costs;
}

// The sum of a process's threads' costs.
inline tpTHREAD_COST Total(const std::map<int, tpTHREAD_COST>& costs) {
  tpTHREAD_COST total;
  for (const auto& c : costs) {
    total.cpu_ns += c.second.cpu_ns;
    total.wakeups += c.second.wakeups;
  }
  return total;
}

inline long long NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A /proc/<pid>/status field ("Threads", "VmRSS", ...), as a number; -1 when
// it cannot be read.
inline long long StatusField(int pid, const std::string& field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : atoll(status.c_str() + at + field.size() + 2);
}

// Proportional set size of a process in KiB (smaps_rollup), or the field of
// it named (its anonymous part "Pss_Anon": what the process itself touched,
// whatever else maps its libraries); 0 once gone.
inline long long PssKb(int pid, const std::string& field = "Pss") {
  const std::string rollup = ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const size_t at = rollup.find("\n" + field + ":");
  return at == std::string::npos ? 0 : atoll(rollup.c_str() + at + field.size() + 2);
}

// The parent of pid; 0 once gone.
inline int ParentOf(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos ? 0 : atoi(stat.c_str() + paren + 4);
}

// The PSS (KiB) of the shells (argv[0] "sh") whose parent is supervisor, and
// their number into *count.
inline long long ShellsPssKb(int supervisor, int* count) {
  long long pss = 0;
  *count = 0;
  for (int pid : Pids()) {
    if (ParentOf(pid) == supervisor && Arg0Base(pid) == "sh") {
      pss += PssKb(pid);
      ++*count;
    }
  }
  return pss;
}

// Where the fake programs record their starts and read their orders.
constexpr const char kFakeRoot[] = "/var/lib/vorn-fake";

// Number of "start" lines in the fake programs' journal.
inline long Starts() {
  const std::string journal = ReadFile(std::string(kFakeRoot) + "/journal");
  long n = 0;
  for (size_t at = journal.find(" start "); at != std::string::npos;
       at = journal.find(" start ", at + 1)) {
    ++n;
  }
  return n;
}

// The monotonic start time (us) of the first run of image after after_us; 0
// when there is none yet.
inline long long StartAfter(const std::string& image, long long after_us) {
  DIR* d = opendir((std::string(kFakeRoot) + "/runs").c_str());
  long long found = 0;
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.' || strstr(e->d_name, ".tmp")) continue;
    const std::string run = ReadFile(std::string(kFakeRoot) + "/runs/" + e->d_name);
    if (run.compare(0, 7 + image.size(), "image " + image + "\n") != 0) continue;
    const size_t at = run.find("\nmono_us ");
    const long long us = at == std::string::npos ? 0 : atoll(run.c_str() + at + 9);
    if (us > after_us && (found == 0 || us < found)) found = us;
  }
  if (d) closedir(d);
  return found;
}

// Tells every instance of image to exit with the order text ("exit 1"), at
// once and at each start; null takes the order back.
inline void Control(const std::string& image, const char* text) {
  const std::string path = std::string(kFakeRoot) + "/ctl/" + image;
  if (text == nullptr) {
    unlink(path.c_str());
    return;
  }
  std::ofstream(path) << text;
}

// The p-quantile (0..1) of v by the nearest rank; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[i];
}

// Programs on the common loop without a pause of their own: killed in turn.
constexpr const char* kVictims[] = {"olvex.exe",        "quasel.exe",      "halvo.exe",
                                    "vorn-devices.exe", "zupa-bridge.exe", "vorn-monitor.exe"};

// Kills (SIGKILL) the victims in turn, kills times, each once it runs again,
// and returns the time in ms from each kill to its successor's start.
inline std::vector<double> RestartAfterKill(int kills) {
  std::vector<double> ms;
  for (int i = 0; i < kills; ++i) {
    const std::string image = kVictims[i % (sizeof kVictims / sizeof kVictims[0])];
    const int pid = PidOf(image);
    if (pid == 0) {
      SleepMs(200);
      continue;
    }
    const long long killed = NowUs();
    kill(pid, SIGKILL);
    long long started = 0;
    for (int w = 0; w < 5000 && started == 0; ++w) {
      SleepMs(2);
      started = StartAfter(image, killed);
    }
    if (started != 0) ms.push_back((started - killed) / 1000.0);
    SleepMs(300);
  }
  return ms;
}

// Checks that it runs in the sandbox, finds the build it was built in (two
// folders above this program) and that build's source folder, and lays the
// fake world over "/" with this build's vorn-wd, vorn-fake and
// vorn-catalogue; options go to make-world.sh as they are (fixed texts of
// the bench, never outside input). Returns 0, or the exit status 2 after
// saying on standard error what is missing.
inline int LayWorld(const char* argv0, const std::string& options = "") {
  if (!InSandbox()) {
    fprintf(stderr, "run inside the sandbox: tests/sandbox/vorn-sandbox --ephemeral -- %s\n",
            argv0);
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
  const std::string catalogue = build + "/tests/e2e/vorn-catalogue";
  const std::string daemon = build + "/vorn-wd";
  if (access(fake.c_str(), X_OK) != 0 || access(catalogue.c_str(), X_OK) != 0 ||
      access(daemon.c_str(), X_OK) != 0) {
    fprintf(stderr, "build the targets vorn-wd, vorn-fake and vorn-catalogue first (in %s)\n",
            build.c_str());
    return 2;
  }
  std::string lay = source + "/tests/sandbox/fake/make-world.sh --root / --fake " + fake +
                    " --catalogue " + catalogue + " --daemon " + daemon;
  if (!options.empty()) lay += " " + options;
  lay += " > /dev/null";
  return system(lay.c_str()) == 0 ? 0 : 2;
}

// Starts the installed daemon as a child, its standard streams on /dev/null,
// with kPath and the extra environment variables env. Returns its pid, or -1.
inline pid_t StartDaemon(const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    putenv(const_cast<char*>(kPath));
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execl(kDaemon, kDaemon, nullptr);
    _exit(127);
  }
  return pid;
}

}  // namespace bench
