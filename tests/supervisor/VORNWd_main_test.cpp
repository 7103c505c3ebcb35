// Start-up pieces: the resource limits handed to the children, and the log
// set-up (file name, console copy).
#include <sys/resource.h>

#include "supervisor/VORNWd.h"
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

}  // namespace
}  // namespace VORN
