// The log (spdlog logger with a rolling file sink of our own, u_log_sink.cpp,
// and an optional console sink, both in one record layout) and the debug
// trace printer.
#include "utils/u_log.h"

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <time.h>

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

#include "utils/u_log_sink.h"
#include "utils/u_result.h"

// trace_printf reads its trace member, under g_trace_mutex, to decide whether to print anything.
tpDEBUG_SWITCHES g_debug;

namespace VORN {
namespace log {
namespace {

// ---- Fixed texts and limits --------------------------------------------------
constexpr const char* kFileNameFormat = "%s/vorn-wd.log";

constexpr size_t kTraceBufferSize = 32768;
// vsnprintf is given kTraceMaxText + 1 bytes, so the text and its terminator fit well inside
// kTraceBufferSize.
constexpr size_t kTraceMaxText = 32512;  // the formatter's limit; longer messages are cut
// The trace counter runs 1..1000 and then restarts at 0.
constexpr int kTraceCounterMax = 1000;

// Counts lost records from three places: Write's catch, the logger's error handler and
// internal::CountDropped, which the file sink calls. DroppedRecords reads it.
std::atomic<unsigned long long> g_dropped{0};

// ---- Severity names ----------------------------------------------------------

spdlog::level::level_enum ToLevel(Severity severity) {
  switch (severity) {
    case Severity::fatal:
      return spdlog::level::critical;
    case Severity::error:
      return spdlog::level::err;
    case Severity::warning:
      return spdlog::level::warn;
    case Severity::info:
      return spdlog::level::info;
    case Severity::debug:
      return spdlog::level::debug;
    case Severity::verbose:
      return spdlog::level::trace;
    default:
      // Severity::none and any value outside the enumeration become off, which LevelName prints as
      // "NONE".
      return spdlog::level::off;  // shown as "NONE"
  }
}

// The names are at most five characters, which the "%-5s" in the record head pads to a fixed
// width.
const char* LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
      return "FATAL";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::trace:
      return "VERB";
    default:
      return "NONE";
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
    // Milliseconds within the second, e.g. 1234567 ms since the epoch gives 567. A time before the
    // epoch gives a negative remainder, which is printed as 0.
    const long millis = static_cast<long>(duration_cast<milliseconds>(since_epoch).count() % 1000);
    struct tm local = {};
    // localtime_r fills a caller-owned struct, so sinks on several threads do not share one
    // result.
    localtime_r(&seconds, &local);
    const char* function = msg.source.funcname ? msg.source.funcname : "";
    char head[96];
    int n =
        snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d.%03ld %-5s [%zu] [",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec, millis < 0 ? 0 : millis, LevelName(msg.level), msg.thread_id);
    // snprintf returns the length it wanted to write. A negative result appends nothing, and one
    // of 96 or more is cut to the 95 bytes actually in head.
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= sizeof(head)) n = sizeof(head) - 1;
    dest.append(head, head + n);
    // The function name goes in separately, so a long name is never cut by the size of head.
    dest.append(function, function + strlen(function));
    n = snprintf(head, sizeof(head), "@%d] ", msg.source.line);
    if (n > 0) dest.append(head, head + std::min<size_t>(n, sizeof(head) - 1));
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }

  // The formatter keeps no state, so a fresh instance is a full copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<RecordFormatter>();
  }
};

// ---- The process-wide logger ---------------------------------------------------

std::mutex g_logger_mutex;
std::shared_ptr<spdlog::logger> g_logger;  // guarded by g_logger_mutex

// Copying the pointer under the mutex keeps the logger alive for the caller even if Init replaces
// it meanwhile.
std::shared_ptr<spdlog::logger> CurrentLogger() {
  std::lock_guard<std::mutex> lock(g_logger_mutex);
  return g_logger;
}

// ---- Function-name reduction -----------------------------------------------------

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Matches word at i only as a whole identifier. For example, "my_operator" at i = 3 fails because
// s[2] is '_'.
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
  // Expects s[i] to be '('. Nested parentheses raise depth, so "(a(b))" returns the index past the
  // last ')'. Running out of text returns n.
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
  // Skips the eight letters of "operator".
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

// A '(' after these keywords opens an operand, not a parameter list.
bool IsTypeOperator(const char* s, size_t i) {
  return WordBefore(s, i, "decltype") || WordBefore(s, i, "noexcept") ||
         WordBefore(s, i, "__typeof__") || WordBefore(s, i, "typeof") || WordBefore(s, i, "sizeof");
}

// ---- Trace state -----------------------------------------------------------------

std::mutex g_trace_mutex;
int g_trace_counter = 0;                // guarded by g_trace_mutex
char g_trace_buffer[kTraceBufferSize];  // guarded by g_trace_mutex

}  // namespace

// The name is built from kFileNameFormat with dir inserted as it stands.
u_string FilePathIn(const u_string& dir) {
  u_string path;
  path.assign_format(kFileNameFormat, dir.c_str());
  return path;
}

// Trace of "int VORN::sSystem::CheckExecute(const char*, int)": the blank at index 3 sets
// name_start to 4. The '(' follows an identifier character at depth 0, so the text from 4 up to it
// is returned.
std::string ReduceFunctionName(const char* s, size_t n) {
  if (s == nullptr) return std::string();
  size_t depth = 0;       // template argument nesting
  size_t name_start = 0;  // just after the last blank outside template arguments
  size_t i = 0;
  while (i < n && s[i] != '\0') {
    const char c = s[i];
    if (c == 'o' && WordAt(s, n, i, "operator")) {
      i = SkipOperatorName(s, n, i);
      // The name keeps the operator, e.g. "A::operator==". A '(' inside template arguments does
      // not end the name.
      if (depth == 0 && i < n && s[i] == '(') return Trimmed(s, name_start, i);
      continue;
    }
    if (c == '(') {
      // A preceding '>' accepts "f<int>(". "(anonymous namespace)" follows a blank or "::", so it
      // is skipped instead.
      const bool is_parameter_list = depth == 0 && i > 0 &&
                                     (IsIdentChar(s[i - 1]) || s[i - 1] == '>') &&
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
    // A blank outside template arguments drops what comes before it: the return type, "static" and
    // the like.
    if (c == ' ' && depth == 0) name_start = i + 1;
    ++i;
  }
  // There was no parameter list: the text scanned, up to n or a zero byte, trimmed of blanks.
  return Trimmed(s, 0, i);
}

std::string ReduceFunctionName(const char* signature) {
  return signature ? ReduceFunctionName(signature, strlen(signature)) : std::string();
}

int Init(const u_string& file_path, bool console, size_t max_file_size, size_t max_files) {
  try {
    bool open = false;
    std::vector<spdlog::sink_ptr> sinks{internal::MakeRollingFileSink(
        file_path.str(), max_file_size, max_files, std::make_unique<RecordFormatter>(), &open)};
    if (console) {
      auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      out->set_formatter(std::make_unique<RecordFormatter>());
      sinks.push_back(out);
    }
    auto logger =
        std::make_shared<spdlog::logger>(internal::kLoggerName, sinks.begin(), sinks.end());
    // trace is the lowest level, so no severity is filtered out.
    logger->set_level(spdlog::level::trace);
    // No record triggers a flush; the file sink's flush does nothing, since each record is written
    // directly.
    logger->flush_on(spdlog::level::off);
    // Our sinks do not throw; anything else that might is swallowed here
    // rather than printed to the console on every record.
    logger->set_error_handler([](const std::string&) { g_dropped.fetch_add(1); });
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    // The old logger lives on until every Write that copied it has finished.
    g_logger = std::move(logger);
    // The logger is installed even when the file is not open; the sink tries to open it again on
    // each record.
    return open ? RESULT_OK : RESULT_FILE_OPEN_ERROR;
  } catch (...) {
    // An exception leaves the previous set-up in place.
    return RESULT_FILE_OPEN_ERROR;
  }
}

void Write(Severity severity, const char* function, int line, const std::string& message) noexcept {
  try {
    const std::shared_ptr<spdlog::logger> logger = CurrentLogger();
    if (!logger) return;
    // Kept in a local because source_loc holds only the pointer, which must outlive the log call.
    const std::string name = ReduceFunctionName(function);
    u_string text(message);
    text.to_utf8();
    logger->log(spdlog::source_loc{"", line, name.c_str()}, ToLevel(severity),
                spdlog::string_view_t(text.str().data(), text.str().size()));
  } catch (...) {
    // Allocation or conversion failures land here, so Write never throws.
    g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

unsigned long long DroppedRecords() { return g_dropped.load(std::memory_order_relaxed); }

void internal::CountDropped() noexcept { g_dropped.fetch_add(1, std::memory_order_relaxed); }

}  // namespace log
}  // namespace VORN

// ---- Debug trace -------------------------------------------------------------------

void trace_printf(const char* fmt, ...) {
  using namespace VORN::log;
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  // The switch is tested under the lock, so the counter and buffer are touched only while printing
  // is on.
  if (g_debug.trace == 0) return;

  va_list args;
  va_start(args, fmt);
  // A null fmt gives n = -1, which prints an empty message.
  const int n = fmt ? vsnprintf(g_trace_buffer, kTraceMaxText + 1, fmt, args) : -1;
  va_end(args);
  // n is the full length the message wanted. For example, 40000 becomes 32512, the part vsnprintf
  // actually stored.
  size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), kTraceMaxText);
  while (len > 0 && std::isspace(static_cast<unsigned char>(g_trace_buffer[len - 1]))) --len;

  // Pre-increment: the first line prints 1, and after 1000 the next line prints 0.
  if (++g_trace_counter > kTraceCounterMax) g_trace_counter = 0;

  VORN::u_string text(g_trace_buffer, len);
  text.to_utf8();
  // No line end is added; TRACE_HEADER begins with "\n" instead.
  printf("[%03d]: %s", g_trace_counter, text.c_str());
  fflush(stdout);
}
