// The thread-retry service: the daemon's threads are started through it, so
// that a thread the system refuses (a process or memory limit) is queued and
// started later, tried again every second by a retrier thread (or by the run
// sequence's idle loop when not even that thread can be made), while the
// caller goes on with the next service. Records, in the suite's language:
// "Thread nao iniciada: <what>: <why> (nova tentativa a cada segundo)" at
// error and "Thread iniciada: <what>" at info.
// Thread: every function may be called from any thread; the queue's lock is
// held only to move starts in or out, never across a start.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "utils/u_string.h"

namespace VORN {

// Runs start, which makes a thread for what and says whether the system let
// it (false with *why when refused), and returns at once. A refused start is
// logged at error and tried again every second in the background until it
// succeeds, then logged at info. start is called from the caller's thread,
// then from the retrier's; it must not block.
void StartWhenPossible(const char* what, std::function<bool(std::string*)> start);
// Starts a detached thread running body and returns at once, through
// StartWhenPossible: a thread the system refuses is tried again every second
// until it starts, and the caller goes on with the next service meanwhile.
// The thread is followed by the watchdog (utils/sWatch.h) while body runs.
void StartThread(const char* what, std::function<void()> body);
// Hands program (image name image, arguments args, no prefix) to a looping
// launcher (sSystem::StartLooping) through StartWhenPossible, so that a
// launcher the system refuses is tried again every second; then pauses
// 500 ms, as sSystem::ExecuteLooping does. image is kept for the retries: a
// static text, as the suite's table holds.
void StartLauncher(const u_string& program, const char* image, const u_string& args);
// A joinable thread running body, for a caller that cannot go on without it:
// each refusal of the system is logged at error (failure, then why; the
// record names origin) and tried again after 1 s. Blocks: until it exists.
std::thread StartThreadWaiting(const char* origin, const char* failure, std::function<void()> body);
// How many refused starts wait for their retry.
size_t PendingThreads();
// Tries every refused start once now, and the background retrier.
void RetryPendingThreads();
// The calling thread's idle life, for the run sequence once every service is
// started: pauses idle_ms at a time, but 1 s while refused starts wait, and
// then retries them itself (the retrier may have been refused as well); after
// each pause it gives the allocator's free pages back to the system.
// Blocks: for ever.
[[noreturn]] void IdleRetryingThreads(int idle_ms);

}  // namespace VORN
