// Files as the tests read and write them, written once for every test folder:
// a whole-file read that gives "" for a file that is not there, and writes
// that never leave a descriptor to a program started meanwhile.
// Header-only; any thread may call these.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vorn_test {

// Every byte of path; "" when it cannot be read (missing, unreadable, a
// directory).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace files_detail {

// Close-on-exec: a shell that another thread starts meanwhile must not inherit
// the file open for writing (the file could then not be executed: "Text file
// busy").
inline bool Write(const std::string& path, const std::string& text, mode_t create_mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && done == text.size();
}

}  // namespace files_detail

// Replaces the content of path with text; a new file gets mode 0666 less the
// umask (as std::ofstream gives it), an existing one keeps its mode. False
// when the file could not be opened or wholly written.
inline bool WriteFile(const std::string& path, const std::string& text) {
  return files_detail::Write(path, text, 0666);
}

// The same, then the file's mode is mode (also when it existed before).
inline bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const bool written = files_detail::Write(path, text, mode);
  return chmod(path.c_str(), mode) == 0 && written;
}

// Replaces path through a new inode (text is written to path + ".new", which
// is then renamed over path), as a careful writer does: a reader that holds
// the old file keeps it whole. False when either step fails.
inline bool ReplaceFile(const std::string& path, const std::string& text) {
  const std::string fresh = path + ".new";
  return WriteFile(fresh, text) && rename(fresh.c_str(), path.c_str()) == 0;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace vorn_test
