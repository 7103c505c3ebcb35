// The console companion: debug-only and unconditional output on standard
// output, the operator's input line and the command-line switch test. Each
// output call formats into its own buffer and writes with one flushed call,
// so lines of different threads do not interleave inside a call.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/sSystem.h"

namespace VORN {
namespace {

constexpr size_t kPrintBufferSize = 256;
constexpr size_t kWriteBufferSize = 32768;
constexpr size_t kReadLineMax = 511;
constexpr const char* kLongPrintEnd = "\r\n";

// Formats into a buffer of `first_size` bytes, or into an exact-size buffer
// when the text is longer. False on a formatting error.
bool FormatText(size_t first_size, const char* format, va_list ap, std::string* text) {
  if (!format) return false;
  va_list again;
  va_copy(again, ap);
  std::string buffer(first_size, '\0');
  int n = std::vsnprintf(&buffer[0], first_size, format, ap);
  if (n >= 0 && static_cast<size_t>(n) >= first_size) {
    buffer.assign(static_cast<size_t>(n) + 1, '\0');
    n = std::vsnprintf(&buffer[0], buffer.size(), format, again);
  }
  va_end(again);
  if (n < 0) return false;
  buffer.resize(static_cast<size_t>(n));
  *text = std::move(buffer);
  return true;
}

std::string AsUtf8(const std::string& bytes) {
  u_string text(bytes.data(), bytes.size());
  if (!text.is_utf8()) text.to_utf8();
  return text.str();
}

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool IsLineNoise(char c) { return c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

int sConsole::Print(const char* format, ...) {
  if (!sSystem::Debug()) return 0;
  std::string text;
  va_list ap;
  va_start(ap, format);
  bool ok = FormatText(kPrintBufferSize, format, ap, &text);
  va_end(ap);
  if (!ok) return 0;
  int length = static_cast<int>(text.size());
  if (text.size() < kPrintBufferSize) {
    WriteOut(text);
  } else {
    WriteOut(AsUtf8(text) + kLongPrintEnd);
  }
  return length;
}

void sConsole::Write(const char* format, ...) {
  std::string text;
  va_list ap;
  va_start(ap, format);
  bool ok = FormatText(kWriteBufferSize, format, ap, &text);
  va_end(ap);
  if (ok) WriteOut(AsUtf8(text));
}

u_string sConsole::ReadLine() {
  char line[kReadLineMax + 1];
  if (!std::fgets(line, sizeof line, stdin)) return u_string();
  size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] != '\n') {
    // An over-long line: its rest must not come back as the next answer.
    int c;
    do {
      c = std::fgetc(stdin);
    } while (c != EOF && c != '\n');
  }
  std::string kept;
  for (size_t i = 0; i < n; ++i) {
    if (!IsLineNoise(line[i])) kept += line[i];
  }
  return u_string(kept);
}

int sConsole::HasArg(const char* text) {
  if (!text) return 0;
  for (const u_string& arg : sSystem::Arguments()) {
    if (arg == text) return 1;
  }
  return 0;
}

}  // namespace VORN
