// Helper mode of the process-table tests: a process that renames itself
// (comm), may rewrite its title in place the way daemons do, may ignore
// SIGTERM, and then waits to be killed; the environment says what to do.
// Standard headers only: the native helper program of a cross build
// (helper_main.cpp) is built from it with the build machine's compiler.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vorn_test {

constexpr const char* kHelperEnv = "VORN_TEST_HELPER";
constexpr const char* kHelperCommEnv = "VORN_TEST_HELPER_COMM";
constexpr const char* kHelperTitleEnv = "VORN_TEST_HELPER_TITLE";
constexpr const char* kHelperIgnoreTermEnv = "VORN_TEST_HELPER_IGNORE_TERM";

// Returns at once outside helper mode; in it, never returns.
inline void RunHelperMode(int argc, char** argv) {
  if (!std::getenv(kHelperEnv)) return;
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
