// One full process-table scan (sSystem::FindProcess) against pidof and
// pgrep -x finding the same program, with about 100, 500 and 2000 processes.
// The wanted program is started last, so it has the highest pid and every
// scan walks the whole table. Prints median and p90 per tool and the ratio
// of the medians; then, for information, the medians of FindProcess with an
// argument text and of FindProcessByCommand for the same process, and the
// median of FindProcess after a 100 ms pause (as a supervising thread scans
// after its pause before a restart, its caches cold). Run it
// inside the sandbox so that its helper processes live in a PID namespace of
// their own:
//   tests/sandbox/vorn-sandbox --ephemeral -- build/bench/bench_process_scan
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/sSystem.h"

extern char** environ;

namespace {

constexpr const char* kSleepProgram = "/bin/sleep";
constexpr const char* kTargetDir = "/tmp/vorn-bench-scan";
constexpr const char* kTargetName = "needle-target";
constexpr const char* kTargetArgs = "100001";             // FindProcess with arguments
constexpr const char* kTargetCommand = "-target 100001";  // FindProcessByCommand
constexpr int kSizes[] = {100, 500, 2000};
constexpr int kRounds = 41;
constexpr int kPauseMs = 100;  // the pause before a restart

using Clock = std::chrono::steady_clock;

pid_t Spawn(const char* path, const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int CountProcesses() {
  int n = 0;
  DIR* dir = opendir("/proc");
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
  }
  closedir(dir);
  return n;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Milliseconds a program takes to start, scan and end.
double TimeTool(const char* path, const std::vector<std::string>& args) {
  auto start = Clock::now();
  pid_t pid = Spawn(path, args, true);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return Millis(Clock::now() - start);
}

// Milliseconds of one finder call; complains when it finds the wrong pid.
template <typename Find>
double TimeScan(pid_t expected, Find find) {
  auto start = Clock::now();
  int found = find();
  double ms = Millis(Clock::now() - start);
  if (found != expected) std::fprintf(stderr, "found %d, expected %d\n", found, expected);
  return ms;
}

struct Figures {
  double median;
  double p90;
};

Figures Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

void Report(int processes, const Figures& scan, const Figures& pidof, const Figures& pgrep,
            const Figures& with_args, const Figures& by_command, const Figures& paused) {
  std::printf(
      "%9d | %8.2f %8.2f | %8.2f %8.2f | %8.2f %8.2f | %6.2f %6.2f | %8.2f %8.2f | %8.2f %6.1f\n",
      processes, scan.median, scan.p90, pidof.median, pidof.p90, pgrep.median, pgrep.p90,
      scan.median / pidof.median, scan.median / pgrep.median, with_args.median, by_command.median,
      paused.median, paused.median / scan.median);
}

}  // namespace

int main() {
  if (!std::getenv("VORN_SB_SCRATCH")) {
    std::fprintf(stderr,
                 "note: not inside tests/sandbox/vorn-sandbox; the host's processes count too\n");
  }
  std::string target = std::string(kTargetDir) + "/" + kTargetName;
  mkdir(kTargetDir, 0755);
  unlink(target.c_str());
  if (symlink(kSleepProgram, target.c_str()) != 0) {
    std::perror("symlink");
    return 1;
  }
  std::printf("FindProcess(\"%s\") against pidof and pgrep -x, %d rounds, times in ms\n",
              kTargetName, kRounds);
  std::printf(
      "processes | scan med  scan p90 | pidof med pidof p90 | pgrep med pgrep p90 | /pidof /pgrep |"
      " args med  cmd med | paused med x scan\n");

  std::vector<pid_t> helpers;
  for (int size : kSizes) {
    while (CountProcesses() < size - 1) {
      pid_t pid =
          Spawn(kSleepProgram, {"worker-" + std::to_string(helpers.size()), "100000"}, false);
      if (pid < 0) break;
      helpers.push_back(pid);
    }
    pid_t needle = Spawn(target.c_str(), {target, "100001"}, false);
    usleep(200000);  // let the last ones finish exec
    std::vector<double> scan, pidof, pgrep, with_args, by_command, paused;
    for (int round = 0; round < kRounds; ++round) {
      scan.push_back(
          TimeScan(needle, [] { return VORN::sSystem::FindProcess(kTargetName, nullptr); }));
      pidof.push_back(TimeTool("/bin/pidof", {"pidof", kTargetName}));
      pgrep.push_back(TimeTool("/usr/bin/pgrep", {"pgrep", "-x", kTargetName}));
      with_args.push_back(
          TimeScan(needle, [] { return VORN::sSystem::FindProcess(kTargetName, kTargetArgs); }));
      by_command.push_back(
          TimeScan(needle, [] { return VORN::sSystem::FindProcessByCommand(kTargetCommand); }));
      usleep(kPauseMs * 1000);
      paused.push_back(
          TimeScan(needle, [] { return VORN::sSystem::FindProcess(kTargetName, nullptr); }));
    }
    Report(CountProcesses(), Summarise(scan), Summarise(pidof), Summarise(pgrep),
           Summarise(with_args), Summarise(by_command), Summarise(paused));
    kill(needle, SIGKILL);
    waitpid(needle, nullptr, 0);
  }
  for (pid_t pid : helpers) kill(pid, SIGKILL);
  for (pid_t pid : helpers) waitpid(pid, nullptr, 0);
  unlink(target.c_str());
  return 0;
}
