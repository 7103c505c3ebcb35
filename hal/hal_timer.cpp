// The platform timer service. The tick is counted, not slept: step k of the
// service is the k-th millisecond after HAL_Timer_Init (plus the ticks run by
// hand), and its event mask follows from k alone (every 10th step fires the
// 10-ms level, every 100th the 100-ms level, every 1000th the 1-s level; this
// is exactly what the three rate dividers counting down from 9 produce). So
// msCounter is read from the monotonic clock, and the tick thread only wakes
// for steps whose events touch a running table counter; with none running it
// waits on a condition variable and costs nothing.
#include "hal/hal_timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/sSystem.h"
#include "utils/u_log.h"

namespace {

const char kAddName[] = "HAL_Timer_Add";
const char kDefaultTimerName[] = "SEM NOME";
const char kTickThreadName[] = "HAL_Timer_Tick";
const char kAllocFailFormat[] = "HAL_Timer_Add2 Erro alocando: %s. MaxTimer: %d n: %d";
const char kNotInitialised[] = "NAO INICIALIZADO";
const char kThreadFail[] = "HAL_Timer_Init: thread do tick nao iniciada: ";

const char kReady = 'Z';
const uint8_t kRateBits = HAL_TIMER_1MS | HAL_TIMER_10MS | HAL_TIMER_100MS | HAL_TIMER_1S;
const uint64_t kNsPerMs = 1000000;
const uint64_t kNever = std::numeric_limits<uint64_t>::max();
// The tick thread wakes a little after a step is due, so that it does not
// wake just before the clock reaches the step and sleep again.
const uint64_t kWakeMarginNs = 20000;
// A replaced clock may stand still; the thread then looks again at this pace.
const uint64_t kMaxWaitNs = 1000 * kNsPerMs;

}  // namespace

// The handle is the address of the counter: the counter comes first.
struct tpHAL_TIMER_ENTRY {
  std::atomic<int32_t> counter{0};
  std::atomic<uint8_t> type{0};
  std::atomic<uint8_t> used{0};
};

namespace {

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint32_t TimeSeconds() { return uint32_t(time(nullptr)); }

tpHAL_TIMER_ENTRY g_table[MaxTimer];
char g_names[MaxTimer][HAL_TIMER_NAME_SIZE];

std::atomic<char> g_ready{0};
std::atomic<HAL_TimerClock> g_clock{MonotonicNs};
std::atomic<HAL_WallClock> g_wall{TimeSeconds};
std::atomic<uint64_t> g_base_ns{0};  // clock reading at HAL_Timer_Init
std::atomic<uint64_t> g_manual{0};   // ticks run by hand since HAL_Timer_Init

// The service's lock and wake-up. Never destroyed: the tick thread waits on
// them until the process ends, and destroying a condition variable with a
// waiter would hang the exit.
std::mutex& StepMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& WakeCond() {
  static std::condition_variable* c = new std::condition_variable;
  return *c;
}

// Guarded by StepMutex().
struct tpSTEP_STATE {
  uint64_t done = 0;     // steps whose events have been applied
  uint8_t live = 0;      // rate bits of the entries whose counter runs (a superset)
  int high = 0;          // entries [0, high) have been taken since HAL_Timer_Init
  bool pending = false;  // the table changed: the tick thread must look again
  bool thread_started = false;
};
tpSTEP_STATE g_step;

// ---- Steps and their events ---------------------------------------------------

// Steps due now: milliseconds of the clock since HAL_Timer_Init plus hand ticks.
uint64_t TargetStep() {
  uint64_t now = g_clock.load(std::memory_order_relaxed)();
  uint64_t base = g_base_ns.load(std::memory_order_acquire);
  uint64_t ms = now > base ? (now - base) / kNsPerMs : 0;
  return ms + g_manual.load(std::memory_order_acquire);
}

uint8_t StepMask(uint64_t k) {
  uint8_t mask = HAL_TIMER_1MS;
  if (k % 10 != 0) return mask;
  mask |= HAL_TIMER_10MS;
  if (k % 100 != 0) return mask;
  mask |= HAL_TIMER_100MS;
  if (k % 1000 == 0) mask |= HAL_TIMER_1S;
  return mask;
}

uint64_t NextMultiple(uint64_t after, uint64_t n) { return (after / n + 1) * n; }

// The first step after `after` whose events touch one of the rate bits.
uint64_t NextRelevantStep(uint64_t after, uint8_t bits) {
  if (bits & HAL_TIMER_1MS) return after + 1;
  uint64_t next = kNever;
  if (bits & HAL_TIMER_10MS) next = std::min(next, NextMultiple(after, 10));
  if (bits & HAL_TIMER_100MS) next = std::min(next, NextMultiple(after, 100));
  if (bits & HAL_TIMER_1S) next = std::min(next, NextMultiple(after, 1000));
  return next;
}

bool Runs(const tpHAL_TIMER_ENTRY& e) {
  return e.used.load(std::memory_order_relaxed) && e.counter.load(std::memory_order_relaxed) > 0;
}

// One step's events over the table: every used entry sharing a bit with mask
// and holding a positive counter loses 1. Recomputes the live bits.
void ApplyEvents(uint8_t mask) {
  uint8_t live = 0;
  for (int i = 0; i < g_step.high; ++i) {
    tpHAL_TIMER_ENTRY& e = g_table[i];
    if (!e.used.load(std::memory_order_relaxed)) continue;
    uint8_t type = e.type.load(std::memory_order_relaxed);
    int32_t c = e.counter.load(std::memory_order_relaxed);
    // Every writer holds the service lock, so a plain store is enough.
    if ((type & mask) && c > 0) e.counter.store(--c, std::memory_order_relaxed);
    if (c > 0) live |= type & kRateBits;
  }
  g_step.live = live;
}

// Applies the events of every step up to target. Steps whose events touch no
// running counter change nothing and are skipped. Caller holds StepMutex().
void AdvanceTo(uint64_t target) {
  if (g_ready.load(std::memory_order_acquire) != kReady) return;
  while (g_step.live != 0) {
    uint64_t k = NextRelevantStep(g_step.done, g_step.live);
    if (k > target) break;
    ApplyEvents(StepMask(k));
    g_step.done = k;
  }
  g_step.done = std::max(g_step.done, target);
}

// A counter may have started to run: count it from now on, and let the tick
// thread look at its deadline again. Caller holds StepMutex().
void NoteRunning(const tpHAL_TIMER_ENTRY& e) {
  if (!Runs(e)) return;
  uint8_t bits = e.type.load(std::memory_order_relaxed) & kRateBits;
  if (bits == 0) return;
  g_step.live |= bits;
  g_step.pending = true;
  WakeCond().notify_one();
}

// ---- The tick thread --------------------------------------------------------------

// Nanoseconds from now until step k is due.
uint64_t DelayUntilStep(uint64_t k) {
  uint64_t manual = g_manual.load(std::memory_order_acquire);
  uint64_t due =
      g_base_ns.load(std::memory_order_acquire) + (k > manual ? (k - manual) * kNsPerMs : 0);
  uint64_t now = g_clock.load(std::memory_order_relaxed)();
  return due > now ? due - now + kWakeMarginNs : 0;
}

void TickThreadBody() {
  VORN::sSystem::SetThreadName(kTickThreadName);
  std::unique_lock<std::mutex> lock(StepMutex());
  for (;;) {
    AdvanceTo(TargetStep());
    if (g_step.live == 0) {
      WakeCond().wait(lock, [] { return g_step.pending; });
    } else {
      uint64_t delay =
          std::min(DelayUntilStep(NextRelevantStep(g_step.done, g_step.live)), kMaxWaitNs);
      if (delay > 0) {
        WakeCond().wait_for(lock, std::chrono::nanoseconds(delay), [] { return g_step.pending; });
      }
    }
    g_step.pending = false;
  }
}

void StartTickThread() {
  try {
    std::thread(TickThreadBody).detach();
    g_step.thread_started = true;
  } catch (const std::system_error& e) {
    // The counter still follows the clock; table counters count only on hand
    // ticks until a later HAL_Timer_Init succeeds.
    LOGE << kThreadFail << e.what();
  }
}

// ---- Entries --------------------------------------------------------------------------

// The entry's index, or -1 for a null handle or one not in the table.
int IndexOf(const tpHAL_TIMER_ENTRY* e) {
  uintptr_t p = reinterpret_cast<uintptr_t>(e);
  uintptr_t first = reinterpret_cast<uintptr_t>(&g_table[0]);
  if (p < first) return -1;
  uintptr_t offset = p - first;
  if (offset % sizeof(tpHAL_TIMER_ENTRY) != 0) return -1;
  uintptr_t index = offset / sizeof(tpHAL_TIMER_ENTRY);
  return index < uintptr_t(MaxTimer) ? int(index) : -1;
}

void CopyName(char* dst, size_t size, const char* name) {
  snprintf(dst, size, "%s", name ? name : "");
}

[[noreturn]] void TableFull(const char* name) {
  const char* shown = name ? name : "";
  std::string text(strlen(shown) + sizeof(kAllocFailFormat) + 32, '\0');
  int n = snprintf(&text[0], text.size(), kAllocFailFormat, shown, int(MaxTimer), int(MaxTimer));
  text.resize(n > 0 ? size_t(n) : 0);
  VORN::sSystem::Exit(-1, text.c_str(), false);
}

uint32_t WallSeconds() { return g_wall.load(std::memory_order_relaxed)(); }

// Types 4 and 16 run on a clock and hold no table entry.
bool OnClock(int type) { return type == HAL_TIMER_1MS || type == HAL_TIMER_1S; }

// "Now" of a clock type: msCounter for type 4, wall-clock seconds for type 16.
uint32_t NowFor(int type) { return type == HAL_TIMER_1MS ? HAL_Timer_Ms() : WallSeconds(); }

}  // namespace

// ---- The millisecond counter ------------------------------------------------------

const tpMS_COUNTER msCounter{};

tpMS_COUNTER::operator uint32_t() const { return HAL_Timer_Ms(); }

uint32_t HAL_Timer_Ms() {
  if (g_ready.load(std::memory_order_acquire) != kReady) return 0;
  return uint32_t(TargetStep());
}

// ---- The service ----------------------------------------------------------------

void HAL_Timer_Init() {
  std::lock_guard<std::mutex> lock(StepMutex());
  g_ready.store(0, std::memory_order_release);
  for (int i = 0; i < MaxTimer; ++i) {
    g_table[i].used.store(0, std::memory_order_relaxed);
    g_table[i].type.store(0, std::memory_order_relaxed);
    g_table[i].counter.store(0, std::memory_order_relaxed);
    if (g_names[i][0] != '\0') g_names[i][0] = '\0';  // untouched pages stay free
  }
  g_base_ns.store(g_clock.load()(), std::memory_order_release);
  g_manual.store(0, std::memory_order_release);
  g_step.done = 0;
  g_step.live = 0;
  g_step.high = 0;
  g_ready.store(kReady, std::memory_order_release);
  if (!g_step.thread_started) StartTickThread();
  g_step.pending = true;
  WakeCond().notify_one();
}

void HAL_Timer_Tick() {
  if (g_ready.load(std::memory_order_acquire) != kReady) return;
  std::lock_guard<std::mutex> lock(StepMutex());
  g_manual.fetch_add(1, std::memory_order_acq_rel);
  AdvanceTo(TargetStep());
  // The thread's next deadline moved one step closer.
  g_step.pending = true;
  WakeCond().notify_one();
}

HAL_TIMER HAL_Timer_Add2(int type, const char* name) {
  {
    std::lock_guard<std::mutex> lock(StepMutex());
    for (int i = 0; i < MaxTimer; ++i) {
      tpHAL_TIMER_ENTRY& e = g_table[i];
      if (e.used.load(std::memory_order_relaxed)) continue;
      e.type.store(uint8_t(type), std::memory_order_relaxed);
      e.counter.store(0, std::memory_order_relaxed);
      CopyName(g_names[i], sizeof g_names[i], name);
      e.used.store(1, std::memory_order_release);
      g_step.high = std::max(g_step.high, i + 1);
      return &e;
    }
  }
  TableFull(name);
}

HAL_TIMER HAL_Timer_Add(int type) { return HAL_Timer_Add2(type, kAddName); }

void HAL_Timer_Free(HAL_TIMER timer) {
  int i = IndexOf(timer);
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(StepMutex());
  AdvanceTo(TargetStep());
  g_table[i].used.store(0, std::memory_order_release);
}

int32_t HAL_Timer_Get(HAL_TIMER timer) {
  int i = IndexOf(timer);
  return i < 0 ? 0 : g_table[i].counter.load(std::memory_order_relaxed);
}

void HAL_Timer_Set(HAL_TIMER timer, int32_t value) {
  int i = IndexOf(timer);
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(StepMutex());
  AdvanceTo(TargetStep());  // the steps already due belong to the old value
  g_table[i].counter.store(value, std::memory_order_relaxed);
  NoteRunning(g_table[i]);
}

int HAL_Timer_GetType(HAL_TIMER timer) {
  int i = IndexOf(timer);
  return i < 0 ? -1 : g_table[i].type.load(std::memory_order_relaxed);
}

void HAL_Timer_SetType(HAL_TIMER timer, int type) {
  int i = IndexOf(timer);
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(StepMutex());
  AdvanceTo(TargetStep());
  g_table[i].type.store(uint8_t(type), std::memory_order_relaxed);
  NoteRunning(g_table[i]);
}

const char* HAL_Timer_GetName(HAL_TIMER timer) {
  int i = IndexOf(timer);
  return i < 0 ? "" : g_names[i];
}

bool elapsedSeconds(uint32_t start, int limit) { return int32_t(WallSeconds() - start) >= limit; }

HAL_TimerClock HAL_Timer_SetClock(HAL_TimerClock clock) {
  return g_clock.exchange(clock ? clock : MonotonicNs);
}

HAL_WallClock HAL_Timer_SetWallClock(HAL_WallClock clock) {
  return g_wall.exchange(clock ? clock : TimeSeconds);
}

// ---- HalTimer ------------------------------------------------------------------------

namespace VORN {

HalTimer::HalTimer() { reset(); }

HalTimer::HalTimer(int type, const char* name) : HalTimer() { init(type, name); }

HalTimer::~HalTimer() { HAL_Timer_Free(entry_); }

HalTimer::HalTimer(HalTimer&& other) noexcept : HalTimer() { *this = std::move(other); }

HalTimer& HalTimer::operator=(HalTimer&& other) noexcept {
  if (this == &other) return *this;
  HAL_Timer_Free(entry_);
  memcpy(name_, other.name_, sizeof name_);
  entry_ = other.entry_;
  stored_ = other.stored_;
  type_ = other.type_;
  other.reset();
  return *this;
}

void HalTimer::reset() {
  CopyName(name_, sizeof name_, kDefaultTimerName);
  entry_ = nullptr;
  stored_ = 0;
  type_ = HAL_TIMER_1S;
}

void HalTimer::init(int type, const char* name) {
  HAL_Timer_Free(entry_);
  reset();
  type_ = type;
  if (name) CopyName(name_, sizeof name_, name);
  if (OnClock(type)) {
    stored_ = NowFor(type);
  } else {
    entry_ = HAL_Timer_Add2(type, name_);
  }
}

HAL_TIMER HalTimer::required_entry() const {
  if (!entry_) sSystem::Exit(-1, kNotInitialised, false);
  return entry_;
}

HalTimer& HalTimer::operator=(int32_t n) {
  if (OnClock(type_)) {
    stored_ = NowFor(type_) + uint32_t(n);
  } else {
    HAL_Timer_Set(required_entry(), n);
  }
  return *this;
}

int32_t HalTimer::value() const {
  if (OnClock(type_)) return int32_t(NowFor(type_) - stored_);
  return HAL_Timer_Get(required_entry());
}

bool HalTimer::Running() const {
  if (OnClock(type_)) return int32_t(stored_ - NowFor(type_)) > 0;
  return HAL_Timer_Get(required_entry()) != 0;
}

bool HalTimer::Stopped() const {
  if (OnClock(type_)) return int32_t(stored_ - NowFor(type_)) < 0;
  return HAL_Timer_Get(required_entry()) == 0;
}

void HalTimer::setType(int t) {
  if (t == type_) return;
  if (OnClock(type_)) {
    type_ = t;
    return;
  }
  if (!entry_) entry_ = HAL_Timer_Add2(t, name_);
  HAL_Timer_SetType(required_entry(), t);
  type_ = t;
}

}  // namespace VORN
