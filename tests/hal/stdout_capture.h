// Test helper of the platform tests: captures what is written on standard
// output (the trace and "-help" print there).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

// Everything written on standard output between construction and Text().
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    file_ = tmpfile();
    saved_ = dup(1);
    dup2(fileno(file_), 1);
  }
  ~StdoutCapture() {
    if (saved_ >= 0) Restore();
    fclose(file_);
  }
  std::string Text() {
    Restore();
    std::string text;
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  void Restore() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};
