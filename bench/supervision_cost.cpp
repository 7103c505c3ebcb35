// What supervision costs: the real daemon in the sandbox's fake world beside
// the bare restart policy (bench_bare_policy: a thread per program, "sh -c",
// wait, 100 ms) over the same programs, in one run, one after the other:
//   1. idle, the whole suite running: CPU ms and wake-ups (voluntary context
//      switches) per minute of the supervisor, by thread, against the
//      daemon's list of periodic passes;
//   2. PSS of the supervisor and of the shells it waits on;
//   3. restart after SIGKILL of a supervised program (median ms);
//   4. one program in a crash loop: supervisor CPU in % of one core;
//   5. the idle cost again with about 500 and 2000 processes on the machine
//      (sleep helpers), against the cost at the natural size (about 60);
//   6. the daemon only: idle after it was restarted (SIGKILL, as a unit
//      with KillMode=process restarts it) while its suite runs on, so every
//      supervisor finds its program running.
// Runs only inside the sandbox (it lays the fake world over "/"):
//   tests/sandbox/vorn-sandbox --ephemeral -- build/normal/bench/bench_supervision_cost [--quick]
// Needs the targets vorn-wd, vorn-fake, vorn-catalogue and bench_bare_policy
// of the same build.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_world.h"

extern char** environ;

namespace {

using bench::Arg0Base;
using bench::Control;
using bench::NowUs;
using bench::Percentile;
using bench::PidOf;
using bench::Pids;
using bench::PssKb;
using bench::SleepMs;
using bench::Starts;
using bench::Suite;
using bench::ThreadCosts;
using bench::Total;
using bench::tpTHREAD_COST;

// The daemon's periodic passes in this world, by the name of the thread that
// makes them, their period and the pauses (sleeps, so wake-ups) in each:
// what the idle wake-ups should come to. Every other thread sleeps in a wait
// for its program (or on a condition) and should not wake at all.
struct tpPASS {
  const char* thread;
  const char* pass;
  int period_ms;
  int pauses;
};
const tpPASS kPasses[] = {
    {"php", "php-fpm master probe: 5000 ms running pause + 500 ms pass pause, one sleep", 5500, 1},
    {"Asterisk", "asterisk probe: 5000 ms running pause + 500 ms pass pause, one sleep", 5500, 1},
    {"nginx", "nginx master probe: 5000 ms running pause + 3000 ms pass pause, one sleep", 8000, 1},
    {"OpenVpnS", "VPN server without a configuration: 5000 ms", 5000, 1},
    {"TEMBRACS", "cloud media thread waiting for its switch: 5000 ms", 5000, 1},
    {"vpn", "VPN tunnel manager without a certificate: 30000 ms", 30000, 1},
    {"LogClean", "log cleaner: 30000 ms", 30000, 1},
    {"qnetwork", "main thread's idle step (it took the network launcher's name): 60000 ms", 60000,
     1},
};

constexpr const char kCrasher[] = "olvex.exe";

struct tpSETTINGS {
  int idle_s = 60;       // the idle window with the suite alone
  int size_idle_s = 30;  // the idle window at each larger size
  int kills = 30;        // restarts after SIGKILL
  int crash_s = 15;      // the crash loop's window
  int settle_s = 5;      // after the daemon came up again
  // Before the first idle window: the records of the suite's starts have left
  // their one-minute window, so the status writer no longer rewrites.
  int first_settle_s = 65;
};

// One supervisor's figures.
struct tpFIGURES {
  int processes = 0;  // on the machine during the idle window
  double idle_ms = 0, idle_wakeups = 0;
  std::map<std::string, std::pair<double, double>> by_thread;  // ms, wake-ups per minute
  long long pss_kb = 0, pss_anon_kb = 0, shells_pss_kb = 0;
  int shells = 0, threads = 0;
  std::vector<double> restart_ms;
  double crash_cpu_pct = 0, crash_restarts_s = 0;
  std::map<int, double> idle_ms_at;  // by number of processes
  std::map<std::string, std::pair<double, double>> by_thread_2000;
  double found_idle_ms = -1, found_wakeups = -1;
};

// The floor of the periodic passes: the same wake-ups with nothing but a
// sleep and a written line each (bench_bare_policy --passes), at the quiet
// device's size and at 2000 processes.
struct tpFLOOR {
  double ms = 0, wakeups = 0, ms_2000 = 0;
};

std::string Quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The command lines of the suite's programs as they run now (one per image,
// its arguments quoted), for the bare policy to run the same.
std::vector<std::string> SuiteCommands() {
  std::vector<std::string> commands;
  std::set<std::string> seen;
  const std::vector<std::string>& suite = Suite();
  for (int pid : Pids()) {
    const std::string image = Arg0Base(pid);
    if (std::find(suite.begin(), suite.end(), image) == suite.end() || seen.count(image)) continue;
    const std::string cmd = bench::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line;
    for (size_t at = 0; at < cmd.size();) {
      const size_t end = cmd.find('\0', at);
      const std::string arg = cmd.substr(at, end - at);
      line += (line.empty() ? "" : " ") + Quoted(arg);
      at = end == std::string::npos ? cmd.size() : end + 1;
    }
    seen.insert(image);
    commands.push_back(line);
  }
  return commands;
}

// The servers that put themselves in the background (as nginx, php-fpm and
// asterisk do by default) stay in the foreground, as a supervisor that waits
// for its programs runs them ("daemon off", -F, -f): the bare policy would
// otherwise start another copy every 100 ms.
void ForegroundServers() {
  for (const std::string& image : Suite()) {
    const std::string cfg = std::string(bench::kFakeRoot) + "/cfg/" + image;
    if (bench::ReadFile(cfg).compare(0, 6, "daemon") == 0) {
      unlink(cfg.c_str());
      printf("for the bare policy, %s stays in the foreground\n", image.c_str());
    }
  }
}

// Kills every program of the suite (and the shells around them) by pid until
// none is left; the sandbox's first process reaps them.
void KillSuite() {
  const std::vector<std::string>& suite = Suite();
  for (int round = 0; round < 100; ++round) {
    int left = 0;
    for (int pid : Pids()) {
      if (std::find(suite.begin(), suite.end(), Arg0Base(pid)) == suite.end()) continue;
      kill(pid, SIGKILL);
      ++left;
    }
    if (left == 0) return;
    SleepMs(100);
  }
}

// Idle cost of supervisor over seconds: CPU ms and wake-ups per minute.
void Idle(int supervisor, int seconds, double* ms, double* wakeups,
          std::map<std::string, std::pair<double, double>>* by_thread = nullptr) {
  const std::map<int, tpTHREAD_COST> before = ThreadCosts(supervisor);
  SleepMs(seconds * 1000);
  const std::map<int, tpTHREAD_COST> after = ThreadCosts(supervisor);
  const double per_minute = 60.0 / seconds;
  const tpTHREAD_COST a = Total(before), b = Total(after);
  *ms = (b.cpu_ns - a.cpu_ns) / 1e6 * per_minute;
  *wakeups = (b.wakeups - a.wakeups) * per_minute;
  if (by_thread == nullptr) return;
  for (const auto& t : after) {
    const auto old = before.find(t.first);
    if (old == before.end()) continue;
    auto& slot = (*by_thread)[t.second.name];
    slot.first += (t.second.cpu_ns - old->second.cpu_ns) / 1e6 * per_minute;
    slot.second += (t.second.wakeups - old->second.wakeups) * per_minute;
  }
}

void CrashLoop(int supervisor, int seconds, tpFIGURES* f) {
  Control(kCrasher, "exit 1");
  if (const int pid = PidOf(kCrasher)) kill(pid, SIGKILL);
  SleepMs(1000);  // crashing now
  const long starts = Starts();
  const long long cpu0 = Total(ThreadCosts(supervisor)).cpu_ns;
  const long long t0 = NowUs();
  SleepMs(seconds * 1000);
  const long long cpu1 = Total(ThreadCosts(supervisor)).cpu_ns;
  const double wall_ns = (NowUs() - t0) * 1e3;
  f->crash_cpu_pct = (cpu1 - cpu0) / wall_ns * 100;
  f->crash_restarts_s = (Starts() - starts) / (wall_ns / 1e9);
  Control(kCrasher, nullptr);
}

// The processes of a quiet device: the idle cost is measured from there.
constexpr int kQuietDevice = 60;

// Starts sleep helpers until about total processes exist; returns them with
// those of before.
std::vector<pid_t> GrowTo(int total, std::vector<pid_t> helpers) {
  for (int now = static_cast<int>(Pids().size()); now < total; ++now) {
    const pid_t pid = Spawn({"/bin/sleep", "1000000"});
    if (pid < 0) break;
    helpers.push_back(pid);
  }
  SleepMs(2000);  // every helper is asleep
  return helpers;
}

void EndHelpers(const std::vector<pid_t>& helpers) {
  for (pid_t pid : helpers) kill(pid, SIGKILL);
  for (pid_t pid : helpers) waitpid(pid, nullptr, 0);
}

// The measures every supervisor goes through, the suite running. The idle
// windows come first: the restarts and the crash loop leave start records
// whose expiry over the next minute has the status writer rewrite its file,
// which is no idle cost.
void Measure(int supervisor, const tpSETTINGS& s, tpFIGURES* f) {
  SleepMs(s.first_settle_s * 1000);
  std::vector<pid_t> helpers = GrowTo(kQuietDevice, {});
  f->processes = static_cast<int>(Pids().size());
  Idle(supervisor, s.idle_s, &f->idle_ms, &f->idle_wakeups, &f->by_thread);
  f->idle_ms_at[f->processes] = f->idle_ms;
  f->pss_kb = PssKb(supervisor);
  f->pss_anon_kb = PssKb(supervisor, "Pss_Anon");
  f->shells_pss_kb = bench::ShellsPssKb(supervisor, &f->shells);
  f->threads = static_cast<int>(bench::StatusField(supervisor, "Threads"));
  for (int size : {500, 2000}) {
    helpers = GrowTo(size, helpers);
    double ms = 0, wakeups = 0;
    Idle(supervisor, s.size_idle_s, &ms, &wakeups, size == 2000 ? &f->by_thread_2000 : nullptr);
    f->idle_ms_at[static_cast<int>(Pids().size())] = ms;
  }
  EndHelpers(helpers);
  f->restart_ms = bench::RestartAfterKill(s.kills);
  CrashLoop(supervisor, s.crash_s, f);
  bench::WaitSuite(60);
}

tpFLOOR PassesFloor(const std::string& bare, const tpSETTINGS& s) {
  std::vector<std::string> args = {bare, "--passes"};
  for (const tpPASS& p : kPasses) {
    for (int i = 0; i < p.pauses; ++i) args.push_back(std::to_string(p.period_ms / p.pauses));
  }
  std::vector<pid_t> helpers = GrowTo(kQuietDevice, {});
  const pid_t floor = Spawn(args);
  tpFLOOR f;
  if (floor < 0) return f;
  SleepMs(1000);
  Idle(floor, s.idle_s, &f.ms, &f.wakeups);
  helpers = GrowTo(2000, helpers);
  double wakeups = 0;
  Idle(floor, s.size_idle_s, &f.ms_2000, &wakeups);
  kill(floor, SIGKILL);
  waitpid(floor, nullptr, 0);
  EndHelpers(helpers);
  return f;
}

void PrintThreads(const tpFIGURES& f) {
  printf(
      "  idle wake-ups per minute by thread (measured / the periodic pass's own), CPU at 60 and"
      " at 2000 processes:\n");
  std::set<std::string> listed;
  for (const tpPASS& p : kPasses) {
    const auto it = f.by_thread.find(p.thread);
    const double measured = it == f.by_thread.end() ? 0 : it->second.second;
    const double ms = it == f.by_thread.end() ? 0 : it->second.first;
    const auto at = f.by_thread_2000.find(p.thread);
    const double ms_2000 = at == f.by_thread_2000.end() ? 0 : at->second.first;
    printf("    %-15s %6.1f / %5.1f  %6.2f ms/min  %6.2f ms/min  %s\n", p.thread, measured,
           60000.0 / p.period_ms * p.pauses, ms, ms_2000, p.pass);
    listed.insert(p.thread);
  }
  for (const auto& t : f.by_thread) {
    const auto at = f.by_thread_2000.find(t.first);
    const bool silent = t.second.second == 0 && t.second.first < 0.005 &&
                        (at == f.by_thread_2000.end() || at->second.first < 0.005);
    if (listed.count(t.first) || silent) continue;
    printf("    %-15s %6.1f /   0.0  %6.2f ms/min  %6.2f ms/min  (no periodic pass of its own)\n",
           t.first.c_str(), t.second.second, t.second.first,
           at == f.by_thread_2000.end() ? 0.0 : at->second.first);
  }
}

void Print(const char* label, const tpFIGURES& f) {
  printf("%s:\n", label);
  printf("  idle, %d processes: %.2f ms CPU and %.0f wake-ups per minute\n", f.processes, f.idle_ms,
         f.idle_wakeups);
  for (const auto& [size, ms] : f.idle_ms_at) {
    printf("  idle at %4d processes: %7.2f ms/min (x %.2f of the natural size)\n", size, ms,
           f.idle_ms > 0 ? ms / f.idle_ms : 0.0);
  }
  printf("  PSS %.2f MiB (anonymous %.2f), %d threads; %d waiting shells %.2f MiB\n",
         f.pss_kb / 1024.0, f.pss_anon_kb / 1024.0, f.threads, f.shells, f.shells_pss_kb / 1024.0);
  printf("  restart after SIGKILL, %zu kills: median %.1f ms, p90 %.1f ms\n", f.restart_ms.size(),
         Percentile(f.restart_ms, 0.5), Percentile(f.restart_ms, 0.9));
  printf("  crash loop of %s: %.1f restarts/s, supervisor CPU %.3f%% of a core\n", kCrasher,
         f.crash_restarts_s, f.crash_cpu_pct);
  if (f.found_idle_ms >= 0) {
    printf(
        "  idle after a restart of the daemon, suite found running: %.2f ms and %.0f wake-ups"
        " per minute\n",
        f.found_idle_ms, f.found_wakeups);
  }
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// The idle cost at the size nearest want, over the cost at the natural size.
double Growth(const tpFIGURES& f, int want) {
  double best = 0;
  int nearest = 1 << 30;
  for (const auto& [size, ms] : f.idle_ms_at) {
    if (std::abs(size - want) < nearest) {
      nearest = std::abs(size - want);
      best = ms;
    }
  }
  return Ratio(best, f.idle_ms);
}

void Summary(const tpFIGURES& d, const tpFIGURES& b, const tpFLOOR& floor) {
  printf("\n| figure | bare policy | vorn-wd | vorn-wd / bare | goal |\n|---|---|---|---|---|\n");
  printf("| idle CPU, ms per minute | %.2f | %.2f | | <= 3 |\n", b.idle_ms, d.idle_ms);
  printf(
      "| the same wake-ups alone (floor), ms / wake-ups per minute | %.2f / %.0f | | %.2f x floor"
      " | |\n",
      floor.ms, floor.wakeups, Ratio(d.idle_ms, floor.ms));
  printf("| floor at 2000 / at 60 processes | %.2f | | | |\n", Ratio(floor.ms_2000, floor.ms));
  printf("| idle wake-ups per minute | %.0f | %.0f | | the periodic passes only |\n",
         b.idle_wakeups, d.idle_wakeups);
  printf("| idle at 500 / at 60 processes | %.2f | %.2f | | <= 1.5 |\n", Growth(b, 500),
         Growth(d, 500));
  printf("| idle at 2000 / at 60 processes | %.2f | %.2f | | <= 1.5 |\n", Growth(b, 2000),
         Growth(d, 2000));
  printf("| crash loop, CPU %% of a core | %.3f | %.3f | %.2f | <= 2 x bare |\n", b.crash_cpu_pct,
         d.crash_cpu_pct, Ratio(d.crash_cpu_pct, b.crash_cpu_pct));
  const double bm = Percentile(b.restart_ms, 0.5), dm = Percentile(d.restart_ms, 0.5);
  printf("| restart after SIGKILL, median ms | %.1f | %.1f | %+.1f ms | within 1 ms |\n", bm, dm,
         dm - bm);
  printf("| PSS MiB, supervisor + shells | %.2f + %.2f | %.2f + %.2f | | daemon < 2.5 |\n",
         b.pss_kb / 1024.0, b.shells_pss_kb / 1024.0, d.pss_kb / 1024.0, d.shells_pss_kb / 1024.0);
  printf("| idle after a daemon restart, ms / wake-ups per minute | | %.2f / %.0f | | |\n",
         d.found_idle_ms, d.found_wakeups);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
  tpSETTINGS s;
  if (quick) s = {15, 10, 10, 8, 3, 3};
  if (const int status = bench::LayWorld(argv[0]); status != 0) return status;
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 2;
  const std::string bare = bench::Dir(self) + "/bench_bare_policy";
  if (access(bare.c_str(), X_OK) != 0) {
    fprintf(stderr, "build the target bench_bare_policy first\n");
    return 2;
  }
  printf("load average at the start: %s", bench::ReadFile("/proc/loadavg").c_str());

  tpFIGURES daemon_figures, bare_figures;
  int daemon = bench::StartDaemon();
  if (!bench::WaitSuite(60)) {
    fprintf(stderr, "the suite did not come up under the daemon\n");
    return 1;
  }
  const std::vector<std::string> commands = SuiteCommands();
  printf("vorn-wd with %zu programs running (fake world, sandbox)\n", Suite().size());
  Measure(daemon, s, &daemon_figures);
  // Restarted as its unit restarts it: only the daemon dies.
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  daemon = bench::StartDaemon();
  SleepMs((s.settle_s + 10) * 1000);  // past the run sequence
  Idle(daemon, s.idle_s, &daemon_figures.found_idle_ms, &daemon_figures.found_wakeups);
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  KillSuite();
  Print("vorn-wd", daemon_figures);
  PrintThreads(daemon_figures);

  ForegroundServers();
  std::vector<std::string> bare_argv = {bare};
  bare_argv.insert(bare_argv.end(), commands.begin(), commands.end());
  const pid_t policy = Spawn(bare_argv);
  if (policy < 0 || !bench::WaitSuite(60)) {
    fprintf(stderr, "the suite did not come up under the bare policy\n");
    return 1;
  }
  printf("\nbare policy with %zu programs running\n", commands.size());
  Measure(policy, s, &bare_figures);
  kill(policy, SIGKILL);
  waitpid(policy, nullptr, 0);
  KillSuite();
  Print("bare policy", bare_figures);
  const tpFLOOR floor = PassesFloor(bare, s);
  Summary(daemon_figures, bare_figures, floor);
  printf("load average at the end: %s", bench::ReadFile("/proc/loadavg").c_str());
  return 0;
}
