// sWatch: a liveness record of the daemon's supervising threads, for its
// service-manager watchdog. Each followed thread marks what it does; any
// thread may ask which followed threads are stuck. Marking takes no lock
// and costs one thread-local test in a thread that is not followed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace VORN {

// Whether each supervising thread still does its job, for the daemon's
// service-manager watchdog. A thread that calls Watch is followed: the
// library's pauses and waits mark what it does (sSystem::Sleep/SleepSeconds
// and every pause of the launching operations: pausing until a deadline;
// waiting for a shell or a command's output: waiting); anything else is
// "busy" since the last mark, a helper command (sConsole::ExecuteHelper,
// sSystem::KillAll) included: those are work, not a program the thread runs.
// Marks of threads that never called Watch cost one thread-local test.
class sWatch {
 public:
  // Follows the calling thread under name (copied, first 31 bytes); a second
  // call renames it. The record lives for the process (threads never end).
  // A null name counts as empty. Beyond 256 followed threads a new thread is
  // silently not followed.
  static void Watch(const char* name);
  // Stops following the calling thread, whose work is done (a thread that
  // returns); no effect when it is not followed.
  static void Unwatch();
  // Marks for the calling thread (no effect when it is not followed).
  static void Pausing(int ms);  // in a pause that should end ms from now
  static void Waiting();        // waiting for a program it started
  static void Busy();           // working again
  // The followed threads that are stuck at now: busy for more than
  // busy_bound_ms, or still in a pause more than busy_bound_ms past its end.
  // Waiting threads are never stuck. In follow order.
  // Thread: any. Blocks: no (a short lock that only Watch takes besides).
  static std::vector<std::string> Stuck(int busy_bound_ms);
  // How many threads are followed.
  static size_t Followed();
};

}  // namespace VORN
