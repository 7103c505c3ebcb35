// Launching: every command goes to "/bin/sh -c" through posix_spawn, so each
// shell starts with default signal dispositions and an empty signal mask
// (the daemon ignores SIGPIPE; a child must not inherit that), and only the
// three standard descriptors cross over: the daemon's own are close-on-exec,
// and whatever it inherited without that flag is closed in the child too.
// Waiting mirrors the C library's system: the caller blocks until the shell
// ends, and meanwhile the daemon ignores SIGINT and SIGQUIT, which reach the
// foreground child instead. Helpers are the exception: bounded, and killed
// with their process group when they overrun.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "utils/sPath.h"
#include "utils/sStorage.h"
#include "utils/sSystem.h"
#include "utils/sWatch.h"
#include "utils/u_log.h"

extern char** environ;

namespace VORN {
namespace {

constexpr const char* kShellPath = "/bin/sh";

constexpr const char* kMsgMissing = "%s N\xE3o existe";
constexpr const char* kMsgNotExecutable = "%s N\xE3o \xE9 execut\xE1vel";
constexpr const char* kMsgAlreadyRunning = "JA ESTA RODANDO: %s";
constexpr const char* kMsgCommandTooLong = "Comando muito longo, ignorado: %s";
constexpr const char* kMsgLoopProbe =
    "RODANDO?: exeName : %s FullName: %s Args    : %s cmdline : %s";
constexpr const char* kMsgLoopRunning = "JA ESTA RODANDO: %s %s";
constexpr const char* kMsgLoopStarting = "EXECUTANDO: %s %s";
constexpr const char* kMsgLauncherFailed = "ExecuteLooping: thread nao criada: %s";
constexpr const char* kMsgPipeFailed = "fd: %d (%s)";
constexpr const char* kMsgStartFailed = "Falha ao iniciar %s: %s";
constexpr const char* kMsgHelperKilled = "Comando sem resposta em %d ms, encerrado: %s";
constexpr const char* kKillAllCommand =
    "killall %s > /dev/null 2>&1\nkillall -9 %s > /dev/null 2>&1\nkill -9 $(pidof %s) > /dev/null "
    "2>&1";

constexpr size_t kCheckExecuteCommandMax = 1023;  // a 1024-byte command buffer
constexpr size_t kKillAllCommandMax = 1031;       // a 1032-byte command buffer
constexpr size_t kOutputBufferSize = 32768;
constexpr size_t kOutputLineMax = 32752;  // one echoed piece

constexpr int kMissingPauseMs = 30000;
constexpr int kRunningPauseMs = 5000;
constexpr int kAfterRunPauseMs = 100;
constexpr int kLoopMissingPauseMs = 2000;
constexpr int kLoopAfterRunPauseMs = 500;
constexpr int kLauncherStartPauseMs = 500;
constexpr int kStartRetryPauseMs = 1000;  // while the shell cannot be started
// A helper's end is looked for after 1, 2, 4 ... ms, then every 50 ms: most
// end within a few milliseconds.
constexpr long kHelperPollFirstMs = 1;
constexpr long kHelperPollMaxMs = 50;

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&text[0], text.size(), fmt, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

const char* OrEmpty(const char* text) { return text ? text : ""; }

// One shell word meaning exactly text (see sStorage::ShellWord).
std::string ShellWord(const char* text) { return sStorage::ShellWord(text).str(); }

// While at least one shell is waited for the way system waits, the daemon
// ignores SIGINT and SIGQUIT; the last waiter restores the earlier handling.
class InterruptShield {
 public:
  InterruptShield() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holders_++ > 0) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved_int_);
    sigaction(SIGQUIT, &ignore, &saved_quit_);
  }
  ~InterruptShield() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--holders_ > 0) return;
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
  }
  InterruptShield(const InterruptShield&) = delete;
  InterruptShield& operator=(const InterruptShield&) = delete;

 private:
  static std::mutex mutex_;
  static int holders_;
  static struct sigaction saved_int_;
  static struct sigaction saved_quit_;
};
std::mutex InterruptShield::mutex_;
int InterruptShield::holders_ = 0;
struct sigaction InterruptShield::saved_int_;
struct sigaction InterruptShield::saved_quit_;

// Every signal of the kernel (1 to 64). glibc leaves its two internal
// signals out of sigfillset, and a spawned child gets those set to "ignored"
// unless they are in the set of signals to reset; an ignored signal would
// stay ignored in every program the shell starts. So the bits are set here
// directly in the kernel's layout.
void FillAllSignals(sigset_t* set) {
  sigfillset(set);
  constexpr int kKernelSignals = 64;
  constexpr int kBitsPerWord = static_cast<int>(8 * sizeof(unsigned long));
  auto* words = reinterpret_cast<unsigned long*>(set);
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    words[(sig - 1) / kBitsPerWord] |= 1UL << ((sig - 1) % kBitsPerWord);
  }
}

// The text of an error number (thread-safe, unlike strerror).
std::string ErrorText(int err) { return std::system_category().message(err); }

// How a shell is started besides its command.
struct tpSPAWN {
  int stdout_fd = -1;      // >= 3: the shell's standard output
  bool own_group = false;  // in a process group of its own (pgid = its pid)
};

// Starts "/bin/sh -c -- command" with default signal handling, an empty mask
// and no descriptor above 2. Returns the shell's pid, or -1 when it cannot be
// started (process or memory limits), with *error the reason.
pid_t SpawnShell(const char* command, const tpSPAWN& how, int* error) {
  *error = 0;
  // Asked first, so that a shell that cannot be executed is an error
  // everywhere: where the spawn is a plain fork (a board's program under
  // emulation), a failed exec would show only as a shell that ended with 127.
  if (access(kShellPath, X_OK) != 0) {
    *error = errno;
    return -1;
  }
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if ((*error = posix_spawnattr_init(&attr)) != 0) return -1;
  if ((*error = posix_spawn_file_actions_init(&actions)) != 0) {
    posix_spawnattr_destroy(&attr);
    return -1;
  }
  sigset_t all, none;
  FillAllSignals(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (how.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  if (how.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, how.stdout_fd, STDOUT_FILENO);
  // Descriptors the daemon inherited without close-on-exec (from the shell or
  // manager that started it) are not the programs' business.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // "--" so that a command beginning with "-" is not read as a shell option.
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("--"),
                  const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  // The environment array may be replaced by another thread (published with a
  // release store and never freed): read it once, with acquire ordering.
  char** env = __atomic_load_n(&environ, __ATOMIC_ACQUIRE);
  int rc = posix_spawn(&pid, kShellPath, &actions, &attr, argv, env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  *error = rc;
  return rc == 0 ? pid : -1;
}

// The wait status of the shell, as waitpid reports it; -1 when it cannot be
// collected.
int ReapShell(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid ? status : -1;
}

// The same for a program the thread runs: meanwhile the thread is waiting.
int WaitShell(pid_t pid) {
  sWatch::Waiting();
  const int status = ReapShell(pid);
  sWatch::Busy();
  return status;
}

std::atomic<sSystem::RunObserver> g_run_observer{nullptr};

// What a program's run is reported as to the run observer.
struct RunLabel {
  const char* image;
  const char* args;
};

void ReportRun(const RunLabel& label, pid_t pid, bool ended, int wait_status) {
  sSystem::RunObserver observer = g_run_observer.load();
  if (observer == nullptr) return;
  tpRUN_EVENT event;
  event.image = OrEmpty(label.image);
  event.args = OrEmpty(label.args);
  event.pid = static_cast<int>(pid);
  event.ended = ended;
  event.wait_status = wait_status;
  observer(event);
}

// The equivalent of the C library's system for one command: the shell's wait
// status, or -1 with *spawn_error set when the shell cannot be started. With
// a label, a shell that started is reported to the run observer, and again
// when it has ended.
int RunShell(const char* command, int* spawn_error = nullptr, const RunLabel* label = nullptr) {
  InterruptShield shield;
  int error = 0;
  pid_t pid = SpawnShell(command, tpSPAWN(), &error);
  if (spawn_error != nullptr) *spawn_error = error;
  if (pid < 0) return -1;
  if (label != nullptr) ReportRun(*label, pid, false, 0);
  int status = WaitShell(pid);
  if (label != nullptr) ReportRun(*label, pid, true, status);
  return status;
}

void SleepMs(long ms) {
  timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to bound_ms for the shell pid to end. True with *status its wait
// status once it has been collected; false when the bound passed first (or
// the end cannot be collected: *status -1). The thread stays busy for sWatch:
// a helper is work, not a program the thread keeps running. Polled, so no
// signal or process descriptor of the daemon is needed (the pauses of the
// pause function are not used: these are not the daemon's waits).
bool WaitShellUpTo(pid_t pid, int bound_ms, int* status) {
  *status = -1;
  const int64_t deadline = MonotonicMs() + (bound_ms > 0 ? bound_ms : 0);
  for (long step = kHelperPollFirstMs;; step = std::min(step * 2, kHelperPollMaxMs)) {
    const pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) return true;  // not ours to collect: *status -1
    if (got < 0) continue;
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    SleepMs(std::min<int64_t>(step, left));
  }
}

// Runs a helper: its own process group, so that the commands its shell
// started go with it; bounded by bound_ms. The shell is not collected before
// its group is killed, so neither its pid nor its group id can have been
// reused by then. origin: the caller's signature, for the record of a kill.
int RunHelper(const char* origin, const char* command, int bound_ms) {
  InterruptShield shield;
  int error = 0;
  tpSPAWN how;
  how.own_group = true;
  const pid_t pid = SpawnShell(command, how, &error);
  if (pid < 0) return -1;
  int status = -1;
  if (WaitShellUpTo(pid, bound_ms, &status)) return status;
  kill(-pid, SIGKILL);
  LOGE_AS(origin) << Format(kMsgHelperKilled, bound_ms, command);
  // A helper stuck in the kernel may outlive even SIGKILL: the thread then
  // stays busy, and the watchdog sees it.
  return ReapShell(pid);
}

// The shell replaces itself with the program (a prefix is shell syntax of the
// caller's and stays as it is): shell and program are one pid, so the wait
// status is the program's own (a signal's death is that signal, not the
// shell's exit 128 + n) and a kill of the program leaves no shell behind.
std::string ExecForm(const std::string& command) { return "exec " + command; }

// Runs a program's command through the shell and waits for it to end. While
// the shell cannot be started (fork refused under process or memory limits)
// it says why once for the whole run of failures and tries again every
// second, so no caller reports a start or a stop that did not happen. Gives up
// (false) when running() says the program was started by someone else
// meanwhile; true once the shell ran. origin: as for CheckProgramFile; label:
// what the run is reported as.
template <typename Running>
bool RunProgram(const char* origin, const char* command, const char* full_path,
                const RunLabel& label, Running running) {
  for (bool failing = false;;) {
    int error = 0;
    if (RunShell(command, &error, &label) != -1 || error == 0) return true;
    if (!failing)
      LOGI_AS(origin) << Format(kMsgStartFailed, OrEmpty(full_path), ErrorText(error).c_str());
    failing = true;
    sSystem::Sleep(kStartRetryPauseMs);
    if (running()) return false;
  }
}

// The process a supervising thread last found running, asked first at its
// next pass: a thread keeps one program, so one handle per thread saves the
// walk of the whole table while that process runs on. The table is walked
// when nothing is held, when the held process has ended or is no longer the
// program, and always before a start (the finder's answer decides it).
thread_local sProcessHandle t_found;

// The running test of CheckExecute: FindProcess(exe_name, null), through
// the thread's handle.
int FoundRunning(const char* exe_name) { return t_found.Find(exe_name, nullptr); }

// The running test of the looping launcher (see _ExecuteLooping2): the held
// process when it passes both rules, else the two walks as they are, and a
// process that passed the first is held for the next pass.
bool LoopRunning(const u_string& exe_name, const u_string& args) {
  if (!args.empty() && t_found.Holds(exe_name.c_str(), args.c_str(), args.c_str())) return true;
  const int found = sSystem::FindProcess(exe_name.c_str(), args.c_str());
  const bool running =
      found != 0 && !args.empty() && sSystem::FindProcessByCommand(args.c_str()) != 0;
  if (running && found > 0) t_found.Hold(found, exe_name.c_str(), args.c_str(), args.c_str());
  return running;
}

// A failing command of ExecuteCommand_Ex is said once per run of failures.
std::atomic<bool> g_command_failing{false};

// Echoes one piece of output to the console as UTF-8.
void EchoPiece(const std::string& piece) {
  if (piece.empty()) return;
  u_string text(piece.data(), piece.size());
  if (!text.is_utf8()) text.to_utf8();
  std::fwrite(text.str().data(), 1, text.length(), stdout);
  std::fflush(stdout);
}

// Hands every complete line (or kOutputLineMax piece of a longer one) of
// pending to the console; keeps the unfinished rest.
void EchoLines(std::string* pending) {
  for (;;) {
    size_t line_end = pending->find('\n');
    size_t cut;
    if (line_end != std::string::npos && line_end < kOutputLineMax) {
      cut = line_end + 1;
    } else if (pending->size() >= kOutputLineMax) {
      cut = kOutputLineMax;
    } else {
      return;
    }
    EchoPiece(pending->substr(0, cut));
    pending->erase(0, cut);
  }
}

// Everything readable from fd until end of output (or a read error).
std::string ReadOutput(int fd, bool echo) {
  std::string output, pending;
  std::string buffer(kOutputBufferSize, '\0');
  for (;;) {
    ssize_t got = read(fd, &buffer[0], kOutputLineMax);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer.data(), static_cast<size_t>(got));
    if (echo) {
      pending.append(buffer.data(), static_cast<size_t>(got));
      EchoLines(&pending);
    }
  }
  if (echo) EchoPiece(pending);
  return output;
}

// A pipe whose write end is not one of the standard descriptors, so the
// dup2 onto standard output always yields a fresh, inheritable descriptor.
bool OpenOutputPipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  if (fds[1] > STDERR_FILENO) return true;
  int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fds[1]);
  if (moved < 0) {
    close(fds[0]);
    return false;
  }
  fds[1] = moved;
  return true;
}

// origin: the caller's signature, so that its records name the launcher that
// checks the program rather than this helper.
// By stat alone: opening the program file could hang on a FIFO put there.
bool ProgramFileExists(const char* full_path) {
  struct stat st;
  return full_path != nullptr && ::stat(full_path, &st) == 0;
}

bool CheckProgramFile(const char* origin, const char* full_path, int pause_ms) {
  if (!ProgramFileExists(full_path)) {
    LOGI_AS(origin) << Format(kMsgMissing, OrEmpty(full_path));
    sSystem::Sleep(pause_ms);
    return false;
  }
  if (!sSystem::IsExecutable(full_path)) {
    LOGI_AS(origin) << Format(kMsgNotExecutable, OrEmpty(full_path));
    sSystem::Sleep(pause_ms);
    return false;
  }
  return true;
}

std::string ComposeLoopCommand(const u_string& full_path, const u_string& args,
                               const u_string& prefix) {
  std::string command;
  if (!prefix.empty()) command = prefix.str() + " ";
  command += ShellWord(full_path.c_str());
  if (!args.empty()) command += " " + args.str();
  return command;
}

void LauncherThread(u_string full_path, u_string exe_name, u_string args, u_string prefix) {
  // A launcher supervises its program like any supervising thread.
  sWatch::Watch((exe_name.str() + (args.empty() ? "" : " " + args.str())).c_str());
  for (;;) _ExecuteLooping2(full_path, exe_name, args, prefix);
}

}  // namespace

int sSystem::CheckExecute(const char* fullPath, const char* exeName, const char* prefix) {
  if (!CheckProgramFile(__PRETTY_FUNCTION__, fullPath, kMissingPauseMs)) return 1;
  std::string command = ShellWord(fullPath);
  if (prefix) command = std::string(prefix) + " " + command;
  if (command.size() > kCheckExecuteCommandMax) {
    LOGI << Format(kMsgCommandTooLong, command.c_str());
    Sleep(kMissingPauseMs);
    return 1;
  }
  const std::string run = prefix ? command : ExecForm(command);
  const bool ran = FoundRunning(exeName) == 0 &&
                   RunProgram(__PRETTY_FUNCTION__, run.c_str(), fullPath, RunLabel{exeName, ""},
                              [exeName] { return FindProcess(exeName, nullptr) > 0; });
  if (!ran) {
    LOGI << Format(kMsgAlreadyRunning, OrEmpty(exeName));
    Sleep(kRunningPauseMs);
    return 0;
  }
  Sleep(kAfterRunPauseMs);
  return 0;
}

bool sSystem::StartLooping(u_string fullPath, u_string exeName, u_string args, u_string prefix,
                           std::string* why) {
  try {
    std::thread(LauncherThread, fullPath, exeName, args, prefix).detach();
    return true;
  } catch (const std::system_error& e) {
    *why = e.what();
    return false;
  }
}

void sSystem::ExecuteLooping(u_string fullPath, u_string exeName, u_string args, u_string prefix) {
  std::string why;
  if (!StartLooping(fullPath, exeName, args, prefix, &why)) {
    LOGE << Format(kMsgLauncherFailed, why.c_str());
  }
  Sleep(kLauncherStartPauseMs);
}

void _ExecuteLooping2(u_string fullPath, u_string exeName, u_string args, u_string prefix) {
  for (;;) {
    if (!CheckProgramFile(__PRETTY_FUNCTION__, fullPath.c_str(), kLoopMissingPauseMs)) return;
    std::string command = ComposeLoopCommand(fullPath, args, prefix);
    LOGI << Format(kMsgLoopProbe, exeName.c_str(), fullPath.c_str(), args.c_str(), command.c_str());
    if (LoopRunning(exeName, args)) {
      LOGI << Format(kMsgLoopRunning, exeName.c_str(), command.c_str());
      sSystem::Sleep(kRunningPauseMs);
      continue;
    }
    LOGI << Format(kMsgLoopStarting, exeName.c_str(), command.c_str());
    const std::string run = prefix.empty() ? ExecForm(command) : command;
    if (!RunProgram(__PRETTY_FUNCTION__, run.c_str(), fullPath.c_str(),
                    RunLabel{exeName.c_str(), args.c_str()},
                    [&exeName, &args] { return LoopRunning(exeName, args); })) {
      continue;  // started by someone else meanwhile: the next pass says so
    }
    sSystem::Sleep(kLoopAfterRunPauseMs);
  }
}

sSystem::RunObserver sSystem::SetRunObserver(RunObserver observer) {
  return g_run_observer.exchange(observer);
}

void sSystem::KillAll(const char* name) {
  if (!name) return;
  std::string word = ShellWord(name);
  std::string command = Format(kKillAllCommand, word.c_str(), word.c_str(), word.c_str());
  if (command.size() > kKillAllCommandMax) {
    LOGI << Format(kMsgCommandTooLong, command.c_str());
    return;
  }
  RunHelper(__PRETTY_FUNCTION__, command.c_str(), sConsole::kHelperBoundMs);
}

int sConsole::ExecuteHelper(const char* command, int bound_ms) {
  return RunHelper(__PRETTY_FUNCTION__, OrEmpty(command), bound_ms);
}

int sConsole::Execute(const char* command, const char* args) {
  std::string text = OrEmpty(command);
  if (args) text += std::string(" ") + args;
  return RunShell(text.c_str());
}

int sConsole::Execute(const u_string& command, const char* args) {
  return Execute(command.c_str(), args);
}

u_string sConsole::ExecuteCommand_Ex(u_string command, int& status, bool echo) {
  status = 0;
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  pid_t pid = -1;
  int error = 0;
  if (OpenOutputPipe(fds)) {
    tpSPAWN how;
    how.stdout_fd = fds[1];
    pid = SpawnShell(command.c_str(), how, &error);
    close(fds[1]);
    if (pid < 0) close(fds[0]);
  } else {
    error = errno;
  }
  if (pid < 0) {
    if (!g_command_failing.exchange(true)) {
      LOGE << Format(kMsgPipeFailed, 0, ErrorText(error).c_str());
    }
    status = 1;
    return u_string();
  }
  g_command_failing.store(false);
  sWatch::Waiting();
  std::string output = ReadOutput(fds[0], echo);
  sWatch::Busy();
  close(fds[0]);
  status = WaitShell(pid);
  return u_string(output.data(), output.size());
}

u_string sConsole::ExecuteCommand(const char* command, bool echo) {
  int status = 0;
  return ExecuteCommand_Ex(u_string(command), status, echo);
}

u_string sConsole::ExecuteCommand(u_string command, bool echo) {
  int status = 0;
  return ExecuteCommand_Ex(std::move(command), status, echo);
}

}  // namespace VORN
