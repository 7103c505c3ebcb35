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

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/u_debug.h"
#include "utils/u_string.h"

namespace VORN {
namespace log {

enum class Severity {
  none = 0,
  fatal = 1,
  error = 2,
  warning = 3,
  info = 4,
  debug = 5,
  verbose = 6
};

// Rolling limits of the log file: the current file is rolled once a record
// would take it past kMaxFileSize bytes; kMaxFiles files exist at most, the
// current one included ("vorn-wd.log", "vorn-wd.1.log" ... "vorn-wd.4.log").
constexpr size_t kMaxFileSize = 10485760;
constexpr size_t kMaxFiles = 5;

// The log file's name in directory dir: "%s/vorn-wd.log" (dir already ends in
// "/", so the name holds a doubled separator, which the file system ignores).
u_string FilePathIn(const u_string& dir);

// Sets the log up: a rolling file at file_path (opened close-on-exec, mode
// 0644, appended to; never through a symbolic link and only when it is a
// regular file, so a link or FIFO planted at the path is left alone and the
// records are dropped and counted) and, when console is set, standard output
// in the same record layout. Every severity is written. A second call replaces the first
// set-up. The limits are parameters so that rolling can be exercised small.
// Returns: RESULT_OK when the file is open; RESULT_FILE_OPEN_ERROR when it
// cannot be opened now; the log is set up either way, records are dropped
// and counted until the file can be opened (tried again on every record).
// Thread: the main thread during start-up (records of other threads written
// while it runs go to the old set-up or are dropped).
[[nodiscard]] int Init(const u_string& file_path, bool console, size_t max_file_size = kMaxFileSize,
                       size_t max_files = kMaxFiles);

// Writes one record. `function` is the compiler's full signature
// (__PRETTY_FUNCTION__); it is reduced to the qualified name in the record.
// The message is converted from Latin-1 to UTF-8 unless it already is UTF-8.
// Before Init the record is dropped silently. When the file cannot be written
// (full disk, directory gone and not re-creatable) the record is dropped and
// counted; the first record written afterwards is preceded by one record
// telling how many were dropped. A write that fails for lack of space removes
// the oldest rolled file and is tried once more, but only while the log's own
// files take at least a quarter of their file system (else someone else
// filled it), and never the newest rolled file. A deleted or moved log file
// is re-created (with its directory) on the next record. Never throws.
// Thread: any; records never interleave. Blocks: only for the write itself
// (the file is opened without blocking and with no lock held).
void Write(Severity severity, const char* function, int line, const std::string& message) noexcept;

// The number of records the file could not take since the process started.
// Thread: any.
unsigned long long DroppedRecords();

// The qualified function name in a compiler signature: the text between the
// last blank before the parameter list and the parameter list
// ("int VORN::sSystem::CheckExecute(const char*, int)" ->
// "VORN::sSystem::CheckExecute"). Templates, operators, lambdas and anonymous
// namespaces give the enclosing name; a text without a parameter list is
// returned as it stands (at most n bytes are read; null gives "").
std::string ReduceFunctionName(const char* signature, size_t n);
std::string ReduceFunctionName(const char* signature);

// One record under construction; written by its destructor. Values are
// written as a std::ostream writes them, without building one: a stream
// costs more than the rest of the record after a pause, with cold caches,
// and leaving streams out keeps their locale machinery out of the daemon.
class Record {
 public:
  Record(Severity severity, const char* function, int line)
      : severity_(severity), function_(function), line_(line) {}
  ~Record() { Write(severity_, function_, line_, text_); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  template <typename T>
  Record& operator<<(const T& value) {
    Append(value);
    return *this;
  }
  Record& operator<<(const char* text) {
    if (text) text_ += text;
    return *this;
  }

 private:
  template <typename T>
  static constexpr bool kIsCharacter =
      std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;
  // The integers std::to_chars writes as a stream would (not bool, nor the
  // wide character types).
  template <typename T>
  static constexpr bool kIsNumber =
      std::is_integral_v<T> && !std::is_same_v<T, bool> && !kIsCharacter<T> &&
      !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;
  // A stream writes a pointer to any of the char types as the text it
  // points to.
  template <typename T>
  static constexpr bool kIsText =
      std::is_pointer_v<T>&& kIsCharacter<std::remove_cv_t<std::remove_pointer_t<T>>>;
  template <typename T>
  static constexpr bool kIsAddress =
      std::is_pointer_v<T> && !kIsText<T> && !std::is_function_v<std::remove_pointer_t<T>>;
  template <typename T>
  static constexpr bool kUnsupported = !sizeof(T*);

  template <typename T>
  void Append(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      text_ += value ? '1' : '0';
    } else if constexpr (kIsCharacter<T>) {
      text_ += static_cast<char>(value);
    } else if constexpr (kIsNumber<T>) {
      char digits[24];
      text_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    } else if constexpr (std::is_enum_v<T>) {
      static_assert(std::is_convertible_v<T, std::underlying_type_t<T>>,
                    "a scoped enumeration has no text of its own");
      // As a stream does: the underlying type's text (a character for a char).
      Append(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      // A stream's default: six significant digits, as %g (C locale).
      char digits[48];
      const int n =
          std::is_same_v<T, long double>
              ? std::snprintf(digits, sizeof digits, "%Lg", static_cast<long double>(value))
              : std::snprintf(digits, sizeof digits, "%g", static_cast<double>(value));
      if (n > 0) text_.append(digits, std::min<size_t>(static_cast<size_t>(n), sizeof digits - 1));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      text_ += value;
    } else if constexpr (std::is_same_v<T, u_string>) {
      text_ += value.str();
    } else if constexpr (kIsText<T> || (std::is_array_v<T> &&
                                        kIsCharacter<std::remove_cv_t<std::remove_extent_t<T>>>)) {
      const char* text = reinterpret_cast<const char*>(static_cast<const void*>(value));
      if (text) text_ += text;
    } else if constexpr (kIsAddress<T>) {
      // As a stream writes an address: hexadecimal after 0x, null as 0.
      const auto address = reinterpret_cast<std::uintptr_t>(value);
      if (address != 0) text_ += "0x";
      char digits[24];
      text_.append(digits, std::to_chars(digits, digits + sizeof digits, address, 16).ptr);
    } else {
      static_assert(kUnsupported<T>,
                    "a record takes texts, characters, numbers, enumerations and addresses");
    }
  }

  Severity severity_;
  const char* function_;
  int line_;
  std::string text_;
};

}  // namespace log
}  // namespace VORN

#define VORN_LOG(sev) ::VORN::log::Record(sev, __PRETTY_FUNCTION__, __LINE__)
// A record that a shared helper writes for the function it works for (a
// service's loop, the launcher that checks a program): `origin` is that
// function's signature (__PRETTY_FUNCTION__ passed down) or qualified name.
#define VORN_LOG_AS(sev, origin) ::VORN::log::Record(sev, origin, __LINE__)
#define LOGE_AS(origin) VORN_LOG_AS(::VORN::log::Severity::error, origin)
#define LOGW_AS(origin) VORN_LOG_AS(::VORN::log::Severity::warning, origin)
#define LOGI_AS(origin) VORN_LOG_AS(::VORN::log::Severity::info, origin)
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
