// The log (spdlog logger with a rolling file sink of our own and an optional
// console sink, both in one record layout) and the debug trace printer.
#include "utils/u_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/u_result.h"

tpDEBUG_SWITCHES g_debug;

namespace VORN {
namespace log {
namespace {

// ---- Fixed texts and limits --------------------------------------------------
constexpr const char* kFileNameFormat = "%s/vorn-wd.log";
constexpr const char* kLoggerName = "vorn-wd";
constexpr const char* kDroppedFunction = "VORN::log::Write";
constexpr const char* kDroppedFormat = "Log: %llu records dropped (the log file could not be written)";
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0775;

constexpr size_t kTraceBufferSize = 32768;
constexpr size_t kTraceMaxText = 32512;  // the formatter's limit; longer messages are cut
constexpr int kTraceCounterMax = 1000;

std::atomic<unsigned long long> g_dropped{0};

// ---- Severity names ----------------------------------------------------------

spdlog::level::level_enum ToLevel(Severity severity) {
  switch (severity) {
    case Severity::fatal: return spdlog::level::critical;
    case Severity::error: return spdlog::level::err;
    case Severity::warning: return spdlog::level::warn;
    case Severity::info: return spdlog::level::info;
    case Severity::debug: return spdlog::level::debug;
    case Severity::verbose: return spdlog::level::trace;
    default: return spdlog::level::off;  // shown as "NONE"
  }
}

const char* LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical: return "FATAL";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::trace: return "VERB";
    default: return "NONE";
  }
}

// ---- Record layout -------------------------------------------------------------

// "YYYY-MM-DD hh:mm:ss.mmm SEVER [tid] [function@line] message\n", local time.
class RecordFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto since_epoch = msg.time.time_since_epoch();
    const time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
    const long millis = static_cast<long>(duration_cast<milliseconds>(since_epoch).count() % 1000);
    struct tm local = {};
    localtime_r(&seconds, &local);
    const char* function = msg.source.funcname ? msg.source.funcname : "";
    char head[96];
    int n = snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d.%03ld %-5s [%zu] [",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, millis < 0 ? 0 : millis, LevelName(msg.level),
                     msg.thread_id);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= sizeof(head)) n = sizeof(head) - 1;
    dest.append(head, head + n);
    dest.append(function, function + strlen(function));
    n = snprintf(head, sizeof(head), "@%d] ", msg.source.line);
    if (n > 0) dest.append(head, head + std::min<size_t>(n, sizeof(head) - 1));
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<RecordFormatter>();
  }
};

// ---- Rolling file --------------------------------------------------------------

// Opens the log file for appending without ever blocking or following a link:
// O_NONBLOCK so that a FIFO planted at the path cannot stall the caller, and
// the descriptor is kept only when it is a regular file. Returns the
// descriptor with *st filled, or -1.
int OpenAppend(const std::string& path, struct stat* st) {
  int fd;
  do {
    fd = ::open(path.c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Creates every missing directory of dir, like "mkdir -p". Kept local: the
// log must not call code that might log.
void MakeDirectories(const std::string& dir) {
  std::string prefix;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    prefix.append(dir, pos, slash - pos);
    if (slash > pos) ::mkdir(prefix.c_str(), kDirMode);
    prefix.push_back('/');
    pos = slash + 1;
  }
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Rotated names as the library numbers them: "dir/vorn-wd.log" ->
// "dir/vorn-wd.<index>.log"; index 0 is the current file.
std::string RotatedName(const std::string& path, size_t index) {
  if (index == 0) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0 &&
                       (slash == std::string::npos || dot > slash + 1) && dot != path.size() - 1;
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : std::string();
  return stem + "." + std::to_string(index) + ext;
}

bool OutOfSpace(int err) { return err == ENOSPC || err == EDQUOT; }

// A rolling file that never throws: a record it cannot write is dropped and
// counted in g_dropped, and the next record that gets through is preceded by
// a report of how many were lost. The file is re-opened (and its directory
// re-created) when it was deleted or moved away. The sink locks by itself
// rather than through spdlog's sink mutex, so that no lock is held while the
// path (which others may replace) is opened: open first, then lock and swap.
class RollingFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  RollingFileSink(std::string path, size_t max_size, size_t max_files)
      : spdlog::sinks::base_sink<spdlog::details::null_mutex>(std::make_unique<RecordFormatter>()),
        path_(std::move(path)),
        max_size_(max_size),
        max_files_(max_files < 1 ? 1 : max_files) {
    std::unique_lock<std::mutex> lock(lock_);
    Reopen(lock);
  }
  ~RollingFileSink() override { Close(); }

  bool IsOpen() {
    std::lock_guard<std::mutex> lock(lock_);
    return fd_ >= 0;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t record;
    formatter_->format(msg, record);
    std::unique_lock<std::mutex> lock(lock_);
    if (!Ready(lock)) return Drop();
    if (unreported_ > 0 && !WriteReport(lock)) return Drop();
    if (!Append(lock, record.data(), record.size())) return Drop();
  }
  void flush_() override {}  // every record goes straight to the file

 private:
  using Lock = std::unique_lock<std::mutex>;

  void Drop() {
    ++unreported_;
    g_dropped.fetch_add(1, std::memory_order_relaxed);
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Opens the path with the lock released, then installs the descriptor.
  bool Reopen(Lock& lock) {
    lock.unlock();
    struct stat st = {};
    int fd = OpenAppend(path_, &st);
    if (fd < 0 && errno == ENOENT) {
      MakeDirectories(DirectoryOf(path_));
      fd = OpenAppend(path_, &st);
    }
    lock.lock();
    Close();
    if (fd < 0) return false;
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = static_cast<size_t>(st.st_size);
    return true;
  }

  // The file is open and still the one at path_ (lstat: a link put in its
  // place is not the file); size_ is its current size (someone may have
  // truncated it).
  bool Ready(Lock& lock) {
    struct stat st = {};
    if (fd_ >= 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      size_ = static_cast<size_t>(st.st_size);
      return true;
    }
    return Reopen(lock);
  }

  bool WriteReport(Lock& lock) {
    char text[160];
    snprintf(text, sizeof(text), kDroppedFormat, static_cast<unsigned long long>(unreported_));
    spdlog::details::log_msg report(spdlog::source_loc{"", __LINE__, kDroppedFunction}, kLoggerName,
                                    spdlog::level::warn, text);
    spdlog::memory_buf_t record;
    formatter_->format(report, record);
    if (!Append(lock, record.data(), record.size())) return false;
    unreported_ = 0;
    return true;
  }

  // Writes the whole record or nothing: a partial write is cut back.
  // Returns 0, or the errno of the failure.
  int WriteWhole(const char* data, size_t n) {
    const size_t before = size_;
    size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd_, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int err = w < 0 ? errno : ENOSPC;
        if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(before)) != 0) size_ = before + done;
        return err;
      }
      done += static_cast<size_t>(w);
    }
    size_ = before + n;
    return 0;
  }

  // Rolls first when the record would take a non-empty file past the limit.
  // A disk full (perhaps of our own older files) costs the oldest rolled file
  // and one more try, so the newest records keep coming.
  bool Append(Lock& lock, const char* data, size_t n) {
    if (size_ > 0 && size_ + n > max_size_ && !Roll(lock)) return false;
    const int err = WriteWhole(data, n);
    if (err == 0) return true;
    if (!OutOfSpace(err) || !DropOldestRolled()) return false;
    return WriteWhole(data, n) == 0;
  }

  // Removes the highest-numbered rolled file there is; false when none.
  bool DropOldestRolled() {
    for (size_t i = max_files_ - 1; i >= 1; --i) {
      if (::unlink(RotatedName(path_, i).c_str()) == 0) return true;
    }
    return false;
  }

  // vorn-wd.3.log -> vorn-wd.4.log, ..., vorn-wd.log -> vorn-wd.1.log, then a
  // fresh current file. When the current file cannot be moved aside the record
  // is dropped rather than the file grown past its limit or truncated.
  bool Roll(Lock& lock) {
    for (size_t i = max_files_ - 1; i >= 2; --i) {
      const std::string from = RotatedName(path_, i - 1);
      struct stat st = {};
      if (::lstat(from.c_str(), &st) == 0) ::rename(from.c_str(), RotatedName(path_, i).c_str());
    }
    if (max_files_ == 1) {  // no older file to keep: start the current one again
      if (::ftruncate(fd_, 0) != 0) return false;
      size_ = 0;
      return true;
    }
    if (::rename(path_.c_str(), RotatedName(path_, 1).c_str()) != 0) return false;
    return Reopen(lock);
  }

  const std::string path_;
  const size_t max_size_;
  const size_t max_files_;
  std::mutex lock_;
  int fd_ = -1;                    // guarded by lock_, as is everything below
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  size_t size_ = 0;
  unsigned long long unreported_ = 0;
};

// ---- The process-wide logger ---------------------------------------------------

std::mutex g_logger_mutex;
std::shared_ptr<spdlog::logger> g_logger;  // guarded by g_logger_mutex

std::shared_ptr<spdlog::logger> CurrentLogger() {
  std::lock_guard<std::mutex> lock(g_logger_mutex);
  return g_logger;
}

// ---- Function-name reduction -----------------------------------------------------

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool WordAt(const char* s, size_t n, size_t i, const char* word) {
  const size_t len = strlen(word);
  if (i + len > n || memcmp(s + i, word, len) != 0) return false;
  if (i > 0 && IsIdentChar(s[i - 1])) return false;
  return i + len == n || !IsIdentChar(s[i + len]);
}

// The identifier that ends right before position i.
bool WordBefore(const char* s, size_t i, const char* word) {
  const size_t len = strlen(word);
  if (i < len || memcmp(s + i - len, word, len) != 0) return false;
  return i == len || !IsIdentChar(s[i - len - 1]);
}

// Index just past the parenthesised group that opens at i (or n).
size_t SkipGroup(const char* s, size_t n, size_t i) {
  size_t depth = 0;
  for (; i < n && s[i] != '\0'; ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) return i + 1;
  }
  return n;
}

// Index just past the operator's name; i is at "operator".
size_t SkipOperatorName(const char* s, size_t n, size_t i) {
  static const char kSymbols[] = "<>=!+-*/%^&|~,";
  i += 8;
  if (i + 1 < n && ((s[i] == '(' && s[i + 1] == ')') || (s[i] == '[' && s[i + 1] == ']'))) {
    return i + 2;
  }
  if (i < n && s[i] == ' ') {  // operator new, delete, conversion operators
    while (i < n && s[i] != '\0' && s[i] != '(') ++i;
    return i;
  }
  while (i < n && s[i] != '\0' && strchr(kSymbols, s[i]) != nullptr) ++i;
  return i;
}

std::string Trimmed(const char* s, size_t begin, size_t end) {
  while (begin < end && s[begin] == ' ') ++begin;
  while (end > begin && s[end - 1] == ' ') --end;
  return std::string(s + begin, end - begin);
}

bool IsTypeOperator(const char* s, size_t i) {
  return WordBefore(s, i, "decltype") || WordBefore(s, i, "noexcept") ||
         WordBefore(s, i, "__typeof__") || WordBefore(s, i, "typeof") || WordBefore(s, i, "sizeof");
}

// ---- Trace state -----------------------------------------------------------------

std::mutex g_trace_mutex;
int g_trace_counter = 0;                // guarded by g_trace_mutex
char g_trace_buffer[kTraceBufferSize];  // guarded by g_trace_mutex

}  // namespace

u_string FilePathIn(const u_string& dir) {
  u_string path;
  path.assign_format(kFileNameFormat, dir.c_str());
  return path;
}

std::string ReduceFunctionName(const char* s, size_t n) {
  if (s == nullptr) return std::string();
  size_t depth = 0;        // template argument nesting
  size_t name_start = 0;   // just after the last blank outside template arguments
  size_t i = 0;
  while (i < n && s[i] != '\0') {
    const char c = s[i];
    if (c == 'o' && WordAt(s, n, i, "operator")) {
      i = SkipOperatorName(s, n, i);
      if (depth == 0 && i < n && s[i] == '(') return Trimmed(s, name_start, i);
      continue;
    }
    if (c == '(') {
      const bool is_parameter_list = depth == 0 && i > 0 && (IsIdentChar(s[i - 1]) || s[i - 1] == '>') &&
                                     !IsTypeOperator(s, i);
      if (is_parameter_list) {
        std::string name = Trimmed(s, name_start, i);
        return name.empty() ? Trimmed(s, 0, i) : name;
      }
      i = SkipGroup(s, n, i);  // "(anonymous namespace)", decltype(...), a pointer declarator
      continue;
    }
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == ' ' && depth == 0) name_start = i + 1;
    ++i;
  }
  return Trimmed(s, 0, i);
}

std::string ReduceFunctionName(const char* signature) {
  return signature ? ReduceFunctionName(signature, strlen(signature)) : std::string();
}

int Init(const u_string& file_path, bool console, size_t max_file_size, size_t max_files) {
  try {
    auto file = std::make_shared<RollingFileSink>(file_path.str(), max_file_size, max_files);
    const bool open = file->IsOpen();
    std::vector<spdlog::sink_ptr> sinks{file};
    if (console) {
      auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      out->set_formatter(std::make_unique<RecordFormatter>());
      sinks.push_back(out);
    }
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::off);
    // Our sinks do not throw; anything else that might is swallowed here
    // rather than printed to the console on every record.
    logger->set_error_handler([](const std::string&) { g_dropped.fetch_add(1); });
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    g_logger = std::move(logger);
    return open ? RESULT_OK : RESULT_FILE_OPEN_ERROR;
  } catch (...) {
    return RESULT_FILE_OPEN_ERROR;
  }
}

void Write(Severity severity, const char* function, int line, const std::string& message) noexcept {
  try {
    const std::shared_ptr<spdlog::logger> logger = CurrentLogger();
    if (!logger) return;
    const std::string name = ReduceFunctionName(function);
    u_string text(message);
    text.to_utf8();
    logger->log(spdlog::source_loc{"", line, name.c_str()}, ToLevel(severity),
                spdlog::string_view_t(text.str().data(), text.str().size()));
  } catch (...) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

unsigned long long DroppedRecords() { return g_dropped.load(std::memory_order_relaxed); }

}  // namespace log
}  // namespace VORN

// ---- Debug trace -------------------------------------------------------------------

void trace_printf(const char* fmt, ...) {
  using namespace VORN::log;
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  if (g_debug.trace == 0) return;

  va_list args;
  va_start(args, fmt);
  const int n = fmt ? vsnprintf(g_trace_buffer, kTraceMaxText + 1, fmt, args) : -1;
  va_end(args);
  size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), kTraceMaxText);
  while (len > 0 && std::isspace(static_cast<unsigned char>(g_trace_buffer[len - 1]))) --len;

  if (++g_trace_counter > kTraceCounterMax) g_trace_counter = 0;

  VORN::u_string text(g_trace_buffer, len);
  text.to_utf8();
  printf("[%03d]: %s", g_trace_counter, text.c_str());
  fflush(stdout);
}
