// The bare restart policy, as a yardstick for the daemon's supervision cost:
// one thread per program, each starting "/bin/sh -c <command>", waiting for
// it to end, pausing 100 ms and starting it again, for ever. No process
// table, no records, no files. Started by bench_idle_floor over the same
// programs the daemon runs; usable on its own:
//   bench_bare_policy '<command 1>' '<command 2>' ...
// Deliberately built without the product's libraries, so that its memory is
// the policy's own.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s '<command>' ...\n", argv[0]);
    return 2;
  }
  std::vector<std::thread> threads;
  for (int i = 1; i < argc; ++i) threads.emplace_back(Keep, argv[i]);
  for (std::thread& t : threads) t.join();
  return 0;
}
