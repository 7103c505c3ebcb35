// Device hardware initialisation on a Linux PC: the platform locks, the flag
// word and the timer service. The display and the data card of the suite's
// embedded devices have no counterpart here ("S:" always counts as present).
#include "hal/hal_hw.h"

#include <unistd.h>

#include <atomic>
#include <new>

#include "hal/hal_timer.h"
#include "utils/u_log.h"

namespace {

const char kProgress[] = "...";
const char kUtilsInit[] = "\r\nUtils init...";
const char kUtilsAlloc[] = "\r\nUtils alloc init...";
const char kUtilsHal[] = "\r\nUtils hal...";
const char kGuiInitFormat[] = "\r\nVORN-GUI init... Build Date:%s %s\r\n";
const char kBuildDate[] = __DATE__;
const char kBuildTime[] = __TIME__;

std::atomic<int> g_flags{0};
// Created once and kept for the life of the process (never deleted: threads
// may wait on them until the end).
std::atomic<tpPLATFORM_LOCK*> g_locks{nullptr};

// Every stage traces under the header of VORNS4_HW_Init.
void TraceUnder(int line, const char* text) {
  trace_printf("\n[%s] %s:%04d>\n\t", "vorn-wd", "VORNS4_HW_Init", line);
  trace_printf("%s", text);
}
#define Trace(text) TraceUnder(__LINE__, text)

// Without its locks the platform cannot work: the thread stays here, as the
// devices do, instead of running on with missing locks.
[[noreturn]] void StopHere() {
  for (;;) pause();
}

}  // namespace

void VORNS4_HW_Init(int argc, char** argv) {
  (void)argc;
  (void)argv;
  Trace(kProgress);
  Trace(kUtilsInit);
  g_flags.store(0);
  if (!g_locks.load()) {
    tpPLATFORM_LOCK* locks = new (std::nothrow) tpPLATFORM_LOCK[VORNS4_LOCK_COUNT];
    if (!locks) StopHere();
    g_locks.store(locks);
  }
  Trace(kUtilsAlloc);
  Trace(kUtilsHal);
  HAL_Timer_Init();
  Trace(kProgress);
  TRACE_HEADER();
  trace_printf(kGuiInitFormat, kBuildDate, kBuildTime);
}

tpPLATFORM_LOCK* VORNS4_Lock(int index) {
  tpPLATFORM_LOCK* locks = g_locks.load();
  if (!locks || index < 0 || index >= VORNS4_LOCK_COUNT) return nullptr;
  return &locks[index];
}

int VORNS4_GetFlags() { return g_flags.load(); }

void VORNS4_SetFlags(int flags) { g_flags.store(flags); }
