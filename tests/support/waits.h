// Waiting for a condition in a test, written once for every test folder:
// poll with a generous bound instead of sleeping a guessed time, so a loaded
// machine makes a test slower, never wrong. Header-only.
#pragma once

#include <chrono>
#include <thread>

namespace vorn_test {

// Calls cond every step until it holds (true) or timeout has passed (false);
// cond is asked once more after the last step, so a condition that comes
// true at the deadline still counts.
template <typename Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace vorn_test
