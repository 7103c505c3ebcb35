// Supervision costs of the real daemon in the sandbox's fake world, with the
// full suite running:
//   1. restart latency: a supervised program killed 30 times; time from the
//      kill to the start of its successor (median, p90);
//   2. idle cost over 60 s: daemon CPU and voluntary context switches per
//      minute (by thread), PSS of the daemon and of its waiting shells;
//   3. crash loops: one program, then every program, exiting at once:
//      restarts per second, daemon CPU, and memory, threads and descriptors
//      before and after 10,000 restarts.
// Runs only inside the sandbox (it lays the fake world over "/"):
//   tests/sandbox/vorn-sandbox --ephemeral -- build/normal/bench/bench_restart_latency [--quick]
// Needs the targets vorn-wd and vorn-fake of the same build.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/vfs.h>
#include <sys/wait.h>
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
#include <vector>

#include "supervisor/VORNWd_catalog.h"

namespace {

constexpr const char kFakeRoot[] = "/var/lib/vorn-fake";
constexpr const char kDaemon[] = "/opt/Dravona/app/bin/vorn-wd";
constexpr const char kPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Programs on the common loop without a pause of their own: killed in turn.
const char* const kVictims[] = {"olvex.exe", "quasel.exe", "halvo.exe", "vorn-devices.exe",
                                "zupa-bridge.exe", "vorn-monitor.exe"};

// The suite as the fake world runs it: every program of the daemon's table
// that needs no set-up of its own (no front proxy, cloud switch, VPN or
// messaging server), by the name of its program file.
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

long long NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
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

std::string Arg0Base(int pid) {
  const std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string arg0 = cmd.substr(0, cmd.find('\0'));
  return arg0.substr(arg0.rfind('/') + 1);
}

int PidOf(const std::string& image) {
  for (int pid : Pids()) {
    if (Arg0Base(pid) == image) return pid;
  }
  return 0;
}

// A /proc/<pid>/status field ("Threads", "VmRSS", ...), as a number.
long StatusField(int pid, const std::string& field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + field.size() + 2);
}

long PssKb(int pid) {
  const std::string rollup = ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const size_t at = rollup.find("\nPss:");
  return at == std::string::npos ? 0 : atol(rollup.c_str() + at + 5);
}

int Descriptors(int pid) {
  int n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) closedir(d);
  return n;
}

struct tpTHREAD_COST {
  std::string name;
  long long cpu_ns = 0;
  long long wakeups = 0;
};

// CPU time (ns, from schedstat) and voluntary context switches per thread.
std::map<int, tpTHREAD_COST> ThreadCosts(int pid) {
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
    const size_t at = status.find("voluntary_ctxt_switches:");
    cost.wakeups = at == std::string::npos ? 0 : atoll(status.c_str() + at + 24);
    costs[atoi(e->d_name)] = cost;
  }
  if (d) closedir(d);
  return costs;
}

tpTHREAD_COST Total(const std::map<int, tpTHREAD_COST>& costs) {
  tpTHREAD_COST total;
  for (const auto& c : costs) {
    total.cpu_ns += c.second.cpu_ns;
    total.wakeups += c.second.wakeups;
  }
  return total;
}

// Number of "start" lines in the fake programs' journal.
long Starts() {
  const std::string journal = ReadFile(std::string(kFakeRoot) + "/journal");
  long n = 0;
  for (size_t at = journal.find(" start "); at != std::string::npos;
       at = journal.find(" start ", at + 1)) {
    ++n;
  }
  return n;
}

// The monotonic start time (us) of the first run of image after after_us.
long long StartAfter(const std::string& image, long long after_us) {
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

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[i];
}

bool WaitSuite(int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    bool all = true;
    for (const std::string& image : Suite()) all = all && PidOf(image) != 0;
    if (all) return true;
    SleepMs(100);
  }
  return false;
}

void Control(const std::string& image, const char* text) {
  const std::string path = std::string(kFakeRoot) + "/ctl/" + image;
  if (text == nullptr) {
    unlink(path.c_str());
    return;
  }
  std::ofstream(path) << text;
}

int StartDaemon() {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    putenv(const_cast<char*>(kPath));
    execl(kDaemon, kDaemon, nullptr);
    _exit(127);
  }
  return pid;
}

void RestartLatency(int kills) {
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
  if (ms.empty()) {
    printf("restart latency: no restart seen\n");
    return;
  }
  printf("restart latency, %zu kills: median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms\n",
         ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.9), *std::min_element(ms.begin(), ms.end()),
         *std::max_element(ms.begin(), ms.end()));
  printf("  (goal: median <= 103 ms; measured here before: runit 2.2, daemontools 1.7,\n"
         "   s6 1004, supervisord 1007, bare model of this design 102.3 ms)\n");
}

long ShellsPssKb(int daemon, int* count) {
  long pss = 0;
  *count = 0;
  for (int pid : Pids()) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    const int ppid = atoi(stat.c_str() + paren + 4);
    if (ppid == daemon && Arg0Base(pid) == "sh") {
      pss += PssKb(pid);
      ++*count;
    }
  }
  return pss;
}

void IdleCost(int daemon, int seconds) {
  const std::map<int, tpTHREAD_COST> before = ThreadCosts(daemon);
  SleepMs(seconds * 1000);
  const std::map<int, tpTHREAD_COST> after = ThreadCosts(daemon);
  const tpTHREAD_COST a = Total(before), b = Total(after);
  const double per_minute = 60.0 / seconds;
  printf("idle over %d s: daemon CPU %.2f ms/min, voluntary context switches %.0f/min\n", seconds,
         (b.cpu_ns - a.cpu_ns) / 1e6 * per_minute, (b.wakeups - a.wakeups) * per_minute);
  std::map<std::string, std::pair<double, double>> by_name;
  for (const auto& t : after) {
    const auto old = before.find(t.first);
    if (old == before.end()) continue;
    auto& slot = by_name[t.second.name];
    slot.first += (t.second.cpu_ns - old->second.cpu_ns) / 1e6 * per_minute;
    slot.second += (t.second.wakeups - old->second.wakeups) * per_minute;
  }
  for (const auto& n : by_name) {
    if (n.second.second > 0) {
      printf("  thread %-15s %7.2f ms/min %6.1f wake-ups/min\n", n.first.c_str(), n.second.first,
             n.second.second);
    }
  }
  int shells = 0;
  const long shells_pss = ShellsPssKb(daemon, &shells);
  const long daemon_pss = PssKb(daemon);
  printf("PSS: daemon %.2f MiB, its %d waiting shells %.2f MiB, together %.2f MiB"
         " (goal < 6 MiB)\n",
         daemon_pss / 1024.0, shells, shells_pss / 1024.0, (daemon_pss + shells_pss) / 1024.0);
  printf("  (measured here before, per minute: s6 0 ms and 0 wake-ups, runit 1 ms and 12,\n"
         "   supervisord 21 ms and 59; PSS s6 tree 3.8 MiB, bare model 0.6 + 3.0 MiB of shells)\n");
}

void Snapshot(const char* when, int daemon) {
  printf("  %-6s RSS %ld KiB, PSS %ld KiB, threads %ld, descriptors %d\n", when,
         StatusField(daemon, "VmRSS"), PssKb(daemon), StatusField(daemon, "Threads"),
         Descriptors(daemon));
}

void CrashLoop(int daemon, const std::vector<std::string>& images, long restarts, int max_seconds) {
  for (const std::string& image : images) Control(image, "exit 1");
  SleepMs(1000);  // every loop is crashing now
  const long start_count = Starts();
  const tpTHREAD_COST cpu0 = Total(ThreadCosts(daemon));
  const long long t0 = NowUs();
  Snapshot("before", daemon);
  long done = 0;
  while (done < restarts && NowUs() - t0 < max_seconds * 1000000LL) {
    SleepMs(500);
    done = Starts() - start_count;
  }
  const double seconds = (NowUs() - t0) / 1e6;
  const tpTHREAD_COST cpu1 = Total(ThreadCosts(daemon));
  Snapshot("after", daemon);
  printf("  %ld restarts in %.1f s: %.1f restarts/s, daemon CPU %.1f ms per second\n", done,
         seconds, done / seconds, (cpu1.cpu_ns - cpu0.cpu_ns) / 1e6 / seconds);
  for (const std::string& image : images) Control(image, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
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

  const int daemon = StartDaemon();
  if (!WaitSuite(60)) {
    fprintf(stderr, "the suite did not come up\n");
    return 1;
  }
  SleepMs(3000);
  printf("vorn-wd with %zu supervised programs running (fake world, sandbox)\n",
         Suite().size());
  RestartLatency(quick ? 10 : 30);
  SleepMs(5000);
  IdleCost(daemon, quick ? 15 : 60);

  printf("crash loop of one program (olvex.exe):\n");
  CrashLoop(daemon, {"olvex.exe"}, quick ? 50 : 100, quick ? 10 : 15);
  WaitSuite(60);
  printf("crash loop of every program:\n");
  const std::vector<std::string>& all = Suite();
  CrashLoop(daemon, all, quick ? 1000 : 10000, quick ? 60 : 300);
  WaitSuite(120);
  SleepMs(2000);
  Snapshot("calm", daemon);
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  return 0;
}
