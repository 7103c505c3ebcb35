// The time of "vorn-wd -status" and "vorn-wd -status -json", whole runs of the
// product binary from its installed path (start, one process-table listing,
// the status file, the rows, exit), with about 100, 500 and 2000 processes.
// The daemon runs on the sandbox's fake world with the whole suite, so the
// status file and the record columns are there as on a device; sleeping
// helpers fill the table up to each size. Prints median and p95 per form;
// for reading them, the medians of the listing of the table alone (the
// library's ListProcesses, in this process) and of a start of /bin/true.
//   tests/sandbox/vorn-sandbox --ephemeral -- build/normal/bench/bench_status_time [rounds]
// Needs the targets vorn-wd, vorn-fake and vorn-catalogue of the same build.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_world.h"
#include "utils/sSystem.h"

extern char** environ;

namespace {

using bench::kDaemon;
using bench::Pids;

constexpr const char kSleepProgram[] = "/bin/sleep";
constexpr const char kOutput[] = "/tmp/bench-status.out";
constexpr int kSizes[] = {100, 500, 2000};
constexpr int kDefaultRounds = 31;

using Clock = std::chrono::steady_clock;

// Standard output to out (O_TRUNC); standard error kept, so that a complaint
// of "-status" shows.
pid_t Spawn(const char* path, const std::vector<std::string>& args, const char* out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Milliseconds of one whole "-status" run; -1 when it did not exit 0.
double TimeStatus(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const pid_t pid = Spawn(kDaemon, args, kOutput);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// Milliseconds of one start and end of a program that does nothing.
double TimeTrue() {
  const auto start = Clock::now();
  const pid_t pid = Spawn("/bin/true", {"true"}, "/dev/null");
  if (pid > 0) waitpid(pid, nullptr, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds of the one listing of the process table "-status" makes.
double TimeListing() {
  std::vector<VORN::tpPROCESS> table;
  const auto start = Clock::now();
  VORN::sSystem::ListProcesses(&table);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct tpFIGURES {
  double median = 0;
  double p95 = 0;
};

tpFIGURES Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return {samples[n / 2], samples[std::min(n - 1, (n * 95 + 99) / 100 - 1)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : kDefaultRounds;
  if (const int status = bench::LayWorld(argv[0]); status != 0) return status;

  putenv(const_cast<char*>(bench::kPath));  // the "-status" runs' too
  const pid_t daemon = bench::StartDaemon();
  if (!bench::WaitSuite(60, bench::kStatusFile)) {
    fprintf(stderr, "the suite did not come up\n");
    kill(daemon, SIGKILL);
    return 1;
  }
  sleep(2);  // past the run sequence's last starts

  printf("vorn-wd -status (text) and -status -json, %d runs each, interleaved; wall ms\n", rounds);
  printf("processes | text p50  text p95 | json p50  json p95 | listing p50 | /bin/true p50\n");
  std::vector<pid_t> sleepers;
  int failed = 0;
  for (int size : kSizes) {
    for (int have = static_cast<int>(Pids().size()); have < size; ++have) {
      const pid_t pid = Spawn(kSleepProgram, {"sleep", "100000"}, "/dev/null");
      if (pid < 0) break;
      sleepers.push_back(pid);
    }
    usleep(300000);  // the last ones past their exec
    const int processes = static_cast<int>(Pids().size());
    std::vector<double> text, json, listing, bare;
    for (int round = 0; round < rounds; ++round) {
      listing.push_back(TimeListing());
      bare.push_back(TimeTrue());
      const double t = TimeStatus({kDaemon, "-status"});
      const double j = TimeStatus({kDaemon, "-status", "-json"});
      if (t < 0 || j < 0) ++failed;
      if (t >= 0) text.push_back(t);
      if (j >= 0) json.push_back(j);
    }
    if (text.empty() || json.empty()) break;
    const tpFIGURES tf = Summarise(text), jf = Summarise(json);
    printf("%9d | %8.2f %9.2f | %8.2f %9.2f | %11.2f | %13.2f\n", processes, tf.median, tf.p95,
           jf.median, jf.p95, Summarise(listing).median, Summarise(bare).median);
    fflush(stdout);
  }
  // The last run was a JSON one: it saw the running daemon's records.
  const bool records = bench::ReadFile(kOutput).find("\"running\": true") != std::string::npos;
  printf("runs that did not exit 0: %d; the daemon's records %s\n", failed,
         records ? "read" : "NOT read");

  for (pid_t pid : sleepers) kill(pid, SIGKILL);
  for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  return failed == 0 && records ? 0 : 1;
}
