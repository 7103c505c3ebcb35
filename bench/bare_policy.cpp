// The bare restart policy, as a yardstick for the daemon's supervision cost:
// one thread per program, each starting "/bin/sh -c <command>", waiting for
// it to end, pausing 100 ms and starting it again, for ever. No process
// table, no records, no files. Started by bench_supervision_cost over the
// same programs the daemon runs; usable on its own:
//   bench_bare_policy '<command 1>' '<command 2>' ...
// With --passes it is instead the floor of periodic passes: a thread per
// period given (in ms), each sleeping its period and then appending one
// record-sized line to a file, as a pass that finds its program running
// does at the least; the file is unlinked at once, so nothing is left:
//   bench_bare_policy --passes 5500 5500 8000 ...
// Deliberately built without the product's libraries, so that its memory is
// the policy's own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr long kPauseNs = 100L * 1000 * 1000;

void Keep(const char* command) {
  for (;;) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                    nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    timespec pause = {0, kPauseNs};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
}

void Pass(int fd, const char* path, long period_ms) {
  for (unsigned long n = 0;; ++n) {
    timespec pause = {period_ms / 1000, (period_ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    struct stat st;
    (void)lstat(path, &st);
    char line[128];
    const int len =
        snprintf(line, sizeof line,
                 "2026-01-01 00:00:00.000 INFO  [%lu] a periodic pass: still running\n", n);
    if (write(fd, line, static_cast<size_t>(len)) < 0) perror("write");
  }
}

int Passes(int argc, char** argv) {
  const std::string path = "/tmp/bench-passes-" + std::to_string(getpid());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(path.c_str());
    return 1;
  }
  unlink(path.c_str());
  std::vector<std::thread> threads;
  for (int i = 2; i < argc; ++i) threads.emplace_back(Pass, fd, path.c_str(), std::atol(argv[i]));
  for (std::thread& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s '<command>' ... | --passes <period ms> ...\n", argv[0]);
    return 2;
  }
  if (strcmp(argv[1], "--passes") == 0) return Passes(argc, argv);
  std::vector<std::thread> threads;
  for (int i = 1; i < argc; ++i) threads.emplace_back(Keep, argv[i]);
  for (std::thread& t : threads) t.join();
  return 0;
}
