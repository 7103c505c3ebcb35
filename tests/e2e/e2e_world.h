// The end-to-end harness: lays the sandbox's fake world over "/" (each test
// process runs in a throw-away sandbox of its own), starts the real daemon
// binary, and reads back what the fake programs recorded. Conditions are
// polled with generous bounds; nothing is timed by assertion.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "supervisor/VORNWd_catalog.h"
#include "tests/e2e/log_origins.h"
#include "tests/supervisor/text_checks.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/waits.h"

namespace e2e {

constexpr const char kFakeRoot[] = "/var/lib/vorn-fake";
constexpr const char kDaemonPath[] = "/opt/Dravona/app/bin/vorn-wd";
constexpr const char kLogFile[] = "/var/vorn/log/vorn-wd.log";
constexpr const char kApp[] = "/opt/Dravona/app/bin/";
constexpr const char kCloud[] = "/opt/Dravona/app/vorn-cs/bin/";
constexpr const char kDaemonPathEnv[] =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int kDivisor = 10;  // pauses of vorn-wd-testing: 100 ms -> 10 ms, 30 s -> 3 s

inline long long MonoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline void SleepMs(int ms) {
  timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

using vorn_test::Alive;
using vorn_test::Count;
using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::Shaped;
using vorn_test::Shell;
using vorn_test::StatusRow;
using vorn_test::WriteFile;

// Polls cond every step_ms until it holds or seconds have passed.
template <typename Cond>
bool WaitFor(Cond cond, double seconds, int step_ms = 20) {
  return vorn_test::WaitUntil(cond,
                              std::chrono::milliseconds(static_cast<long long>(seconds * 1000)),
                              std::chrono::milliseconds(step_ms));
}

// ---- The process table ---------------------------------------------------------

inline std::vector<int> AllPids() {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  closedir(d);
  return pids;
}

inline std::vector<std::string> Cmdline(int pid) {
  const std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  std::string piece;
  for (char c : raw) {
    if (c == '\0') {
      argv.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  return argv;
}

inline std::string BaseName(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Live processes whose program file name is image (and whose arguments are
// exactly args, when given).
inline std::vector<int> Pids(const std::string& image, const char* args = nullptr) {
  std::vector<int> found;
  for (int pid : AllPids()) {
    const std::vector<std::string> argv = Cmdline(pid);
    if (argv.empty() || BaseName(argv[0]) != image || !Alive(pid)) continue;
    if (args != nullptr) {
      std::string tail;
      for (size_t i = 1; i < argv.size(); ++i) tail += (i > 1 ? " " : "") + argv[i];
      if (tail != args) continue;
    }
    found.push_back(pid);
  }
  return found;
}

// Starts a program by hand, as an operator would, outside the supervisor, and
// waits (up to 10 s) until it shows in the process table. Returns its pid.
inline int StartByHand(const std::string& path, const std::vector<std::string>& args = {}) {
  const pid_t pid = vorn_test::StartChild(path, args, "", true);
  const std::string image = BaseName(path);
  WaitFor([&] { return !Pids(image).empty(); }, 10);
  return pid;
}

// Runs a shell line as user nobody (no groups), in a session of its own, the
// way an unprivileged local user would: "exec -a NAME sleep 300" makes a
// decoy named NAME with the returned pid. Waits (up to 10 s) until the
// process shows argv0 as its first argument.
inline int StartAsNobody(const std::string& line, const std::string& argv0) {
  const pid_t pid = vorn_test::StartChild(
      "/usr/bin/setpriv",
      {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "/bin/bash", "-c", line}, "",
      true);
  WaitFor(
      [&] {
        const std::vector<std::string> argv = Cmdline(pid);
        return !argv.empty() && argv[0] == argv0;
      },
      10);
  return pid;
}

inline void Kill(int pid, int sig = SIGKILL) {
  if (pid > 1) kill(pid, sig);
}

// ---- What the fake programs recorded -----------------------------------------

struct tpRUN {
  int pid = 0;
  int ppid = 0;
  std::string image;
  std::string cwd;
  long long start_ms = 0;
  long long mono_ms = 0;
  std::vector<std::string> argv;
  std::vector<std::string> env;

  // argv[1..] joined by single spaces.
  std::string Args() const {
    std::string tail;
    for (size_t i = 1; i < argv.size(); ++i) tail += (i > 1 ? " " : "") + argv[i];
    return tail;
  }
  // The value of an environment variable; "<unset>" when absent.
  std::string Env(const std::string& name) const {
    for (const std::string& entry : env) {
      if (entry.compare(0, name.size() + 1, name + "=") == 0) return entry.substr(name.size() + 1);
    }
    return "<unset>";
  }
};

inline tpRUN ParseRun(const std::string& text) {
  tpRUN run;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "image") run.image = value;
    if (key == "pid") run.pid = atoi(value.c_str());
    if (key == "ppid") run.ppid = atoi(value.c_str());
    if (key == "cwd") run.cwd = value;
    if (key == "start_ms") run.start_ms = atoll(value.c_str());
    if (key == "mono_ms") run.mono_ms = atoll(value.c_str());
    if (key == "arg") run.argv.push_back(value);
    if (key == "env") run.env.push_back(value);
  }
  return run;
}

// Every start recorded so far, in start order.
inline std::vector<tpRUN> Runs() {
  std::vector<tpRUN> runs;
  const std::string dir = std::string(kFakeRoot) + "/runs";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return runs;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || name.find(".tmp") != std::string::npos) continue;
    runs.push_back(ParseRun(ReadFile(dir + "/" + name)));
  }
  closedir(d);
  std::sort(runs.begin(), runs.end(),
            [](const tpRUN& a, const tpRUN& b) { return a.mono_ms < b.mono_ms; });
  return runs;
}

inline std::vector<tpRUN> RunsOf(const std::string& image) {
  std::vector<tpRUN> runs;
  for (const tpRUN& run : Runs()) {
    if (run.image == image) runs.push_back(run);
  }
  return runs;
}

inline size_t StartsOf(const std::string& image) { return RunsOf(image).size(); }

// Asks every running instance of image to exit with status (control file).
inline void ControlImage(const std::string& image, const std::string& text) {
  WriteFile(std::string(kFakeRoot) + "/ctl/" + image, text);
}

inline void ClearControl(const std::string& image) {
  unlink((std::string(kFakeRoot) + "/ctl/" + image).c_str());
}

inline std::string Log() { return ReadFile(kLogFile); }

// ---- The world and the daemon -------------------------------------------------

// The world is laid over "/": only ever inside a sandbox, whose root is an
// overlay that vanishes with the test.
inline bool InSandbox() {
  struct statfs fs;
  constexpr long kOverlayMagic = 0x794c7630;
  return getenv("VORN_SB_SCRATCH") != nullptr && statfs("/", &fs) == 0 &&
         static_cast<long>(fs.f_type) == kOverlayMagic;
}

// Ends what earlier scenarios of this process left (by pid: everything below
// was started in this test's sandbox) and lays a fresh world over "/".
inline void LayWorld(const std::string& options, bool product_binary = false) {
  if (!InSandbox()) {
    fprintf(stderr, "e2e tests run only inside tests/sandbox/vorn-sandbox (use ctest)\n");
    abort();
  }
  for (const tpRUN& run : Runs()) Kill(run.pid);
  Shell(std::string("rm -rf ") + kFakeRoot + " /var/vorn /opt/Dravona /vorn /run/lock/vorninit");
  const std::string daemon = product_binary ? VORN_WD_BINARY : VORN_WD_TESTING_BINARY;
  const std::string command = std::string(VORN_SOURCE_DIR) +
                              "/tests/sandbox/fake/make-world.sh --root / --fake " +
                              VORN_FAKE_BINARY + " --catalogue " + VORN_CATALOGUE_BINARY +
                              " --daemon " + daemon + " " + options;
  ASSERT_EQ(0, Shell(command)) << command;
}

// An ordinary user, for scenarios where the daemon runs as one: root is
// exempt from the process limit.
constexpr uid_t kOrdinaryUser = 54321;

// Makes the calling process user (no supplementary groups). False when refused.
inline bool BecomeUser(uid_t user) {
  return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
}

// Lets a daemon run as an ordinary user write its log, the fake world's
// records and the run marker.
inline void OpenWorldToUsers() {
  ASSERT_EQ(0, Shell("mkdir -p /var/vorn/log /run/lock && chmod -R a+rwX /var/vorn "
                     "/var/lib/vorn-fake && chmod 1777 /run/lock"));
}

// Sets target's soft process limit (RLIM_INFINITY: up to its hard limit) from
// a helper of the same user, as that user may without any privilege.
inline bool SetProcessLimitAs(uid_t user, pid_t target, rlim_t soft) {
  const pid_t helper = fork();
  if (helper == 0) {
    if (!BecomeUser(user)) _exit(2);
    struct rlimit limit;
    if (prlimit(target, RLIMIT_NPROC, nullptr, &limit) != 0) _exit(3);
    limit.rlim_cur = soft == RLIM_INFINITY ? limit.rlim_max : soft;
    _exit(prlimit(target, RLIMIT_NPROC, &limit, nullptr) == 0 ? 0 : 4);
  }
  int status = 0;
  return helper > 0 && waitpid(helper, &status, 0) == helper && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Who the daemon runs as: root by default; an ordinary user (uid not 0)
// with its soft process limit set to process_limit right before the exec.
struct tpDAEMON_USER {
  uid_t uid = 0;
  rlim_t process_limit = RLIM_INFINITY;
};

// The daemon, started from its installed path with a PATH that puts the fake
// tools first, standard output captured, standard input a pipe; env: more
// "NAME=value" entries for its environment (a service manager's, say).
class Daemon {
 public:
  explicit Daemon(const std::vector<std::string>& args, int divisor = kDivisor,
                  const std::vector<std::string>& env = {}, tpDAEMON_USER user = {}) {
    static int serial = 0;
    log_offset_ = Log().size();
    out_path_ = "/tmp/vorn-wd.out." + std::to_string(++serial);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kDaemonPath));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      putenv(const_cast<char*>(kDaemonPathEnv));
      const std::string scale = "VORN_TEST_PAUSE_DIVISOR=" + std::to_string(divisor);
      putenv(const_cast<char*>(scale.c_str()));
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      if (user.uid != 0 && !BecomeUser(user.uid)) _exit(126);
      // After the change of user: a limit already passed then would refuse the exec.
      if (user.process_limit != RLIM_INFINITY) {
        struct rlimit limit;
        getrlimit(RLIMIT_NPROC, &limit);
        limit.rlim_cur = user.process_limit;
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(125);
      }
      execv(kDaemonPath, argv.data());
      _exit(127);
    }
    close(in[0]);
    input_ = in[1];
  }
  ~Daemon() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0 && !reaped_) vorn_test::KillAndReap(pid_);
    // Every record written while this daemon lived names the right function.
    const std::string log = Log();
    if (log.size() >= log_offset_) ExpectLogOrigins(log.substr(log_offset_));
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  int pid() const { return pid_; }
  std::string Output() const { return ReadFile(out_path_); }
  void Input(const std::string& text) {
    ssize_t ignored = write(input_, text.data(), text.size());
    (void)ignored;
  }
  void CloseInput() {
    close(input_);
    input_ = -1;
  }
  // The exit status (as waitpid reports it) once the daemon ended within
  // seconds; -1 when it still runs.
  int Wait(double seconds) {
    int status = -1;
    const bool ended = WaitFor(
        [&] {
          const pid_t r = waitpid(pid_, &status, WNOHANG);
          return r == pid_;
        },
        seconds);
    if (!ended) return -1;
    reaped_ = true;
    return status;
  }
  void Kill() {
    vorn_test::KillAndReap(pid_);
    reaped_ = true;
  }
  bool Running() const { return !reaped_ && Alive(pid_); }

  std::vector<std::string> ThreadNames() const {
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = ReadFile(dir + "/" + e->d_name + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      names.push_back(comm);
    }
    closedir(d);
    return names;
  }
  bool HasThread(const std::string& name) const {
    const std::vector<std::string> names = ThreadNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  int Threads() const { return static_cast<int>(ThreadNames().size()); }
  // The daemon's descriptors apart from the /proc files of processes that
  // its walks and held processes keep open (they follow the processes on the
  // machine, not the daemon's work); -1 when it has gone.
  int Descriptors() const { return CountDescriptors(false); }
  // Those kept /proc files.
  int ProcFiles() const { return CountDescriptors(true); }

  // Resident set in KiB (VmRSS).
  long RssKb() const {
    const std::string status = ReadFile("/proc/" + std::to_string(pid_) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
  }

 private:
  // "/proc/<pid>/cmdline", "comm" or "status" of a process.
  static bool IsProcessFile(const std::string& target) {
    if (target.rfind("/proc/", 0) != 0) return false;
    const size_t slash = target.find('/', 6);
    if (slash == std::string::npos || slash == 6) return false;
    for (size_t i = 6; i < slash; ++i) {
      if (target[i] < '0' || target[i] > '9') return false;
    }
    const std::string leaf = target.substr(slash + 1);
    return leaf == "cmdline" || leaf == "comm" || leaf == "status";
  }
  int CountDescriptors(bool process_files) const {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[4096] = {};
      const ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (len < 0) continue;  // closed meanwhile
      n += IsProcessFile(std::string(target, static_cast<size_t>(len))) == process_files;
    }
    closedir(d);
    return n;
  }

  int pid_ = -1;
  int input_ = -1;
  bool reaped_ = false;
  size_t log_offset_ = 0;
  std::string out_path_;
};

// The program files of the suite as the fake world runs it: every program of
// the daemon's table that needs no set-up of its own.
inline std::vector<std::string> SuiteImages() {
  std::vector<std::string> images;
  size_t count = 0;
  const VORN::tpSERVICE* suite = VORN::Suite(&count);
  for (size_t i = 0; i < count; ++i) {
    if (suite[i].optional || suite[i].image == nullptr) continue;
    images.push_back(BaseName(VORN::ServiceProgram(suite[i]).str()));
  }
  return images;
}

// True once every image has at least one live process and its start is
// recorded (a program that puts itself in the background shows in the
// process table a moment before its record is written).
inline bool AllRunning(const std::vector<std::string>& images) {
  for (const std::string& image : images) {
    if (Pids(image).empty() || RunsOf(image).empty()) return false;
  }
  return true;
}

// The first recorded start of image, waited for up to seconds; an empty
// record (and a test failure) when none comes.
inline tpRUN FirstRun(const std::string& image, double seconds = 30) {
  std::vector<tpRUN> runs;
  WaitFor([&] { return !(runs = RunsOf(image)).empty(); }, seconds);
  if (runs.empty()) {
    ADD_FAILURE() << "no start of " << image << " recorded";
    return tpRUN();
  }
  return runs.front();
}

// The last recorded start of image; an empty record when none.
inline tpRUN LastRun(const std::string& image) {
  const std::vector<tpRUN> runs = RunsOf(image);
  return runs.empty() ? tpRUN() : runs.back();
}

}  // namespace e2e
