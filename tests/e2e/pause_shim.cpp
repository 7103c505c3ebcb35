// Linked only into vorn-wd-testing: divides every pause of the daemon (the
// sSystem pause function) by VORN_TEST_PAUSE_DIVISOR, so end-to-end scenarios
// see 30-second retries and 5-second probes in a fraction of the time. And a
// hang switch for the watchdog scenarios: while the file
// "/var/lib/vorn-fake/hang-<thread name>" exists, a pause of that thread
// (the kernel's name, prctl PR_GET_NAME) never returns, so the thread turns
// stuck once its pause and the stall bound have passed.
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "utils/sSystem.h"

namespace {

constexpr const char kHangPrefix[] = "/var/lib/vorn-fake/hang-";

int g_divisor = 1;

void SleepMs(long ms) {
  timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool HangRequested() {
  char name[17] = {};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return false;
  return access((std::string(kHangPrefix) + name).c_str(), F_OK) == 0;
}

void TestPause(int ms) {
  if (ms > 0) {
    long scaled = ms / g_divisor;
    if (scaled < 1) scaled = 1;
    SleepMs(scaled);
  }
  while (HangRequested()) SleepMs(1000);
}

struct Install {
  Install() {
    const char* text = std::getenv("VORN_TEST_PAUSE_DIVISOR");
    const int divisor = text != nullptr ? std::atoi(text) : 1;
    if (divisor > 1) g_divisor = divisor;
    VORN::sSystem::SetPauseFunction(TestPause);
  }
} install;

}  // namespace
