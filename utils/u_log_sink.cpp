// The log's rolling file: the spdlog sink that writes the records of
// u_log.cpp to "vorn-wd.log" and its rolled copies. Kept apart from the
// logger so that the file's failure handling (a link or FIFO at the path, a
// vanished directory, a full disk, dropped records and their report) reads in
// one place. See u_log_sink.h.
#include "utils/u_log_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace VORN {
namespace log {
namespace internal {
namespace {

constexpr const char* kDroppedFunction = "VORN::log::Write";
constexpr const char* kDroppedFormat =
    "Log: %llu records dropped (the log file could not be written)";
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0775;
// A full disk costs a rolled file only while the log's own files (the current
// one and the rolled ones) take at least 1/kOwnShareDivisor of their file
// system: then the disk is full of the log itself. Below that someone else
// filled it, and the room a deleted file frees would only go to them.
constexpr uint64_t kOwnShareDivisor = 4;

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
// counted (CountDropped), and the next record that gets through is preceded by
// a report of how many were lost. The file is re-opened (and its directory
// re-created) when it was deleted or moved away. The sink locks by itself
// rather than through spdlog's sink mutex, so that no lock is held while the
// path (which others may replace) is opened: open first, then lock and swap.
class RollingFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  RollingFileSink(std::string path, size_t max_size, size_t max_files,
                  std::unique_ptr<spdlog::formatter> layout)
      : spdlog::sinks::base_sink<spdlog::details::null_mutex>(std::move(layout)),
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
    CountDropped();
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
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  // The file is open and still the one at path_ (lstat: a link put in its
  // place is not the file); size_ is its current size (someone may have
  // truncated it).
  bool Ready(Lock& lock) {
    struct stat st = {};
    if (fd_ >= 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      size_ = static_cast<std::uint64_t>(st.st_size);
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
    const std::uint64_t before = size_;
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
  // A disk full of our own older files costs the oldest rolled file and one
  // more try, so the newest records keep coming (see DropOldestRolled).
  bool Append(Lock& lock, const char* data, size_t n) {
    if (size_ > 0 && size_ + n > max_size_ && !Roll(lock)) return false;
    const int err = WriteWhole(data, n);
    if (err == 0) return true;
    if (!OutOfSpace(err) || !DropOldestRolled()) return false;
    return WriteWhole(data, n) == 0;
  }

  // Removes the highest-numbered rolled file there is, never the newest
  // (vorn-wd.1.log), and only while the log's files hold their share of the
  // file system (kOwnShareDivisor); false when none is removed.
  bool DropOldestRolled() {
    if (!HoldsOwnShare()) return false;
    for (size_t i = max_files_ - 1; i >= 2; --i) {
      if (::unlink(RotatedName(path_, i).c_str()) == 0) return true;
    }
    return false;
  }

  bool HoldsOwnShare() const {
    struct statvfs fs = {};
    if (::fstatvfs(fd_, &fs) != 0 || fs.f_blocks == 0) return false;
    const uint64_t size = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    return OwnBytes() * kOwnShareDivisor >= size;
  }

  // The room the log's regular files take (allocated blocks, not lengths).
  uint64_t OwnBytes() const {
    uint64_t total = 0;
    for (size_t i = 0; i < max_files_; ++i) {
      struct stat st = {};
      if (::lstat(RotatedName(path_, i).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        total += static_cast<uint64_t>(st.st_blocks) * 512;
      }
    }
    return total;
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
  int fd_ = -1;  // guarded by lock_, as is everything below
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t size_ = 0;  // 64 bits: a 32-bit size_t would wrap past 4 GiB
  unsigned long long unreported_ = 0;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> MakeRollingFileSink(const std::string& path, size_t max_size,
                                                         size_t max_files,
                                                         std::unique_ptr<spdlog::formatter> layout,
                                                         bool* open) {
  auto sink = std::make_shared<RollingFileSink>(path, max_size, max_files, std::move(layout));
  *open = sink->IsOpen();
  return sink;
}

}  // namespace internal
}  // namespace log
}  // namespace VORN
