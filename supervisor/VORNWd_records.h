// Run records: per supervised program (and per launcher instance) how often
// it was started since the daemon started, when and how it last ended, and
// how many starts fell in the last minute; and the status file that
// publishes them for "-status" ("/run/vorn-wd/status.json", root only).
// Nothing of it is logged. One process-wide book, filled by the launchers'
// run observer and by the supervisors that start servers themselves; one
// writer thread ("status") publishes it.
// Thread: every function may be called from any thread; the book's lock is
// held only for a map update or a copy.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/sSystem.h"

namespace VORN {

// A program is flagged as crash-looping with more starts than this in the
// last kStartWindowSeconds.
constexpr int kCrashLoopStarts = 5;
constexpr int kStartWindowSeconds = 60;

constexpr const char kStatusDir[] = "/run/vorn-wd";
constexpr const char kStatusFile[] = "/run/vorn-wd/status.json";
constexpr int kStatusWriteIntervalMs = 1000;
// A status file is read only up to this size (a few hundred programs).
constexpr size_t kStatusFileMaxBytes = 1024 * 1024;

// The record of one program. Times are wall-clock seconds (time_t).
struct tpRUN_RECORD {
  std::string key;           // image, or image + " " + args for an instance
  std::int64_t starts = 0;   // since the daemon started
  long long last_start = 0;  // 0: never started
  bool ended = false;        // false: no end seen yet (the end fields are 0)
  long long last_end = 0;
  int wait_status = 0;         // of the last end, as waitpid reports it
  int starts_last_minute = 0;  // at the time of the snapshot
  bool crash_loop = false;     // starts_last_minute > kCrashLoopStarts

  bool operator==(const tpRUN_RECORD& o) const;
  bool operator!=(const tpRUN_RECORD& o) const { return !(*this == o); }
};

// The status file's content.
struct tpSTATUS_FILE {
  int pid = 0;  // the daemon that wrote it
  // When that daemon started, in clock ticks after boot (field 22 of
  // /proc/<pid>/stat): with the pid it names one process since boot, where a
  // pid alone may have passed to another, and a name may be the emulator's
  // under qemu-user. 0: not given (a file of an older daemon).
  std::uint64_t pid_start = 0;
  long long daemon_started = 0;  // wall-clock seconds
  long long written = 0;
  int crash_loop_starts = kCrashLoopStarts;
  std::vector<tpRUN_RECORD> records;  // ordered by key
};

// The key of a launched program: image, or image + " " + args when args is
// not empty (the texts of the run event, unchanged).
std::string RunKey(const char* image, const char* args);

// The run observer the daemon installs (sSystem::SetRunObserver): a start
// counts a start of RunKey(image, args), an end records its time and wait
// status. Blocks: no (one short lock).
void RecordRunEvent(const tpRUN_EVENT& event);
// A start the supervisor made itself (a server it probes by other means).
void RecordStart(const std::string& key);
// The process-wide records now, ordered by key.
std::vector<tpRUN_RECORD> RunRecordsSnapshot();

// How a program ended, from its wait status: "exit 3", "SIGKILL",
// "SIGSEGV" ("signal 77" for a signal without a name). An exit above 128
// that names a signal also gives it, "exit 137 (SIGKILL)": the program's
// shell, when it forked the program, ends so after that signal. "unknown"
// for -1 (the end could not be collected); "status <n>" for any other value
// that is neither an exit nor a signal.
std::string EndCause(int wait_status);

// The status file's text: one JSON document in the fixed layout of
// u_json.h. Pure.
std::string StatusFileText(const tpSTATUS_FILE& file);
// The reverse. Returns: true with *out filled; false when text is not such a
// document (a member missing or of another type), with err saying which and
// *out cleared. Members it does not know are ignored.
bool ParseStatusFile(const std::string& text, tpSTATUS_FILE* out, std::string* err);
// Reads and parses the file at path (a regular file of at most
// kStatusFileMaxBytes, never waited on). Returns: as ParseStatusFile; false
// with err "missing" when the file does not exist. Logs nothing.
bool ReadStatusFile(const char* path, tpSTATUS_FILE* out, std::string* err);

// The start of process pid in clock ticks after boot, from the stat file of
// its main thread (/proc/<pid>/task/<pid>/stat, as /proc/<pid>/stat gives it).
// False when it cannot be read (gone, unreadable, malformed).
bool ProcessStartTicks(int pid, std::uint64_t* ticks);
// Whether the daemon that wrote file still runs: its pid is a process that
// started when the file says. A file without a start time is not trusted.
bool WriterRuns(const tpSTATUS_FILE& file);

// Sends sig to the daemon that wrote the status file at kStatusFile, while it
// runs (WriterRuns, checked once a process descriptor of it is held, so a pid
// reused meanwhile is never hit); never to the calling process nor to a pid
// of skip (signalled already). Returns the pid signalled, or 0.
int SignalStatusWriter(int sig, const std::vector<int>& skip);

// Starts the daemon's writer thread "status" over the process-wide records
// and kStatusFile (once; later calls do nothing). It writes the file at
// once, then after every change, at most once per kStatusWriteIntervalMs,
// and once more when a start leaves the one-minute window; it never wakes
// while nothing changes. A failed write is retried at the next change;
// nothing is logged. Returns true once the thread runs (started now or
// before); false with *why when the system refused it (a later call tries
// again).
[[nodiscard]] bool StartStatusFile(std::string* why);

namespace detail {

using Mono = std::chrono::steady_clock::time_point;

// The records and their change count. Times come from the caller, so tests
// drive the one-minute window without waiting.
class RunRecordBook {
 public:
  RunRecordBook() = default;
  RunRecordBook(const RunRecordBook&) = delete;
  RunRecordBook& operator=(const RunRecordBook&) = delete;

  // wall: seconds since 1970, 64 bits wide past 2038.
  void Started(const std::string& key, std::int64_t wall, Mono now);
  void Ended(const std::string& key, int wait_status, std::int64_t wall);
  // The records at now, ordered by key; *version: the change count they
  // reflect; *next_expiry: when the oldest start still counted leaves the
  // window (Mono() when none is counted).
  std::vector<tpRUN_RECORD> Snapshot(Mono now, uint64_t* version, Mono* next_expiry) const;
  // Blocks until the change count differs from seen, until is reached
  // (Mono(): no deadline) or Interrupt was called. Returns the change count.
  uint64_t WaitChange(uint64_t seen, Mono until);
  void Interrupt();
  bool Interrupted() const;
  // Blocks until until or Interrupt, whichever comes first: changes do not
  // wake it (nor cost their recorder a wake-up call while it sleeps).
  void SleepUntil(Mono until);

 private:
  // Starts per second of the steady clock, a ring over the window.
  struct tpSLOT {
    long long second = -1;
    int count = 0;
  };
  struct tpENTRY {
    tpRUN_RECORD record;
    tpSLOT slots[kStartWindowSeconds];
  };
  static long long Second(Mono t);

  mutable std::mutex mu_;
  std::condition_variable changed_;         // a change or Interrupt
  std::condition_variable interrupted_cv_;  // Interrupt only (SleepUntil)
  std::map<std::string, tpENTRY> entries_;  // guarded by mu_
  uint64_t version_ = 0;                    // guarded by mu_
  bool interrupted_ = false;                // guarded by mu_
};

// The writer of a status file: its path and pacing are parameters so tests
// use a temporary folder and short intervals. The destructor stops and joins
// the thread.
class StatusFileWriter {
 public:
  StatusFileWriter(RunRecordBook* book, std::string path, std::chrono::milliseconds interval);
  ~StatusFileWriter();
  StatusFileWriter(const StatusFileWriter&) = delete;
  StatusFileWriter& operator=(const StatusFileWriter&) = delete;

  void Start();
  // Files written so far, and failed attempts.
  unsigned long Writes() const;
  unsigned long Failures() const;

 private:
  void Loop();
  bool WriteNow(const std::vector<tpRUN_RECORD>& records);

  RunRecordBook* book_;
  const std::string path_;
  const std::chrono::milliseconds interval_;
  const long long started_;
  const std::uint64_t pid_start_;  // 0 when it could not be read
  std::thread thread_;
  std::atomic<unsigned long> writes_{0};
  std::atomic<unsigned long> failures_{0};
};

// Makes dir a real directory (never a symbolic link) of mode 0700, creating
// it when missing. False when that cannot be done.
bool MakePrivateDirectory(const std::string& dir);

}  // namespace detail
}  // namespace VORN
