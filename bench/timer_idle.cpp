// Idle cost of the platform timer service: CPU share and wake-ups per second
// of the tick thread, and how far msCounter drifts from real time.
//
//   bench_timer_idle [seconds]      (default 30 per scenario)
//
// Scenarios: a model of a plain 1 ms tick (sleep 1000 us, walk 500 entries),
// then the service idle (the platform's two reserved timers, nothing running),
// with one table counter running at the 1 ms rate, and with one at the 1 s
// rate. Figures come from /proc/self/task/<tid>/schedstat (CPU ns) and
// /proc/self/task/<tid>/status (context switches).
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hal/hal_timer.h"

namespace {

struct ThreadSample {
  uint64_t cpu_ns = 0;
  uint64_t voluntary = 0;
  uint64_t involuntary = 0;
};

ThreadSample Sample(long tid) {
  ThreadSample s;
  std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream sched(base + "/schedstat");
  sched >> s.cpu_ns;
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      s.voluntary = strtoull(line.c_str() + 24, nullptr, 10);
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      s.involuntary = strtoull(line.c_str() + 27, nullptr, 10);
  }
  return s;
}

// The thread of this process whose name is name; -1 when none.
long FindThread(const char* name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  long found = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) found = strtol(e->d_name, nullptr, 10);
  }
  closedir(dir);
  return found;
}

void Report(const char* scenario, const ThreadSample& a, const ThreadSample& b, double seconds,
            const char* rate_label, double rate) {
  double cpu_ms = double(b.cpu_ns - a.cpu_ns) / 1e6;
  double wakeups = double(b.voluntary - a.voluntary + b.involuntary - a.involuntary);
  printf("%-34s cpu %9.3f ms  %7.4f%% of one core  %8.1f wake-ups/s  %s %7.1f\n", scenario, cpu_ms,
         cpu_ms / (seconds * 1000.0) * 100.0, wakeups / seconds, rate_label, rate);
  fflush(stdout);
}

// ---- A model of the plain tick: sleep 1000 us, walk the whole table ----

struct ModelEntry {
  uint8_t type = 0;
  uint8_t used = 0;
  volatile int32_t counter = 0;
};
ModelEntry g_model[500];
std::atomic<uint64_t> g_model_ticks{0};
std::atomic<long> g_model_tid{0};
std::atomic<bool> g_model_stop{false};

void ModelTick(uint8_t& d10, uint8_t& d100, uint8_t& d1s) {
  uint8_t mask = 4;
  if (d10-- == 0) {
    d10 = 9;
    mask |= 32;
    if (d100-- == 0) {
      d100 = 9;
      mask |= 8;
      if (d1s-- == 0) {
        d1s = 9;
        mask |= 16;
      }
    }
  }
  for (ModelEntry& e : g_model) {
    if (e.used && (e.type & mask) && e.counter != 0) e.counter = e.counter - 1;
  }
  g_model_ticks.fetch_add(1, std::memory_order_relaxed);
}

void ModelThread() {
  g_model_tid = long(syscall(SYS_gettid));
  uint8_t d10 = 9, d100 = 9, d1s = 9;
  while (!g_model_stop) {
    usleep(1000);
    ModelTick(d10, d100, d1s);
  }
}

void RunModel(double seconds) {
  g_model[0].used = g_model[1].used = 1;
  g_model[0].type = 4;
  g_model[1].type = 16;
  std::thread t(ModelThread);
  while (g_model_tid == 0) usleep(1000);
  auto t0 = std::chrono::steady_clock::now();
  ThreadSample a = Sample(g_model_tid);
  uint64_t ticks0 = g_model_ticks;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ThreadSample b = Sample(g_model_tid);
  double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double ticks = double(g_model_ticks - ticks0);
  g_model_stop = true;
  t.join();
  Report("plain 1 ms tick (model)", a, b, real, "ticks/s", ticks / real);
}

// ---- The service ----

void RunService(const char* scenario, double seconds, long tid) {
  auto t0 = std::chrono::steady_clock::now();
  ThreadSample a = Sample(tid);
  uint32_t m0 = msCounter;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ThreadSample b = Sample(tid);
  uint32_t m1 = msCounter;
  double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Report(scenario, a, b, real, "msCounter/s", double(uint32_t(m1 - m0)) / real);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 30.0;
  if (seconds <= 0) seconds = 30.0;
  printf("timer service idle cost, %.0f s per scenario, %u CPUs online\n", seconds,
         unsigned(sysconf(_SC_NPROCESSORS_ONLN)));

  RunModel(seconds);

  // What the platform initialisation leaves: the service and two reserved timers.
  HAL_Timer_Init();
  HAL_Timer_Add2(HAL_TIMER_1MS, "timer_enb_rs485");
  HAL_Timer_Add2(HAL_TIMER_1S, "VORNS4.pc_sem_dado");
  usleep(100000);
  long tid = FindThread("HAL_Timer_Tick");
  if (tid < 0) {
    fprintf(stderr, "tick thread not found\n");
    return 1;
  }
  RunService("service idle", seconds, tid);

  HAL_TIMER fast = HAL_Timer_Add2(HAL_TIMER_1MS, "bench 1 ms");
  HAL_Timer_Set(fast, 0x7FFFFFFF);
  RunService("one counter at the 1 ms rate", seconds, tid);
  HAL_Timer_Free(fast);

  HAL_TIMER slow = HAL_Timer_Add2(HAL_TIMER_1S, "bench 1 s");
  HAL_Timer_Set(slow, 0x7FFFFFFF);
  RunService("one counter at the 1 s rate", seconds, tid);
  HAL_Timer_Free(slow);
  return 0;
}
