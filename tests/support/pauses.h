// The recording pause, written once for every test folder: installed as the
// system object's pause function (sSystem::SetPauseFunction), it records each
// requested duration and sleeps as little as the test asks, so 30 s and 5 s
// waits are checked rather than slept. One record list per test process,
// shared by every recorder; any thread may pause or read it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/sSystem.h"

namespace vorn_test {

// How long a recorded pause really sleeps.
enum class PauseSleep {
  kNone,    // not at all
  kOneMs,   // about a millisecond, so that a looping thread still yields
  kScaled,  // ms / divisor, at least a millisecond
  kReal,    // the whole ms
};

// Installs the recording pause for its lifetime (and clears the records);
// the previous pause function comes back on destruction. Park() makes every
// later pause block for good without touching anything, so detached launcher
// threads stop there when a test is over; Parked() counts the threads that
// have stopped. Once parked, the pause stays installed: a launcher thread
// must not fall back to real pauses and start its program again. The state
// is never destroyed: a detached thread may still pause while the process
// exits.
class RecordingPause {
 public:
  explicit RecordingPause(PauseSleep sleep = PauseSleep::kOneMs, int divisor = 1)
      : previous_sleep_(state().sleep.exchange(sleep)),
        previous_divisor_(state().divisor.exchange(divisor < 1 ? 1 : divisor)) {
    previous_ = VORN::sSystem::SetPauseFunction(&Pause);
    Clear();
  }
  ~RecordingPause() {
    if (state().parked) return;
    state().sleep = previous_sleep_;
    state().divisor = previous_divisor_;
    VORN::sSystem::SetPauseFunction(previous_);
  }
  RecordingPause(const RecordingPause&) = delete;
  RecordingPause& operator=(const RecordingPause&) = delete;

  // The function installed; usable on its own with SetPauseFunction.
  static void Pause(int ms) {
    State& s = state();
    if (s.parked) {
      ++s.parked_threads;
      for (;;) pause();
    }
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.calls.push_back(ms);
    }
    const int slept = SleepFor(ms);
    if (slept > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slept));
  }

  static void Clear() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().calls.clear();
  }
  // The durations asked for since the last Clear or Take, in order.
  static std::vector<int> Calls() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().calls;
  }
  // Calls(), then Clear(), in one step.
  static std::vector<int> Take() {
    std::lock_guard<std::mutex> lock(state().mutex);
    std::vector<int> taken;
    taken.swap(state().calls);
    return taken;
  }
  // How many pauses were recorded.
  static int Total() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return static_cast<int>(state().calls.size());
  }
  // How many of them asked for ms.
  static size_t Count(int ms) {
    const std::vector<int> all = Calls();
    return static_cast<size_t>(std::count(all.begin(), all.end(), ms));
  }
  static void Park() { state().parked = true; }
  static int Parked() { return state().parked_threads; }

 private:
  struct State {
    std::mutex mutex;
    std::vector<int> calls;  // guarded by mutex
    std::atomic<PauseSleep> sleep{PauseSleep::kOneMs};
    std::atomic<int> divisor{1};
    std::atomic<bool> parked{false};
    std::atomic<int> parked_threads{0};
  };
  static State& state() {
    static State* s = new State;  // never destroyed, see above
    return *s;
  }
  static int SleepFor(int ms) {
    switch (state().sleep.load()) {
      case PauseSleep::kNone:
        return 0;
      case PauseSleep::kOneMs:
        return 1;
      case PauseSleep::kScaled:
        return std::max(1, ms / state().divisor.load());
      case PauseSleep::kReal:
        return ms;
    }
    return 0;
  }

  PauseSleep previous_sleep_;
  int previous_divisor_;
  VORN::sSystem::PauseFunction previous_ = nullptr;
};

// The pauses recorded since the last call (or Clear), in order.
inline std::vector<int> TakePauses() { return RecordingPause::Take(); }

}  // namespace vorn_test
