// How much stack a call uses, for the tests of code that every thread of the
// daemon runs: each page of stack a thread has once touched stays resident
// for the thread's whole life. Header-only.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace vorn_test {

// Sanitizers grow every frame with their own checks and red zones: there the
// figures say nothing about the product's stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kStackMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kStackMeasurable = false;
#else
constexpr bool kStackMeasurable = true;
#endif
#else
constexpr bool kStackMeasurable = true;
#endif

namespace stack_use_detail {

constexpr size_t kStackSize = 256 * 1024;
constexpr unsigned char kPattern = 0xA5;

inline void* Run(void* fn) {
  (*static_cast<std::function<void()>*>(fn))();
  return nullptr;
}

// Bytes of the pattern-filled stack that running fn on a new thread changed,
// from the top down to the deepest changed byte; 0 when the thread could not
// be started.
inline size_t DepthOnFreshThread(std::function<void()> fn) {
  void* stack = std::aligned_alloc(4096, kStackSize);
  if (!stack) return 0;
  std::memset(stack, kPattern, kStackSize);
  pthread_attr_t attr;
  pthread_t thread;
  bool ran = false;
  if (pthread_attr_init(&attr) == 0) {
    ran = pthread_attr_setstack(&attr, stack, kStackSize) == 0 &&
          pthread_create(&thread, &attr, Run, &fn) == 0;
    if (ran) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(stack);
  size_t deepest = 0;
  while (deepest < kStackSize && bytes[deepest] == kPattern) ++deepest;
  std::free(stack);
  return ran ? kStackSize - deepest : 0;
}

}  // namespace stack_use_detail

// Bytes of stack that fn uses beyond what an empty thread uses (the thread's
// descriptor and start), measured on a fresh thread. fn runs once before, on
// the calling thread, so that one-time work (the dynamic linker binding a
// function on its first call, a first use of the locale) is not counted.
inline size_t StackBytesUsed(std::function<void()> fn) {
  fn();
  const size_t with = stack_use_detail::DepthOnFreshThread(fn);
  const size_t without = stack_use_detail::DepthOnFreshThread([] {});
  return with > without ? with - without : 0;
}

}  // namespace vorn_test
