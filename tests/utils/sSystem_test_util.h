// Test helpers for the system object, the process table, launching and the
// console: helper processes with a crafted argv, comm and title (the test
// binary itself, started in helper mode), log and standard-output capture,
// scratch directories; files, pauses and children come from tests/support. Include from one test
// file per binary only (the helper-mode hook is defined here).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/helper_mode.h"
#include "tests/support/output.h"
#include "tests/support/pauses.h"
#include "tests/support/processes.h"
#include "tests/support/waits.h"
#include "utils/sSystem.h"
#include "utils/u_log.h"

extern char** environ;

namespace vorn_test {

// The users a helper runs as: real and effective user id (and the group ids
// to match); a real id that is not the effective one is what a set-user-id
// program started by that user shows.
struct tpUIDS {
  uid_t real = 0;
  uid_t effective = 0;
};
constexpr tpUIDS kRoot = {0, 0};
constexpr tpUIDS kNobody = {65534, 65534};
constexpr tpUIDS kNobodySetuidRoot = {65534, 0};

// Helper mode: runs from .init_array, before main, with the real argv (glibc
// passes argc, argv, envp), so it can rename the process and rewrite its
// title in place the way daemons do; then it waits to be killed.
static void HelperModeHook(int argc, char** argv, char**) { RunHelperMode(argc, argv); }
__attribute__((section(".init_array"),
               used)) static void (*helper_mode_hook)(int, char**, char**) = &HelperModeHook;

// Polls cond every millisecond for up to timeout; true as soon as it holds.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return WaitUntil(cond, timeout, std::chrono::milliseconds(1));
}

// The program a helper runs: this test binary itself, or in a cross build a
// native helper (helper_main.cpp), as the programs the daemon looks for run
// natively on a board.
#ifdef VORN_NATIVE_HELPER
constexpr const char* kHelperProgram = VORN_NATIVE_HELPER;
#else
constexpr const char* kHelperProgram = "/proc/self/exe";
#endif

// A process of our own with the given argv (argv[0] as shown in cmdline),
// kernel name comm (cut to 15 by the kernel) and optional rewritten title.
// Killed by pid (SIGKILL) and reaped when the object goes.
class Helper {
 public:
  Helper(std::vector<std::string> argv, std::string comm = "helper", std::string title = "",
         bool ignore_term = false, tpUIDS uids = kRoot)
      : argv_(std::move(argv)),
        comm_(std::move(comm)),
        title_(std::move(title)),
        ignore_term_(ignore_term),
        uids_(uids) {
    Start();
  }
  ~Helper() { Kill(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }
  bool Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void Kill() {
    if (pid_ <= 0) return;
    KillAndReap(pid_);
    pid_ = -1;
  }
  // Reaps the helper if something else (KillAll) ended it; true once gone.
  bool Gone() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

 private:
  void Start() {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kHelperEnv) + "=1");
    env_text.push_back(std::string(kHelperCommEnv) + "=" + comm_);
    if (!title_.empty()) env_text.push_back(std::string(kHelperTitleEnv) + "=" + title_);
    if (ignore_term_) env_text.push_back(std::string(kHelperIgnoreTermEnv) + "=1");
    if (uids_.real != 0 || uids_.effective != 0) {
      env_text.push_back(std::string(kHelperUidsEnv) + "=" + std::to_string(uids_.real) + " " +
                         std::to_string(uids_.effective));
    }
    std::vector<char*> argv, env;
    for (auto& a : argv_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    if (posix_spawn(&pid_, kHelperProgram, nullptr, nullptr, argv.data(), env.data()) != 0) {
      pid_ = -1;
      return;
    }
    std::string want_comm = comm_.substr(0, 15) + "\n";
    std::string proc = "/proc/" + std::to_string(pid_);
    WaitFor([&] {
      if (ReadFile(proc + "/comm") != want_comm) return false;
      return title_.empty() || ReadFile(proc + "/cmdline").rfind(title_, 0) == 0;
    });
  }

  std::vector<std::string> argv_;
  std::string comm_;
  std::string title_;  // empty: cmdline stays argv
  bool ignore_term_;
  tpUIDS uids_;
  pid_t pid_ = -1;
};

// Process descriptors are there (Linux 5.3 on, and passed through by the
// emulator); without them a process handle holds nothing and every look at
// the process table walks it.
inline bool HavePidfd() {
  const long fd = syscall(SYS_pidfd_open, getpid(), 0);
  if (fd >= 0) close(static_cast<int>(fd));
  return fd >= 0;
}

// The process-table walks of the calling thread so far.
inline std::uint64_t Walks() { return VORN::sProcessHandle::WalksOnThisThread(); }

// A scratch directory under /tmp (inside the test's sandbox).
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vorn-b1-XXXXXX";
    path_ = mkdtemp(pattern) ? pattern : "/tmp";
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sends the log to a file of its own for the test's lifetime.
class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir) : path_(dir / "vorn-wd.log") {
    (void)VORN::log::Init(VORN::u_string(path_.c_str()), false);
  }
  std::string Text() const { return ReadFile(path_); }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  size_t CountOf(const std::string& text) const {
    std::string all = Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
};

// The soft process limit; RLIM_INFINITY: as high as the hard limit allows.
inline bool SetProcessLimit(rlim_t soft) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  limit.rlim_cur = soft == RLIM_INFINITY ? limit.rlim_max : soft;
  return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// A pause function: the third retry pause (1000 ms) lifts the limit, as an
// operator would.
inline std::atomic<int> g_retries{0};
inline void LiftLimitOnThirdRetry(int ms) {
  if (ms == 1000 && ++g_retries == 3) SetProcessLimit(RLIM_INFINITY);
}

}  // namespace vorn_test
