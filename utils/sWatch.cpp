// The liveness record: a fixed table of slots, one per followed thread,
// claimed once and never given back (supervising threads never end). Each
// slot holds the thread's state and the time that matters for it in one
// atomic word, so a reader always sees a mark whole and the marking path
// needs no lock. Only the names, written on Watch and read by Stuck, share
// a mutex.
#include "utils/sWatch.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace VORN {
namespace {

constexpr size_t kSlots = 256;
constexpr size_t kNameMax = 31;

// The word of a slot: the state in the top two bits, a CLOCK_MONOTONIC time
// in milliseconds in the rest (busy: since when; pausing: the pause's end;
// waiting: unused).
constexpr uint64_t kBusy = 0;
constexpr uint64_t kPausing = 1;
constexpr uint64_t kWaiting = 2;
constexpr int kStateShift = 62;
constexpr uint64_t kTimeMask = (uint64_t{1} << kStateShift) - 1;

struct Slot {
  std::atomic<uint64_t> word{0};
  std::atomic<bool> ready{false};  // name written, word valid
  char name[kNameMax + 1] = {};    // guarded by g_names
};

Slot g_slots[kSlots];
std::atomic<size_t> g_claimed{0};  // slots handed out, at most kSlots
std::mutex g_names;
thread_local Slot* t_slot = nullptr;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t Word(uint64_t state, int64_t ms) {
  if (ms < 0) ms = 0;
  return (state << kStateShift) | (static_cast<uint64_t>(ms) & kTimeMask);
}

void Mark(Slot* slot, uint64_t state, int64_t ms) {
  slot->word.store(Word(state, ms), std::memory_order_relaxed);
}

// A free slot, or null when every slot is taken.
Slot* Claim() {
  size_t n = g_claimed.load();
  while (n < kSlots) {
    if (g_claimed.compare_exchange_weak(n, n + 1)) return &g_slots[n];
  }
  return nullptr;
}

}  // namespace

void sWatch::Watch(const char* name) {
  Slot* slot = t_slot;
  if (slot == nullptr && (slot = Claim()) == nullptr) return;
  slot->word.store(Word(kBusy, NowMs()), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(g_names);
    size_t n = name != nullptr ? strnlen(name, kNameMax) : 0;
    std::memcpy(slot->name, name != nullptr ? name : "", n);
    slot->name[n] = '\0';
  }
  slot->ready.store(true, std::memory_order_release);
  t_slot = slot;
}

void sWatch::Unwatch() {
  Slot* slot = t_slot;
  if (slot == nullptr) return;
  // The slot stays taken (slots are never handed out twice) but is no longer
  // looked at: a thread whose work is done is not stuck.
  slot->ready.store(false, std::memory_order_release);
  t_slot = nullptr;
}

void sWatch::Pausing(int ms) {
  if (Slot* slot = t_slot) Mark(slot, kPausing, NowMs() + (ms > 0 ? ms : 0));
}

void sWatch::Waiting() {
  if (Slot* slot = t_slot) Mark(slot, kWaiting, 0);
}

void sWatch::Busy() {
  if (Slot* slot = t_slot) Mark(slot, kBusy, NowMs());
}

std::vector<std::string> sWatch::Stuck(int busy_bound_ms) {
  std::vector<std::string> stuck;
  const int64_t now = NowMs();
  const int64_t bound = busy_bound_ms > 0 ? busy_bound_ms : 0;
  const size_t claimed = g_claimed.load();
  std::lock_guard<std::mutex> lock(g_names);
  for (size_t i = 0; i < claimed; ++i) {
    const Slot& slot = g_slots[i];
    if (!slot.ready.load(std::memory_order_acquire)) continue;
    const uint64_t word = slot.word.load(std::memory_order_relaxed);
    const uint64_t state = word >> kStateShift;
    const int64_t at = static_cast<int64_t>(word & kTimeMask);
    // Busy: at is the start of the work; pausing: the pause's end.
    if ((state == kBusy || state == kPausing) && now - at > bound) stuck.emplace_back(slot.name);
  }
  return stuck;
}

size_t sWatch::Followed() {
  size_t n = 0;
  const size_t claimed = g_claimed.load();
  for (size_t i = 0; i < claimed; ++i) {
    if (g_slots[i].ready.load(std::memory_order_acquire)) ++n;
  }
  return n;
}

}  // namespace VORN
