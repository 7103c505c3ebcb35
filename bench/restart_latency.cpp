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
// Needs the targets vorn-wd, vorn-fake and vorn-catalogue of the same build.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_world.h"

namespace {

using bench::Control;
using bench::NowUs;
using bench::Percentile;
using bench::PssKb;
using bench::SleepMs;
using bench::Starts;
using bench::StatusField;
using bench::Suite;
using bench::ThreadCosts;
using bench::Total;
using bench::tpTHREAD_COST;

int Descriptors(int pid) {
  int n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) closedir(d);
  return n;
}

void RestartLatency(int kills) {
  const std::vector<double> ms = bench::RestartAfterKill(kills);
  if (ms.empty()) {
    printf("restart latency: no restart seen\n");
    return;
  }
  printf("restart latency, %zu kills: median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms\n",
         ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.9),
         *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
  printf(
      "  (goal: median <= 103 ms; measured here before: runit 2.2, daemontools 1.7,\n"
      "   s6 1004, supervisord 1007, bare model of this design 102.3 ms)\n");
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
  const long long shells_pss = bench::ShellsPssKb(daemon, &shells);
  const long long daemon_pss = PssKb(daemon);
  printf(
      "PSS: daemon %.2f MiB, its %d waiting shells %.2f MiB, together %.2f MiB"
      " (goal < 6 MiB)\n",
      daemon_pss / 1024.0, shells, shells_pss / 1024.0, (daemon_pss + shells_pss) / 1024.0);
  printf(
      "  (measured here before, per minute: s6 0 ms and 0 wake-ups, runit 1 ms and 12,\n"
      "   supervisord 21 ms and 59; PSS s6 tree 3.8 MiB, bare model 0.6 + 3.0 MiB of shells)\n");
}

void Snapshot(const char* when, int daemon) {
  printf("  %-6s RSS %lld KiB, PSS %lld KiB, threads %lld, descriptors %d\n", when,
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
  if (const int status = bench::LayWorld(argv[0]); status != 0) return status;

  const int daemon = bench::StartDaemon();
  if (!bench::WaitSuite(60)) {
    fprintf(stderr, "the suite did not come up\n");
    return 1;
  }
  SleepMs(3000);
  printf("vorn-wd with %zu supervised programs running (fake world, sandbox)\n", Suite().size());
  RestartLatency(quick ? 10 : 30);
  SleepMs(5000);
  IdleCost(daemon, quick ? 15 : 60);

  printf("crash loop of one program (olvex.exe):\n");
  CrashLoop(daemon, {"olvex.exe"}, quick ? 50 : 100, quick ? 10 : 15);
  bench::WaitSuite(60);
  printf("crash loop of every program:\n");
  const std::vector<std::string>& all = Suite();
  CrashLoop(daemon, all, quick ? 1000 : 10000, quick ? 60 : 300);
  bench::WaitSuite(120);
  SleepMs(2000);
  Snapshot("calm", daemon);
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  return 0;
}
