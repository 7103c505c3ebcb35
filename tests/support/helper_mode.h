// Helper mode of the process-table tests: a process that renames itself
// (comm), may rewrite its title in place the way daemons do, may ignore
// SIGTERM, and then waits to be killed; the environment says what to do.
// Standard headers only: the native helper program of a cross build
// (helper_main.cpp) is built from it with the build machine's compiler.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn_test {

constexpr const char* kHelperEnv = "VORN_TEST_HELPER";
constexpr const char* kHelperCommEnv = "VORN_TEST_HELPER_COMM";
constexpr const char* kHelperTitleEnv = "VORN_TEST_HELPER_TITLE";
constexpr const char* kHelperIgnoreTermEnv = "VORN_TEST_HELPER_IGNORE_TERM";
constexpr const char* kHelperUidsEnv = "VORN_TEST_HELPER_UIDS";  // "<real> <effective>"

// Returns at once outside helper mode; in it, never returns.
inline void RunHelperMode(int argc, char** argv) {
  if (!std::getenv(kHelperEnv)) return;
  if (const char* uids = std::getenv(kHelperUidsEnv)) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(uids, "%u %u", &real, &effective) != 2) _exit(120);
    // Not dumpable either, as a set-user-id program: its /proc entry then
    // belongs to root whoever started it.
    if (setgroups(0, nullptr) != 0 || setresgid(real, effective, effective) != 0 ||
        setresuid(real, effective, effective) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
      _exit(121);
  }
  if (const char* comm = std::getenv(kHelperCommEnv)) prctl(PR_SET_NAME, comm, 0, 0, 0);
  if (const char* title = std::getenv(kHelperTitleEnv)) {
    char* start = argv[0];
    char* end = argv[argc - 1] + std::strlen(argv[argc - 1]);
    size_t room = static_cast<size_t>(end - start);
    std::memset(start, 0, room + 1);
    std::memcpy(start, title, std::min(room, std::strlen(title)));
  }
  if (std::getenv(kHelperIgnoreTermEnv)) signal(SIGTERM, SIG_IGN);
  for (;;) pause();
}

}  // namespace vorn_test
