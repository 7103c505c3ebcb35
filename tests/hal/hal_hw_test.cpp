#include "hal/hal_hw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "hal/hal_timer.h"
#include "tests/support/output.h"
#include "utils/u_debug.h"

namespace {

// Death tests re-run the binary, so each child starts from a fresh process
// (the platform state runs once per process, and the tick thread may exist).
class FreshChildren : public ::testing::Environment {
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
::testing::Environment* const kFreshChildren =
    ::testing::AddGlobalTestEnvironment(new FreshChildren);

// In a fresh process: nothing exists before the call; afterwards the locks,
// the flag word and the tick are there, and the stages were traced in order.
void InitOnce() {
  bool ok = VORNS4_Lock(0) == nullptr;
  VORNS4_SetFlags(7);
  g_debug.trace = 1;
  vorn_test::StdoutCapture capture;
  VORNS4_HW_Init(1, nullptr);
  std::string text = capture.Text();

  ok = ok && VORNS4_GetFlags() == 0;
  tpPLATFORM_LOCK* locks[VORNS4_LOCK_COUNT];
  for (int i = 0; i < VORNS4_LOCK_COUNT; ++i) {
    locks[i] = VORNS4_Lock(i);
    ok = ok && locks[i] != nullptr && (i == 0 || locks[i] != locks[i - 1]);
  }
  ok = ok && VORNS4_Lock(4) == nullptr && VORNS4_Lock(-1) == nullptr;
  {
    std::unique_lock<std::mutex> lock(locks[2]->mutex);
    locks[2]->cond.notify_all();
  }
  uint32_t m0 = msCounter;
  usleep(20000);
  ok = ok && uint32_t(msCounter) - m0 >= 15;

  // The stages in this order, each under the operation's header.
  bool traced = text.find("[vorn-wd] VORNS4_HW_Init:") != std::string::npos;
  size_t at = 0;
  for (const char* stage : {"...", "Utils init...", "Utils alloc init...", "Utils hal...",
                            "VORN-GUI init... Build Date:"}) {
    at = text.find(stage, at);
    traced = traced && at != std::string::npos;
    if (at == std::string::npos) break;
  }
  // The compiler's build date and time: "Mmm dd yyyy hh:mm:ss".
  traced = traced && at != std::string::npos && text.size() >= at + 28 + 20;
  if (traced) {
    std::string stamp = text.substr(at + 28, 20);
    const char shape[] = "Aaa 99 9999 99:99:99";
    for (size_t i = 0; i < stamp.size(); ++i) {
      char c = stamp[i], want = shape[i];
      bool fits = want == 'A'   ? isupper(c)
                  : want == 'a' ? islower(c)
                  : want == '9' ? (isdigit(c) || (i == 4 && c == ' '))
                                : c == want;
      traced = traced && fits;
    }
  }
  if (!traced) fprintf(stderr, "trace: %s\n", text.c_str());

  // A second run keeps the locks and zeroes the flags again.
  VORNS4_SetFlags(3);
  g_debug.trace = 0;
  VORNS4_HW_Init(1, nullptr);
  ok = ok && VORNS4_Lock(0) == locks[0] && VORNS4_GetFlags() == 0;
  _exit(ok && traced ? 0 : 1);
}

}  // namespace

TEST(DeviceHardware, CreatesLocksZeroesFlagsStartsTheTickAndTraces) {
  EXPECT_EXIT(InitOnce(), ::testing::ExitedWithCode(0), "");
}
