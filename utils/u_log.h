// The log and the debug trace. The log: timestamped records with a severity,
// function and line, written to the rolling file "vorn-wd.log" in the log
// directory and, in the foreground modes, to standard output. The trace:
// numbered free-text lines on standard output, only when the trace switch
// (u_debug.h) is on. Any thread may log or trace; records never interleave.
// Logging never blocks supervision: a record that cannot be written is dropped
// and counted.
//
//   LOGI << "Start: " << path;        // one record, emitted at the end of the statement
#pragma once

#include <sstream>
#include <string>

#include "utils/u_debug.h"
#include "utils/u_string.h"

namespace VORN {
namespace log {

enum class Severity { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

// Writes one record. `function` is the compiler's full signature
// (__PRETTY_FUNCTION__); it is reduced to the qualified name in the record.
// Before Init, and when the file cannot be written, the record is dropped.
// Thread: any. Blocks: only for the write itself.
void Write(Severity severity, const char* function, int line, const std::string& message);

// One record under construction; written by its destructor.
class Record {
 public:
  Record(Severity severity, const char* function, int line)
      : severity_(severity), function_(function), line_(line) {}
  ~Record() { Write(severity_, function_, line_, stream_.str()); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  template <typename T>
  Record& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  Record& operator<<(const char* text) {
    stream_ << (text ? text : "");
    return *this;
  }

 private:
  Severity severity_;
  const char* function_;
  int line_;
  std::ostringstream stream_;
};

}  // namespace log
}  // namespace VORN

#define VORN_LOG(sev) ::VORN::log::Record(sev, __PRETTY_FUNCTION__, __LINE__)
#define LOGF VORN_LOG(::VORN::log::Severity::fatal)
#define LOGE VORN_LOG(::VORN::log::Severity::error)
#define LOGW VORN_LOG(::VORN::log::Severity::warning)
#define LOGI VORN_LOG(::VORN::log::Severity::info)
#define LOGD VORN_LOG(::VORN::log::Severity::debug)
#define LOGV VORN_LOG(::VORN::log::Severity::verbose)

// The debug trace printer, printf-style: when the trace switch is on, prints
// "[%03d]: %s" (line counter 1..1000, 0, 1, ...; message cut at 32512 bytes,
// trailing white space stripped, converted to UTF-8) with no line end, and
// flushes. Holds one process-wide mutex from the switch test to the flush.
void trace_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The header that precedes every trace message: program name, the calling
// function's plain name and the source line.
#define TRACE_HEADER() trace_printf("\n[%s] %s:%04d>\n\t", "vorn-wd", __func__, __LINE__)
