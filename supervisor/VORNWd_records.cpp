// Run records and the status file. The book is a map under one lock; the
// writer sleeps on the book's condition variable, so an idle daemon pays
// nothing for it, and writes at most once per interval however fast a
// program crash-loops.
#include "supervisor/VORNWd_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "utils/sPath.h"
#include "utils/u_json.h"
#include "utils/u_result.h"

namespace VORN {
namespace {

using Clock = std::chrono::steady_clock;
using detail::Mono;

// Keeps one book of run records, a starts-and-ends entry per program key under one lock, and turns
// it into the JSON status file that a writer thread refreshes and the stop mode reads back.
// RecordRunEvent and RecordStart bump the book's version and wake the writer. Snapshot derives
// each program's starts in the last window from per-second slots, and reports when the oldest
// counted slot will leave that window. The writer waits for a change or that moment, allows one
// attempt per interval and skips unchanged snapshots. It writes atomically, mode 0600, into a 0700
// directory, naming itself by pid and start ticks so SignalStatusWriter can check it before
// signalling.
constexpr mode_t kStatusFileMode = 0600;
constexpr mode_t kStatusDirMode = 0700;

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
// Set only where the C library provides sigabbrev_np; otherwise the fixed table below is searched.
#define VORN_HAVE_SIGABBREV 1
#else
// Signal names where the C library cannot give them (before glibc 2.32).
struct tpSIGNAL_NAME {
  int number;
  const char* name;
};
// Covers the common signals only; any other number gives nullptr, and EndCause then prints the
// bare number.
constexpr tpSIGNAL_NAME kSignalNames[] = {
    {SIGHUP, "HUP"},   {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},   {SIGTRAP, "TRAP"},
    {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},   {SIGFPE, "FPE"},   {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},
    {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"}, {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},
    {SIGCHLD, "CHLD"}, {SIGCONT, "CONT"}, {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGXCPU, "XCPU"},
    {SIGXFSZ, "XFSZ"}, {SIGSYS, "SYS"},
};

#endif

// Returns the name without its "SIG" prefix, or nullptr when unknown; callers add "SIG"
// themselves.
const char* SignalName(int sig) {
#ifdef VORN_HAVE_SIGABBREV
  return sigabbrev_np(sig);
#else
  for (const auto& s : kSignalNames)
    if (s.number == sig) return s.name;
  return nullptr;
#endif
}

// Never destroyed: the launchers and the writer outlive exit's destructors.
detail::RunRecordBook& Book() {
  static auto* book = new detail::RunRecordBook;
  return *book;
}

// A start time of 0 means no start was recorded and is written as null; ParseRecord turns null
// back into 0.
Json OptionalTime(long long t) { return t != 0 ? Json(t) : Json(nullptr); }

// last_end stays null until an end has been recorded; cause is derived from wait_status on every
// write, never stored.
Json RecordJson(const tpRUN_RECORD& r) {
  Json end = nullptr;
  if (r.ended) {
    end = Json::object(
        {{"cause", EndCause(r.wait_status)}, {"time", r.last_end}, {"wait_status", r.wait_status}});
  }
  return Json::object({{"crash_loop", r.crash_loop},
                       {"key", u_json_valid_utf8(r.key)},
                       {"last_end", end},
                       {"last_start", OptionalTime(r.last_start)},
                       {"starts", r.starts},
                       {"starts_last_minute", r.starts_last_minute}});
}

// Member name of obj of the type test asks for, else err names it.
template <typename Test>
const Json* Member(const Json& obj, const char* name, Test test, const char* what,
                   std::string* err) {
  // On failure err reads, for example, "\"pid\" is not an integer" and nullptr comes back. Callers
  // chain these lookups, so the first failing member is the one reported.
  const auto it = obj.find(name);
  if (it == obj.end() || !test(*it)) {
    *err = std::string("\"") + name + "\" is not " + what;
    return nullptr;
  }
  return &*it;
}

bool IsInteger(const Json& j) { return j.is_number_integer(); }
bool IsIntOrNull(const Json& j) { return j.is_null() || j.is_number_integer(); }
bool IsInt32(const Json& j) {
  // The range check runs before any later get<int>, so a value such as 4294967296 is refused
  // rather than narrowed.
  return j.is_number_integer() && j.get<long long>() >= INT_MIN && j.get<long long>() <= INT_MAX;
}

// A null last_end means the program never ended and leaves ended false. cause must be text, but it
// is only checked, not kept, since EndCause rebuilds it from wait_status.
bool ParseEnd(const Json& end, tpRUN_RECORD* r, std::string* err) {
  if (end.is_null()) return true;
  if (!end.is_object()) {
    *err = "\"last_end\" is not an object or null";
    return false;
  }
  const Json* time = Member(end, "time", IsInteger, "an integer", err);
  const Json* status = time ? Member(end, "wait_status", IsInt32, "an integer", err) : nullptr;
  const Json* cause =
      status ? Member(
                   end, "cause", [](const Json& j) { return j.is_string(); }, "a text", err)
             : nullptr;
  if (!cause) return false;
  r->ended = true;
  r->last_end = time->get<long long>();
  r->wait_status = status->get<int>();
  return true;
}

// The order of the checks decides which error is reported. last_end only has to be present here;
// ParseEnd checks its shape.
bool ParseRecord(const Json& item, tpRUN_RECORD* r, std::string* err) {
  if (!item.is_object()) {
    *err = "a program is not an object";
    return false;
  }
  const Json* key = Member(
      item, "key", [](const Json& j) { return j.is_string(); }, "a text", err);
  const Json* starts = key ? Member(item, "starts", IsInteger, "an integer", err) : nullptr;
  const Json* minute =
      starts ? Member(item, "starts_last_minute", IsInt32, "an integer", err) : nullptr;
  const Json* loop = minute ? Member(
                                  item, "crash_loop", [](const Json& j) { return j.is_boolean(); },
                                  "true or false", err)
                            : nullptr;
  const Json* start =
      loop ? Member(item, "last_start", IsIntOrNull, "an integer or null", err) : nullptr;
  const Json* end = start ? Member(
                                item, "last_end", [](const Json&) { return true; }, "present", err)
                          : nullptr;
  if (!end) return false;
  r->key = key->get<std::string>();
  r->starts = starts->get<std::int64_t>();
  r->starts_last_minute = minute->get<int>();
  r->crash_loop = loop->get<bool>();
  r->last_start = start->is_null() ? 0 : start->get<long long>();
  return ParseEnd(*end, r, err);
}

}  // namespace

// Compares every field; the writer uses this to skip rewriting a snapshot identical to the last
// one written.
bool tpRUN_RECORD::operator==(const tpRUN_RECORD& o) const {
  return key == o.key && starts == o.starts && last_start == o.last_start && ended == o.ended &&
         last_end == o.last_end && wait_status == o.wait_status &&
         starts_last_minute == o.starts_last_minute && crash_loop == o.crash_loop;
}

// Example: ("nginx.exe", "-c x") gives "nginx.exe -c x"; a null or empty args gives the image
// alone, and a null image gives "".
std::string RunKey(const char* image, const char* args) {
  std::string key = image ? image : "";
  if (args && *args) key.append(" ").append(args);
  return key;
}

// Wall times come from time() for the file; the start window runs on the steady clock, so clock
// jumps do not shift it.
void RecordRunEvent(const tpRUN_EVENT& event) {
  const std::string key = RunKey(event.image, event.args);
  if (event.ended)
    Book().Ended(key, event.wait_status, std::time(nullptr));
  else
    Book().Started(key, std::time(nullptr), Clock::now());
}

void RecordStart(const std::string& key) { Book().Started(key, std::time(nullptr), Clock::now()); }

// Callers outside the writer need neither the version nor the next expiry, so both are dropped.
std::vector<tpRUN_RECORD> RunRecordsSnapshot() {
  uint64_t version;
  Mono expiry;
  return Book().Snapshot(Clock::now(), &version, &expiry);
}

// -1 stands for an unknown status. Example: exit code 137 gives "exit 137 (SIGKILL)", since 137 -
// 128 = 9. Termination by signal 11 gives "SIGSEGV", and any other status gives "status N".
std::string EndCause(int wait_status) {
  if (wait_status == -1) return "unknown";
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    std::string cause = "exit " + std::to_string(code);
    // A shell that forked the program ends with 128 + the signal that ended it.
    const char* name = code > 128 ? SignalName(code - 128) : nullptr;
    return name ? cause + " (SIG" + name + ")" : cause;
  }
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* name = SignalName(sig);
    return name ? std::string("SIG") + name : "signal " + std::to_string(sig);
  }
  return "status " + std::to_string(wait_status);
}

// Output ends with a line break after the single JSON object.
std::string StatusFileText(const tpSTATUS_FILE& file) {
  Json programs = Json::array();
  for (const auto& r : file.records) programs.push_back(RecordJson(r));
  return u_json_dump(Json::object({{"crash_loop_starts", file.crash_loop_starts},
                                   {"pid", file.pid},
                                   {"pid_start", file.pid_start},
                                   {"programs", std::move(programs)},
                                   {"started", file.daemon_started},
                                   {"written", file.written}})) +
         "\n";
}

// out is reset first, so a failure leaves an empty record. pid_start is optional; when it is
// absent it stays 0, which WriterRuns treats as not running.
bool ParseStatusFile(const std::string& text, tpSTATUS_FILE* out, std::string* err) {
  *out = tpSTATUS_FILE();
  const Json doc = u_json_parse(text, *err);
  // A parse failure shows as a non-empty err.
  if (!err->empty()) return false;
  if (!doc.is_object()) {
    *err = "not an object";
    return false;
  }
  const Json* pid = Member(doc, "pid", IsInt32, "an integer", err);
  const Json* started = pid ? Member(doc, "started", IsInteger, "an integer", err) : nullptr;
  const Json* written = started ? Member(doc, "written", IsInteger, "an integer", err) : nullptr;
  const Json* bound =
      written ? Member(doc, "crash_loop_starts", IsInt32, "an integer", err) : nullptr;
  const Json* programs =
      bound ? Member(
                  doc, "programs", [](const Json& j) { return j.is_array(); }, "a list", err)
            : nullptr;
  if (!programs) return false;
  const auto pid_start = doc.find("pid_start");
  if (pid_start != doc.end() && !pid_start->is_number_unsigned()) {
    *err = "\"pid_start\" is not a number of clock ticks";
    return false;
  }
  tpSTATUS_FILE file;
  if (pid_start != doc.end()) file.pid_start = pid_start->get<std::uint64_t>();
  file.pid = pid->get<int>();
  file.daemon_started = started->get<long long>();
  file.written = written->get<long long>();
  file.crash_loop_starts = bound->get<int>();
  for (const Json& item : *programs) {
    tpRUN_RECORD r;
    if (!ParseRecord(item, &r, err)) return false;
    file.records.push_back(std::move(r));
  }
  *out = std::move(file);
  return true;
}

bool ReadStatusFile(const char* path, tpSTATUS_FILE* out, std::string* err) {
  *out = tpSTATUS_FILE();
  u_string text;
  // The read is capped at kStatusFileMaxBytes. The error then tells apart a missing file, one too
  // large and any other failure.
  const int rc = sPath::ReadRegularFile(path, kStatusFileMaxBytes, text);
  if (rc != RESULT_OK) {
    *err = access(path, F_OK) != 0 && errno == ENOENT ? "missing"
           : rc == RESULT_LENGHT_ERROR                ? "too large"
                                                      : "unreadable";
    return false;
  }
  return ParseStatusFile(text.str(), out, err);
}

// ticks is 0 whenever false is returned, and a pid of 0 or below is refused outright.
bool ProcessStartTicks(int pid, std::uint64_t* ticks) {
  *ticks = 0;
  if (pid <= 0) return false;
  // Through the main thread's entry, which holds the same start: qemu-user
  // answers a process's reads of its own /proc/<pid>/stat with a made-up text
  // whose start is 0.
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];  // the whole line: comm is at most 64 bytes
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  unsigned long long parsed = 0;
  // n <= 0 covers both a read error and an empty file; a single read is enough because the whole
  // line fits in buf.
  if (n <= 0 || !detail::ParseStatStartTicks(std::string(buf, static_cast<size_t>(n)), &parsed))
    return false;
  *ticks = parsed;
  return true;
}

// A pid_start of 0 (unknown) never counts as running, so no signal goes to an unconfirmed pid.
bool WriterRuns(const tpSTATUS_FILE& file) {
  std::uint64_t ticks = 0;
  return file.pid_start != 0 && ProcessStartTicks(file.pid, &ticks) && ticks == file.pid_start;
}

// Returns the pid signalled, or 0. Pids in skip were already signalled by name. The signal is sent
// only while the process at that pid still has the recorded start ticks.
int SignalStatusWriter(int sig, const std::vector<int>& skip) {
  tpSTATUS_FILE file;
  std::string err;
  if (!ReadStatusFile(kStatusFile, &file, &err)) return 0;
  if (std::find(skip.begin(), skip.end(), file.pid) != skip.end()) return 0;
  return sSystem::SignalProcessIf(file.pid, sig, [&file] { return WriterRuns(file); }) ? file.pid
                                                                                       : 0;
}

// After one success, later calls return true at once. After a failure started stays false, so the
// next call retries Start on the same writer.
bool StartStatusFile(std::string* why) {
  // One writer for the process, never destroyed: its destructor would
  // interrupt the process-wide records, and its thread never ends.
  static auto* writer = new detail::StatusFileWriter(
      &Book(), kStatusFile, std::chrono::milliseconds(kStatusWriteIntervalMs));
  static std::mutex mu;
  static bool started = false;  // guarded by mu
  std::lock_guard<std::mutex> lock(mu);
  if (started) return true;
  try {
    writer->Start();
  } catch (const std::exception& e) {  // the system refused the thread
    *why = e.what();
    return false;
  }
  started = true;
  return true;
}

namespace detail {

// ---- RunRecordBook -----------------------------------------------------------

long long RunRecordBook::Second(Mono t) {
  // Seconds on the steady clock's own epoch; only matching slots and differences between seconds
  // matter.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void RunRecordBook::Started(const std::string& key, std::int64_t wall, Mono now) {
  const long long second = Second(now);
  {
    std::lock_guard<std::mutex> lock(mu_);
    tpENTRY& e = entries_[key];
    e.record.key = key;
    e.record.starts++;
    e.record.last_start = wall;
    // The double modulo keeps the index in 0..kStartWindowSeconds-1 even for a negative second: -5
    // maps to kStartWindowSeconds - 5.
    tpSLOT& slot =
        e.slots[((second % kStartWindowSeconds) + kStartWindowSeconds) % kStartWindowSeconds];
    // A slot last used for an older second is reset before counting, so each slot only ever holds
    // one second's starts.
    if (slot.second != second) slot = tpSLOT{second, 0};
    slot.count++;
    version_++;
  }
  // Notified after the lock is released, so the woken writer does not block at once on mu_.
  changed_.notify_all();
}

void RunRecordBook::Ended(const std::string& key, int wait_status, std::int64_t wall) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tpENTRY& e = entries_[key];
    e.record.key = key;
    // An end with no start recorded still creates the entry; its starts then stay 0.
    e.record.ended = true;
    e.record.last_end = wall;
    e.record.wait_status = wait_status;
    version_++;
  }
  changed_.notify_all();
}

std::vector<tpRUN_RECORD> RunRecordBook::Snapshot(Mono now, uint64_t* version,
                                                  Mono* next_expiry) const {
  const long long second = Second(now);
  // oldest is the earliest counted slot. next_expiry is set to oldest + window, when that slot
  // stops counting, or to Mono() when nothing counts, which makes WaitChange wait without a
  // deadline.
  long long oldest = -1;
  std::vector<tpRUN_RECORD> records;
  std::lock_guard<std::mutex> lock(mu_);
  records.reserve(entries_.size());
  for (const auto& [key, e] : entries_) {
    tpRUN_RECORD r = e.record;
    r.starts_last_minute = 0;
    for (const tpSLOT& slot : e.slots) {
      // Counted slots lie in (second - window, second]: with a 60-second window at second 1000,
      // slots 941..1000 count and slot 940 does not.
      if (slot.count == 0 || slot.second <= second - kStartWindowSeconds || slot.second > second)
        continue;
      r.starts_last_minute += slot.count;
      if (oldest < 0 || slot.second < oldest) oldest = slot.second;
    }
    // A crash loop needs strictly more starts than kCrashLoopStarts within the window.
    r.crash_loop = r.starts_last_minute > kCrashLoopStarts;
    records.push_back(std::move(r));
  }
  *version = version_;
  *next_expiry = oldest < 0 ? Mono() : Mono(std::chrono::seconds(oldest + kStartWindowSeconds));
  return records;
}

uint64_t RunRecordBook::WaitChange(uint64_t seen, Mono until) {
  std::unique_lock<std::mutex> lock(mu_);
  auto done = [&] { return version_ != seen || interrupted_; };
  // Returns on a new version, on an interrupt, or at until; a Mono() until means no deadline.
  if (until == Mono())
    changed_.wait(lock, done);
  else
    changed_.wait_until(lock, until, done);
  return version_;
}

void RunRecordBook::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
  }
  changed_.notify_all();
  // Both condition variables are woken, so the writer leaves whichever wait it is in: change or
  // pacing.
  interrupted_cv_.notify_all();
}

bool RunRecordBook::Interrupted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return interrupted_;
}

void RunRecordBook::SleepUntil(Mono until) {
  std::unique_lock<std::mutex> lock(mu_);
  // New events do not cut this pacing sleep short; only the deadline or an interrupt ends it.
  interrupted_cv_.wait_until(lock, until, [&] { return interrupted_; });
}

// ---- StatusFileWriter --------------------------------------------------------

StatusFileWriter::StatusFileWriter(RunRecordBook* book, std::string path,
                                   std::chrono::milliseconds interval)
    : book_(book),
      path_(std::move(path)),
      interval_(interval),
      started_(std::time(nullptr)),
      pid_start_([] {
        // 0 when the process cannot read its own start, so readers of the file never confirm this
        // writer.
        std::uint64_t ticks = 0;
        return ProcessStartTicks(static_cast<int>(getpid()), &ticks) ? ticks : 0;
      }()) {}

StatusFileWriter::~StatusFileWriter() {
  // The interrupt comes before the join so that the loop, in either wait, returns and the join can
  // finish.
  book_->Interrupt();
  if (thread_.joinable()) thread_.join();
}

void StatusFileWriter::Start() {
  // std::thread throws when the system refuses the thread; StartStatusFile catches that.
  thread_ = std::thread([this] { Loop(); });
}

// Atomic counters, readable from any thread while the writer runs.
unsigned long StatusFileWriter::Writes() const { return writes_.load(); }
unsigned long StatusFileWriter::Failures() const { return failures_.load(); }

void StatusFileWriter::Loop() {
  sSystem::SetThreadName("status");
  std::vector<tpRUN_RECORD> written;
  bool have_written = false;
  Mono last_attempt;  // Mono(): none yet
  Mono expiry;
  uint64_t seen = 0;
  bool pending = true;  // the first file at once: it replaces one a former daemon left
  for (;;) {
    // The first round skips the wait so that a file is written at once; seen is refreshed by each
    // wait and each snapshot.
    if (!pending) seen = book_->WaitChange(seen, expiry);
    // Keeps attempts at least interval_ apart. Events that arrive meanwhile are all taken by the
    // next snapshot, which bounds writes during a crash loop.
    if (last_attempt != Mono()) book_->SleepUntil(last_attempt + interval_);
    if (book_->Interrupted()) return;
    const Mono now = Clock::now();
    const std::vector<tpRUN_RECORD> records = book_->Snapshot(now, &seen, &expiry);
    pending = false;
    // An unchanged snapshot writes nothing and leaves last_attempt as it was, so the next real
    // change is not delayed further.
    if (have_written && records == written) continue;
    last_attempt = now;
    // On failure written stays as it was, so the next change or window expiry tries again with the
    // full snapshot.
    if (WriteNow(records)) {
      written = records;
      have_written = true;
    }
  }
}

bool StatusFileWriter::WriteNow(const std::vector<tpRUN_RECORD>& records) {
  tpSTATUS_FILE file;
  file.pid = static_cast<int>(getpid());
  file.pid_start = pid_start_;
  file.daemon_started = started_;
  file.written = std::time(nullptr);
  file.records = records;
  const std::string dir = path_.substr(0, path_.rfind('/'));
  const bool ok = MakePrivateDirectory(dir) &&
                  sPath::WriteAllTextAtomic(path_.c_str(), u_string(StatusFileText(file)),
                                            kStatusFileMode) == RESULT_OK;
  (ok ? writes_ : failures_)++;
  return ok;
}

bool MakePrivateDirectory(const std::string& dir) {
  // An existing directory is accepted only if lstat shows a real directory, not a link, and its
  // permission bits are then forced to 0700.
  if (dir.empty()) return false;
  if (::mkdir(dir.c_str(), kStatusDirMode) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 07777) != kStatusDirMode && ::chmod(dir.c_str(), kStatusDirMode) != 0)
    return false;
  return true;
}

}  // namespace detail
}  // namespace VORN
