// The process table: finders over /proc/<pid>/cmdline and /proc/<pid>/comm,
// and the executable test. Every buffer is private to one call, so the
// finders run concurrently from any number of threads without locks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/sSystem.h"

namespace VORN {
namespace {

constexpr const char* kProcDir = "/proc";
constexpr const char* kProcOpenError = "can't open /proc";
constexpr const char* kCmdlineLeaf = "/cmdline";
constexpr const char* kCommLeaf = "/comm";
constexpr size_t kReadMax = 1024;        // bytes looked at per /proc file
constexpr size_t kNameMax = 511;         // longest searchable program name

// One /proc file's first bytes; n == 0 when nothing was read.
struct ProcBytes {
  char data[kReadMax + 1];
  size_t n = 0;
};

enum class ReadResult { kRead, kCannotOpen };

// Reads at most kReadMax bytes of /proc/<pid><leaf> relative to the open
// /proc directory. Thread-safe: everything is on the caller's stack.
ReadResult ReadProcFile(int proc_fd, const char* pid, const char* leaf, ProcBytes* out) {
  char path[64];
  size_t pid_len = std::strlen(pid);
  size_t leaf_len = std::strlen(leaf);
  out->n = 0;
  if (pid_len + leaf_len >= sizeof path) return ReadResult::kCannotOpen;
  std::memcpy(path, pid, pid_len);
  std::memcpy(path + pid_len, leaf, leaf_len + 1);
  int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadResult::kCannotOpen;
  ssize_t got;
  do {
    got = read(fd, out->data, kReadMax);
  } while (got < 0 && errno == EINTR);
  close(fd);
  out->n = got > 0 ? static_cast<size_t>(got) : 0;
  out->data[out->n] = '\0';
  return ReadResult::kRead;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether upper(text[0..n)) contains the upper-case needle.
bool ContainsUpper(const char* text, size_t n, const char* needle, size_t needle_len) {
  if (needle_len > n) return false;
  for (size_t i = 0; i + needle_len <= n; ++i) {
    size_t j = 0;
    while (j < needle_len && AsciiUpper(text[i + j]) == needle[j]) ++j;
    if (j == needle_len) return true;
  }
  return false;
}

// The name-only rule over one file's bytes: the first NUL-terminated piece
// must be at least as long as the name, and the base name of its first
// space-delimited word, upper-cased, must contain the upper-cased name.
bool NameMatches(const ProcBytes& file, const char* upper_name, size_t name_len) {
  size_t piece_len = strnlen(file.data, file.n);
  if (piece_len == 0 || piece_len < name_len) return false;
  const char* p = file.data;
  const char* end = p + piece_len;
  while (p < end && *p == ' ') ++p;
  if (p == end) return false;
  const char* word_end = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
  if (!word_end) word_end = end;
  const char* base = p;
  for (const char* q = p; q < word_end; ++q) {
    if (*q == '/') base = q + 1;
  }
  return ContainsUpper(base, static_cast<size_t>(word_end - base), upper_name, name_len);
}

// The NUL-separated pieces joined by single spaces, up to the first empty
// piece; at most kReadMax bytes, so it fits the caller's buffer.
size_t JoinPieces(const ProcBytes& file, char* joined) {
  size_t out = 0;
  size_t i = 0;
  while (i < file.n && file.data[i] != '\0') {
    size_t len = strnlen(file.data + i, file.n - i);
    if (out > 0) joined[out++] = ' ';
    std::memcpy(joined + out, file.data + i, len);
    out += len;
    i += len + 1;
  }
  return out;
}

bool ArgsMatch(const ProcBytes& file, const std::string& wanted) {
  if (file.n == 0) return false;
  char joined[kReadMax + 1];
  size_t n = JoinPieces(file, joined);
  return memmem(joined, n, wanted.data(), wanted.size()) != nullptr;
}

// The reduction FindProcessByCommand applies to both sides.
u_string Reduce(u_string text) {
  text.blank_invalid().trim().collapse_blanks().replace_all(" ", "").remove_accents().to_upper();
  return text;
}

bool CommandMatches(const ProcBytes& file, const u_string& wanted) {
  if (file.n == 0) return false;
  std::string bytes(file.data, file.n);
  for (char& c : bytes) {
    if (c == '\0') c = ' ';
  }
  return Reduce(u_string(bytes)).contains(wanted.c_str());
}

bool IsPidName(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// /proc, opened close-on-exec so that no program started meanwhile holds it.
// Null with errno set on failure.
DIR* OpenProcDir() {
  int fd = open(kProcDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return dir;
}

// Walks the process entries of /proc in directory order and returns the pid
// of the first whose cmdline or, failing that, comm satisfies match. comm is
// always read: kernel threads and workqueue workers show names longer than
// 15 bytes there. -1 when /proc cannot be opened; 0 when nothing matches.
template <typename Match>
int ScanProcesses(Match match) {
  DIR* dir = OpenProcDir();
  if (!dir) {
    perror(kProcOpenError);
    return -1;
  }
  int proc_fd = dirfd(dir);
  ProcBytes file;
  int found = 0;
  while (const dirent* entry = readdir(dir)) {
    if (!IsPidName(entry->d_name)) continue;
    if (ReadProcFile(proc_fd, entry->d_name, kCmdlineLeaf, &file) == ReadResult::kRead &&
        match(file)) {
      found = std::atoi(entry->d_name);
      break;
    }
    if (ReadProcFile(proc_fd, entry->d_name, kCommLeaf, &file) == ReadResult::kRead &&
        match(file)) {
      found = std::atoi(entry->d_name);
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

int sSystem::FindProcess(const char* name, const char* args) {
  if (!name) return 0;
  size_t name_len = std::strlen(name);
  if (name_len > kNameMax) return 0;
  if (args) {
    std::string wanted = std::string(name) + " " + args;
    return ScanProcesses([&](const ProcBytes& file) { return ArgsMatch(file, wanted); });
  }
  char upper_name[kNameMax + 1];
  for (size_t i = 0; i <= name_len; ++i) upper_name[i] = AsciiUpper(name[i]);
  return ScanProcesses([&](const ProcBytes& file) {
    return NameMatches(file, upper_name, name_len);
  });
}

int sSystem::FindProcessByCommand(const char* text) {
  u_string wanted = Reduce(u_string(text));
  if (wanted.empty()) {
    // Still reports an unreadable /proc as the other finder does.
    DIR* dir = OpenProcDir();
    if (!dir) {
      perror(kProcOpenError);
      return -1;
    }
    closedir(dir);
    return 0;
  }
  return ScanProcesses([&](const ProcBytes& file) { return CommandMatches(file, wanted); });
}

int sSystem::IsExecutable(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return (st.st_mode & S_IXUSR) ? 1 : 0;
}

}  // namespace VORN
