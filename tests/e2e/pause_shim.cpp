// Linked only into vorn-wd-testing: divides every pause of the daemon (the
// sSystem pause function) by VORN_TEST_PAUSE_DIVISOR, so end-to-end scenarios
// see 30-second retries and 5-second probes in a fraction of the time.
#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "utils/sSystem.h"

namespace {

int g_divisor = 1;

void ScaledPause(int ms) {
  if (ms <= 0) return;
  long scaled = ms / g_divisor;
  if (scaled < 1) scaled = 1;
  timespec left = {scaled / 1000, (scaled % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

struct Install {
  Install() {
    const char* text = std::getenv("VORN_TEST_PAUSE_DIVISOR");
    const int divisor = text != nullptr ? std::atoi(text) : 1;
    if (divisor <= 1) return;
    g_divisor = divisor;
    VORN::sSystem::SetPauseFunction(ScaledPause);
  }
} install;

}  // namespace
