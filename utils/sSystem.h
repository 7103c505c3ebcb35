// sSystem: the process-wide system object and its services: the command line
// and debug flags, the process table under /proc, starting programs through
// "/bin/sh -c" (run and wait, detached restart loops, output capture), thread
// names, installed memory, pauses and the fatal exit. sConsole: the console
// companion (debug-only and unconditional output, operator input, switches).
// One instance exists from static initialisation (before main) to exit; its
// state is written by Initialize on the main thread before other threads
// start and only read afterwards. Every operation below may be called from
// any thread; the finders keep no state between calls, and the launchers
// only each thread's handle on the process it found running (see
// sProcessHandle).
// Sources: sSystem.cpp (object, pauses, exit), sSystem_process.cpp (process
// table), sSystem_exec.cpp (launching), sSystem_environment.cpp (the
// environment of launched programs), sConsole.cpp (console).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/u_string.h"

namespace VORN {

// One process of the table as the finders read it: the first 1024 bytes of
// /proc/<pid>/cmdline (NUL-separated arguments; empty for kernel threads) and
// of /proc/<pid>/comm (the kernel's short name, at most 15 characters, with
// its line end). comm_read is false when comm could not be opened. root: its
// real user id is 0 (the "Uid:" line of /proc/<pid>/status); false when that
// cannot be read.
struct tpPROCESS {
  int pid = 0;
  std::string cmdline;
  std::string comm;
  bool comm_read = false;
  bool root = false;
};

// One event of a launched program, for the run observer (see
// sSystem::SetRunObserver). The texts belong to the launcher and are valid
// only during the observer call.
struct tpRUN_EVENT {
  const char* image = "";  // the program name the caller looks for
  const char* args = "";   // the launcher's arguments; "" for CheckExecute
  int pid = 0;             // the shell's pid, the program's once exec'd (see SetRunObserver)
  bool ended = false;      // false: started; true: ended, with wait_status
  int wait_status = 0;     // -1: the end could not be collected (no status)
};

class sSystem {
 public:
  // ---- The instance (sSystem.cpp) ------------------------------------------

  // The process-wide instance; constructed before main: takes the locale from
  // the environment (setlocale LC_ALL "") and derives DecimalSeparator.
  static sSystem& Instance();

  // Stores programName and argv[0..argc-1], sets the debug flag when an
  // argument equals "-debug" and the TCP debug flag when one equals
  // "-tcp-debug" (ASCII case ignored, same length required) and ignores
  // SIGPIPE. The platform initialisation (hal/hal_init.h), which sits above
  // this library, is the caller's next step: it reads these arguments.
  // Thread: main thread, before any other thread exists.
  static void Initialize(int argc, char** argv, const char* programName);
  // In debug mode, prints the information block (AppName, AppPath, ... of the
  // path set, computing it when nobody has); nothing otherwise. Called after
  // the platform initialisation, which computes the path set.
  static void PrintInformationBlock();

  // The stored command line (argv[0] included), in order; empty before
  // Initialize. The reference stays valid for the life of the process.
  static const std::vector<u_string>& Arguments();
  static const u_string& ProgramName();
  // "." or ",": the decimal mark of the locale found at construction.
  static const u_string& DecimalSeparator();
  // The "-debug" flag (also set by a reported Exit) and the "-tcp-debug" flag.
  static bool Debug();
  static bool TcpDebug();

  // Names the calling thread as the kernel shows it (prctl PR_SET_NAME; the
  // kernel keeps the first 15 bytes). A null name changes nothing.
  static void SetThreadName(const char* name);

  // Installed physical memory in bytes: the kernel's MemTotal from
  // /proc/meminfo, else _SC_PHYS_PAGES x _SC_PAGESIZE; 0 when neither can
  // tell. 64 bits wide: a 32-bit board's long would wrap above 4 GiB.
  static std::uint64_t PhysicalMemory();

  // ---- Pauses (sSystem.cpp) ------------------------------------------------

  // Every pause of this object (Sleep, SleepSeconds, and each wait of the
  // launching operations: 100, 500, 2000, 5000, 30000 ms) goes through one
  // replaceable function, so tests and test builds can shorten or record
  // waits instead of sleeping for real. The default sleeps ms milliseconds
  // (nothing for ms <= 0), resuming after signals. SetPauseFunction installs
  // f (null: the default again) and returns the previous one; it is safe at
  // any time, also from a static initialiser of another file (the holder is
  // constant-initialised).
  using PauseFunction = void (*)(int ms);
  static PauseFunction SetPauseFunction(PauseFunction f);

  // Blocks the calling thread for ms milliseconds through the pause function.
  static void Sleep(int ms);
  // Sleep(first_ms) then Sleep(then_ms), each only when above 0, with
  // nothing between them. The default pause takes both as one sleep, so an
  // idle pass wakes its thread once rather than twice; a replaced pause
  // function is still called once per pause (what it records or scales is
  // each pause).
  static void Sleep(int first_ms, int then_ms);
  // Sleep(seconds * 1000) for seconds up to and including 180 (a negative
  // value pauses 0 ms). Above 180:
  // throws the C string "Tempo em segundos muito longo verifique" (type
  // const char*) without sleeping.
  static void SleepSeconds(int seconds);

  // Ends the process with status code, running the normal exit handlers.
  // When code is not 0 and quiet is false, first switches debug mode on and
  // prints a diagnostics report (lsof of this process, netstat -4lnp,
  // netstat -4np, free -h, mpstat -m, iostat -m, lsusb; a missing command
  // gives empty output). In debug mode then writes "EXIT FROM FUNCTION: %s
  // CODE: %d" with where (null: empty) and code. Does not return; should a
  // second thread call it while the first is exiting, the second blocks.
  [[noreturn]] static void Exit(int code, const char* where, bool quiet);

  // ---- Environment (sSystem_environment.cpp) -------------------------------

  // Sets each variable pairs[i][0] to pairs[i][1] (i < count) in the process
  // environment, for getenv and for every program started afterwards; other
  // variables stay, in order. Unlike setenv it never moves or frees what
  // another thread may be reading: when a value differs, a new array (the
  // given variables at its end) replaces environ in one release store, and no
  // array or text it ever stored is freed (each change keeps its array and
  // texts for the life of the process, so it suits values set once or
  // rarely). When every value already matches nothing changes, the array
  // included. A pair with a null or empty name, a name holding '=' or a null
  // value is skipped; of two pairs with one name the later counts. Readers
  // that hand environ on load it with acquire ordering (the launcher does).
  // Thread: any; writers are serialised by a mutex, but setenv, putenv and
  // unsetenv of the C library must not run at the same time.
  // Blocks: no (a short mutex).
  static void SetEnvironment(const char* const pairs[][2], size_t count);

  // ---- Process table (sSystem_process.cpp) ---------------------------------
  // One reader walks the process entries directly under /proc (never
  // per-thread entries), reading at most the first 1024 bytes of
  // /proc/<pid>/cmdline and, when a rule needs it, of /proc/<pid>/comm. A
  // process matches a rule when it runs as root (real user id 0: every
  // program of the suite does, so a process of another user is never taken
  // for one, whatever it calls itself) and its cmdline matches or, failing
  // that, its comm does (a process whose comm cannot be opened is then passed
  // over). Each process is read through one descriptor of its /proc
  // directory, so its name and its user are those of one process even when
  // its pid is reused meanwhile. Scans return -1 when /proc cannot be opened
  // (then "can't open /proc: <reason>" goes to standard error). Blocks: one
  // scan. The rules:
  //
  // Program name only (args null): the name is the whole base name of the
  // first space-delimited word of the first piece (argv[0], or comm with its
  // line end), in any letter case. The base name starts after the last '/' or
  // '\' (a wine program shows its Windows path "C:\...\name.exe"); after the
  // name only the end of that word, comm's line end or ':' may follow (a
  // title rewritten to "name: master process ..."). So "vorn-wpp" is not
  // found in "vorn-wpp-ctw.exe", and a name of 16 or more characters only
  // through cmdline (the kernel keeps 15 in comm).
  // With args (may be ""): the pieces joined by single spaces (up to the
  // first empty piece) contain name + " " + args, case-sensitively.
  // A null name, or one longer than 511 bytes, matches nothing.

  // The pid of the first process that has the name (and args), in directory
  // order; 0 when none.
  static int FindProcess(const char* name, const char* args);

  // Every process that FindProcess(name, args) would accept, in directory
  // order, into *pids (cleared first). Returns their number, or -1 as above
  // (*pids then empty).
  static int FindProcesses(const char* name, const char* args, std::vector<int>* pids);

  // The pid of the first process whose command line (NULs read as spaces),
  // else comm, contains text, both sides reduced by the same chain:
  // blank_invalid, trim, collapse_blanks, every space removed,
  // remove_accents, to_upper. A text that is null or reduces to nothing
  // matches nothing (0).
  static int FindProcessByCommand(const char* text);

  // The whole table, one record per process in directory order, into *table
  // (cleared first; comm read for every process). Returns the number of
  // records, or -1 as above (*table then empty). The records are a snapshot:
  // a listed process may have ended meanwhile.
  static int ListProcesses(std::vector<tpPROCESS>* table);
  // The rules above over one listed process: what FindProcess(name, args)
  // and FindProcessByCommand(text) test for each process (false for a record
  // whose root is false).
  static bool ProcessHasName(const tpPROCESS& process, const char* name, const char* args);
  static bool ProcessHasCommand(const tpPROCESS& process, const char* text);

  // Sends sig to every process FindProcesses(name, nullptr) accepts, except
  // the calling process and pid 1. Each is signalled through a process
  // descriptor (pidfd_open, pidfd_send_signal) opened before the process is
  // read again (through the descriptor of its /proc directory the scan
  // holds) and found still to be root's, so a pid that ended and was reused
  // since the scan is never hit. Where no process descriptor can be had
  // (ENOSYS before Linux 5.3, or the call refused) kill(2) follows the second
  // reading at once instead. *signalled (cleared first; may be null) gets the pids
  // signalled, in directory order. Returns their number, or -1 when /proc
  // cannot be opened (as above). Blocks: one scan and one reading per match.
  static int SignalProcesses(const char* name, int sig, std::vector<int>* signalled);

  // Sends sig to process pid through a process descriptor opened before
  // still_same() is asked whether pid is still the process the caller means,
  // so a pid reused since the caller looked is never hit (kill(2) right after
  // the check where no descriptor can be had). False when pid <= 1, is the
  // calling process, has ended, fails the check or cannot be signalled.
  // Blocks: the check.
  static bool SignalProcessIf(int pid, int sig, const std::function<bool()>& still_same);

  // Seconds since process pid started (from /proc/<pid>/stat field 22 and
  // /proc/uptime); -1 when it cannot be read (gone, unreadable, malformed).
  static long ProcessUptime(int pid);

  // 1 when path exists (stat) and its owner-execute bit is set, else 0.
  static int IsExecutable(const char* path);

  // Runs through the shell, once and without pauses, "killall %s", "killall
  // -9 %s" and "kill -9 $(pidof %s)", each with its output discarded and with
  // name (shell-quoted when it holds anything but plain path characters) in
  // place of %s, as one helper (sConsole::ExecuteHelper, default bound).
  // Results are ignored. A null name does nothing; a command that would not
  // fit 1031 bytes is logged at error and not run.
  // Blocks: until the three commands have ended, or their bound passed.
  static void KillAll(const char* name);

  // ---- Launching (sSystem_exec.cpp) ----------------------------------------
  // Every command runs as "/bin/sh -c -- <command>", with the caller's
  // environment and working directory, default signal dispositions and an
  // empty signal mask, and no descriptor but the standard three: the
  // daemon's are close-on-exec, and any it inherited open is closed in the
  // child. While a shell runs, SIGINT and SIGQUIT are ignored
  // by the daemon (as the C library's system does). Full paths are
  // shell-quoted when they hold anything but plain path characters; prefix
  // and argument texts are shell syntax and pass unchanged.

  // Runs fullPath (after prefix and one space when prefix is not null; the
  // shell execs it when there is none) unless a process named exeName runs,
  // and waits for it to end.
  // Returns 0: found running ("JA ESTA RODANDO: %s", then a 5000 ms pause),
  // or run to its end (then a 100 ms pause). Returns 1: fullPath cannot be
  // opened ("%s Não existe"), is not executable ("%s Não é executável"), or
  // the command would exceed 1023 bytes (logged at error); each after a
  // 30000 ms pause. The exit status of the program is not examined.
  // Blocks: as long as the program runs, plus the pause.
  static int CheckExecute(const char* fullPath, const char* exeName, const char* prefix);

  // Starts a detached thread that runs _ExecuteLooping2 with copies of the
  // four texts for ever, then pauses 500 ms and returns. The thread cannot be
  // stopped; it lives until the process exits. A thread that cannot be
  // created is logged at error.
  static void ExecuteLooping(u_string fullPath, u_string exeName, u_string args, u_string prefix);
  // The same launcher thread without the pause, for a caller that retries a
  // refusal itself. Returns false with *why when the system refuses the
  // thread (nothing is logged).
  [[nodiscard]] static bool StartLooping(u_string fullPath, u_string exeName, u_string args,
                                         u_string prefix, std::string* why);

  // ---- Run observer (sSystem_exec.cpp) -------------------------------------

  // What the launching operations tell about the programs they run, for the
  // daemon's status records: one event when the shell of a program has been
  // started, one when it has ended (wait status as waitpid reports it).
  // Only CheckExecute and the looping launcher (_ExecuteLooping2) report:
  // image is their exeName, args the launcher's args ("" for CheckExecute).
  // Without a prefix the shell execs the program, so the pid and the wait
  // status are the program's own (a signal's death is WIFSIGNALED); with a
  // prefix (shell syntax of the caller's) they are the shell's, and a program
  // a signal ended shows as the shell's exit 128 + signal.
  // The observer runs on the launching thread, must not block and must not
  // launch; null (the default) reports nothing. Safe to set at any time.
  // Returns the previous observer.
  using RunObserver = void (*)(const tpRUN_EVENT& event);
  static RunObserver SetRunObserver(RunObserver observer);

  sSystem(const sSystem&) = delete;
  sSystem& operator=(const sSystem&) = delete;

 private:
  sSystem();

  // Written by Initialize on the main thread before other threads exist.
  std::vector<u_string> arguments_;
  u_string program_name_;
  u_string decimal_separator_;
  // Atomic: Exit may switch debug mode on from any thread.
  std::atomic<bool> debug_{false};
  std::atomic<bool> tcp_debug_{false};
};

// ---- Process handles (sSystem_process.cpp) ----------------------------------
// A hold on one process found running, so that a supervisor that looks again
// and again asks that one process instead of walking the table: its process
// descriptor (pidfd_open) says whether it has ended, and its identity is read
// afresh each time (cmdline, else comm, by the finders' rules, and real user
// id 0), so a process that exec'd into another program or changed its user no
// longer counts, and a pid reused by another process is never taken for it.
// Where no descriptor can be had (ENOSYS before Linux 5.3, a refusing filter)
// nothing is held and callers walk the table every time, as without one.
// Owns its descriptors (close-on-exec); one object per thread, no locking.
class sProcessHandle {
 public:
  sProcessHandle() = default;
  ~sProcessHandle() { Release(); }
  sProcessHandle(const sProcessHandle&) = delete;
  sProcessHandle& operator=(const sProcessHandle&) = delete;

  // Whether the held process has not ended and still passes what it was held
  // for: it was held with the same name, args and text, it is root's, the
  // rule of FindProcess(name, args) holds for its cmdline or comm (name null:
  // no name rule, args must be null and text not) and, when text is not
  // null, so does the rule of FindProcessByCommand(text). Reads
  // that one process only (no table walk). When false, the handle is
  // released (nothing held). Blocks: a few reads under /proc/<pid>.
  bool Holds(const char* name, const char* args, const char* text);

  // Holds pid, found by the caller to match name, args and text (see Holds),
  // releasing whatever was held: a descriptor of the process and its
  // cmdline, comm and status kept open. Returns false, nothing held, when
  // pid <= 0, the process has ended or no descriptor can be had.
  bool Hold(int pid, const char* name, const char* args, const char* text);

  // Drops the held process and closes its descriptor. Idempotent.
  void Release();

  // The held pid; 0 when nothing is held.
  int pid() const { return pid_; }

  // sSystem::FindProcess(name, args) through the handle: the held pid when
  // Holds(name, args, null); otherwise one walk of the table, whose find is
  // held for the next call. Returns as FindProcess does (a pid, 0, or -1
  // when /proc cannot be read) except that the pid may be a match other than
  // the first in directory order.
  int Find(const char* name, const char* args);

  // The number of process-table walks (by any finder, lister or signaller of
  // sSystem) the calling thread has made: lets a test tell a handle that was
  // asked from a walk of the table.
  static std::uint64_t WalksOnThisThread();

 private:
  int pidfd_ = -1;
  int files_[3] = {-1, -1, -1};  // its /proc cmdline, comm and status, kept open
  int pid_ = 0;
  std::string key_;  // name, args and text it was held for
};

// One pass set of a launcher thread: composes "[prefix ]fullPath[ args]" and
// loops: when exeName + " " + args and args are both found in the process
// table (and args is not empty) logs "JA ESTA RODANDO: %s %s" and pauses
// 5000 ms; otherwise logs "EXECUTANDO: %s %s", runs the command line (the
// shell execs it when there is no prefix) to its
// end and pauses 500 ms. Returns only when fullPath cannot be opened ("%s Não
// existe") or is not executable ("%s Não é executável"), after 2000 ms.
void _ExecuteLooping2(u_string fullPath, u_string exeName, u_string args, u_string prefix);

namespace detail {
// pages x page_size in bytes, as PhysicalMemory computes it; 0 when either is
// not positive.
std::uint64_t MemoryBytes(long pages, long page_size);
// The bytes of the "MemTotal: <n> kB" line of a /proc/meminfo text; 0 when
// there is no such line.
std::uint64_t MemTotalBytes(const std::string& meminfo);

// The start time of a process in clock ticks after boot (field 22) from the
// text of /proc/<pid>/stat. The command name (field 2) may hold spaces and
// ')', so the fields are counted from the last ')'. False for a text that
// does not hold the field as a decimal number (*ticks then 0).
bool ParseStatStartTicks(const std::string& stat, unsigned long long* ticks);
// The real user id (the first number of the "Uid:" line) from the first n
// bytes of /proc/<pid>/status. False when there is no such line or its first
// field is not a decimal number below 2^32 (*uid then 0).
bool ParseRealUid(const char* status, size_t n, uint32_t* uid);
}  // namespace detail

class sConsole {
 public:
  // ---- Commands (sSystem_exec.cpp) -----------------------------------------

  // Runs command, followed by one space and args when args is not null,
  // through the shell and waits. Returns the wait status (exit code * 256 for
  // a normal end, as waitpid reports it); -1 when the shell cannot be
  // started. A null command counts as empty. Blocks: until the shell ends.
  static int Execute(const char* command, const char* args = nullptr);
  static int Execute(const u_string& command, const char* args = nullptr);

  // How long a helper may take: longer than any of them takes while the
  // system works (a systemctl stop included), shorter than the watchdog's
  // default stall bound, so a hung helper is ended before the daemon would be.
  static constexpr int kHelperBoundMs = 60000;

  // Runs a helper command (killall, pidof, systemctl, rm, touch: a step a
  // supervisor waits on, not a program it keeps running) through the shell
  // like Execute, but in a process group of its own and for at most bound_ms:
  // then its whole group is killed (SIGKILL), "Comando sem resposta em %d
  // ms, encerrado: %s" (bound_ms, command) is logged at error and the shell
  // is collected. Meanwhile the calling thread counts as busy, not waiting,
  // for sWatch: a helper is work, so one that outlives even its kill shows as
  // stuck. A null command counts as empty. Returns the wait status (a killed
  // helper: WIFSIGNALED with SIGKILL); -1 when the shell cannot be started.
  // Blocks: up to bound_ms, plus the end of the killed group.
  static int ExecuteHelper(const char* command, int bound_ms = kHelperBoundMs);

  // Runs command through the shell and returns every byte it wrote on
  // standard output, line ends included. status: the wait status of the shell
  // on return; 1 when the pipe or the shell could not be started (error log
  // "fd: 0", empty result). With echo, each line (pieces of at most 32752
  // bytes) is also written to standard output, as UTF-8. Ignores SIGPIPE
  // process-wide. Blocks: until the command closed its output and the shell
  // ended.
  static u_string ExecuteCommand_Ex(u_string command, int& status, bool echo = false);
  // The same, status dropped.
  static u_string ExecuteCommand(const char* command, bool echo = false);
  static u_string ExecuteCommand(u_string command, bool echo = false);

  // ---- Console (sConsole.cpp) ----------------------------------------------

  // printf-style output to standard output, only in debug mode. Texts up to
  // 255 bytes are written unchanged; longer ones as UTF-8 followed by CR LF.
  // One write per call, flushed. Returns the formatted length; 0 when nothing
  // was written (debug off, formatting error).
  static int Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // printf-style output to standard output whatever the debug flag, as UTF-8,
  // no line end added; one write per call, flushed. A formatting error writes
  // nothing.
  static void Write(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // One line from standard input: at most its first 511 bytes are kept (the
  // rest of a longer line is read and dropped), every LF, CR and TAB removed.
  // Empty at end of input. Blocks: until a line end or end of input.
  static u_string ReadLine();
  // 1 when a stored argument (argv[0] included) equals text exactly, letter
  // case significant; else 0 (also for a null text).
  static int HasArg(const char* text);
};

}  // namespace VORN
