// Standard output captured by a test, written once for every test folder:
// what the trace, the console and the programs the code starts print there.
// Header-only. One capture at a time per process (standard output is one).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/files.h"

namespace vorn_test {

// Everything written on descriptor 1 from construction to Text() (or to the
// destruction) goes to a file: a temporary one of its own, or the file at
// path (created or emptied). Programs started meanwhile write there too.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::FILE* tmp = std::tmpfile();
    file_ = tmp != nullptr ? fcntl(fileno(tmp), F_DUPFD_CLOEXEC, 0) : -1;
    if (tmp != nullptr) std::fclose(tmp);
    Redirect();
  }
  explicit StdoutCapture(const std::string& path) : path_(path) {
    file_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Redirect();
  }
  ~StdoutCapture() {
    Restore();
    if (file_ >= 0) close(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Gives standard output back and returns what was written on it.
  std::string Text() {
    Restore();
    if (!path_.empty()) return ReadFile(path_);
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  void Redirect() {
    std::fflush(stdout);
    if (file_ < 0) return;
    saved_ = dup(STDOUT_FILENO);
    dup2(file_, STDOUT_FILENO);
  }
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::string path_;  // empty: a temporary file
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace vorn_test
