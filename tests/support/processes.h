// Child processes of a test, written once for every test folder: starting a
// program by hand (a sleeper standing in for a service, a fake peer), looking
// at a pid, and ending and reaping what the test started. Processes are only
// ever ended by pid, never by name. Header-only.
#pragma once

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"

namespace vorn_test {

// In a forked child of a test (a death test): makes /proc unreadable for
// the rest of the child's life (a mount namespace of its own, /proc
// detached and its mount point closed), then drops root, who could read it
// anyway. Returns 0, or the step that failed (10..13) as an exit status.
inline int HideProcessTable() {
  if (unshare(CLONE_NEWNS) != 0) return 10;
  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (umount2("/proc", MNT_DETACH) != 0) return 11;
  if (chmod("/proc", 0) != 0) return 12;
  if (setgid(65534) != 0 || setuid(65534) != 0) return 13;
  return 0;
}

// Starts path with args (argv[0] is argv0, or path when argv0 is empty) as a
// child of this process, in a session of its own when new_session is set (so
// that it survives the death of a process group it was started from).
// Returns its pid, or -1 when fork fails; a program that cannot be executed
// ends at once with status 127. Everything the child needs is prepared before
// the fork: the test process has threads.
inline pid_t StartChild(const std::string& path, const std::vector<std::string>& args = {},
                        const std::string& argv0 = "", bool new_session = false) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(argv0.empty() ? path.c_str() : argv0.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (new_session) setsid();
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// True while pid is a live process (a zombie is not).
inline bool Alive(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Waits for child pid to end; its wait status, or -1 when pid is not a child
// of this process (or was reaped already).
inline int Reap(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid ? status : -1;
}

// Ends child pid with SIGKILL and reaps it; its wait status as Reap. Nothing
// for a pid below 1.
inline int KillAndReap(pid_t pid) {
  if (pid < 1) return -1;
  kill(pid, SIGKILL);
  return Reap(pid);
}

}  // namespace vorn_test
