// Start-up pieces: the resource limits handed to the children, the log
// set-up (file name, console copy) and the signals the daemon answers.
#include "supervisor/VORNWd_main.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/supervisor/supervisor_fixture.h"

namespace VORN {
namespace {

// Hard limits raised where the system allows, soft limits as they were; a
// refused change leaves the limit as it was.
TEST(ResourceLimits, HardLimitsReplacedSoftLimitsKept) {
  struct rlimit nofile_before, as_before, stack_before;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &nofile_before));
  ASSERT_EQ(0, getrlimit(RLIMIT_AS, &as_before));
  ASSERT_EQ(0, getrlimit(RLIMIT_STACK, &stack_before));
  AdjustResourceLimits();
  struct rlimit nofile, as, stack;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &nofile));
  ASSERT_EQ(0, getrlimit(RLIMIT_AS, &as));
  ASSERT_EQ(0, getrlimit(RLIMIT_STACK, &stack));
  EXPECT_EQ(nofile_before.rlim_cur, nofile.rlim_cur);
  EXPECT_EQ(as_before.rlim_cur, as.rlim_cur);
  EXPECT_EQ(stack_before.rlim_cur, stack.rlim_cur);
  EXPECT_EQ(RLIM_INFINITY, as.rlim_max);
  // Unlimited open files exceed the kernel's ceiling: refused, unchanged.
  EXPECT_EQ(nofile_before.rlim_max, nofile.rlim_max);
  // A 16384-byte stack ceiling below the soft limit is refused too.
  if (stack_before.rlim_cur > 0x4000) {
    EXPECT_EQ(stack_before.rlim_max, stack.rlim_max);
  } else {
    EXPECT_EQ(0x4000u, stack.rlim_max);
  }
}

// SIGHUP and SIGUSR1 never end the daemon: with the handlers' pipe, and when
// the system refuses it (no descriptor left), where they are ignored.
TEST(SignalHandlingDeathTest, HangUpAndUserSignalNeverEndTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no pipe yet
  const struct {
    const char* what;
    bool descriptors_left;
  } table[] = {
      {"pipe and thread", true},
      {"no descriptor left for the pipe", false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    EXPECT_EXIT(
        {
          if (!row.descriptors_left) {
            const int lowest_free = dup(0);
            close(lowest_free);
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(lowest_free);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(12);
          }
          if (InstallSignalHandling() != row.descriptors_left) _exit(13);
          raise(SIGHUP);
          raise(SIGUSR1);
          usleep(100000);  // the signal thread, when there is one, logs meanwhile
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace VORN
