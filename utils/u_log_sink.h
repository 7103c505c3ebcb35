// The log's rolling file, as the logger in u_log.cpp builds it: an spdlog sink
// that writes whole records to one path, rolls it by size and never throws.
// Internal to the log; callers use u_log.h. The sink may be called from any
// thread (it locks by itself).
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>
#include <string>

namespace VORN {
namespace log {
namespace internal {

// The logger's name, also given to the sink's own report of dropped records.
constexpr const char* kLoggerName = "vorn-wd";

// A rolling file at path with the limits of log::Init (max_files below 1
// counts as 1), its records laid out by layout. The file is opened
// close-on-exec, mode 0644, appended to, never through a symbolic link and
// only when it is a regular file; it is re-opened (with its directory
// re-created) when deleted or moved, and rolled before a record would take a
// non-empty file past max_size. A record that cannot be written is dropped
// and counted (CountDropped); the next one written is preceded by a warning
// record "Log: %llu records dropped (the log file could not be written)".
// *open: whether the file could be opened now. Throws only when memory runs out.
std::shared_ptr<spdlog::sinks::sink> MakeRollingFileSink(const std::string& path, size_t max_size,
                                                         size_t max_files,
                                                         std::unique_ptr<spdlog::formatter> layout,
                                                         bool* open);

// Adds one record to log::DroppedRecords. Thread: any.
void CountDropped() noexcept;

}  // namespace internal
}  // namespace log
}  // namespace VORN
