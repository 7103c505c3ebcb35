// The file operations of sPath: exists, size, delete, read all, atomic write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "utils/sPath.h"
#include "utils/u_result.h"

namespace {

const char kTempSuffix[] = ".tmp.writing";
constexpr size_t kReadChunk = 8192;
constexpr size_t kReadBuffer = 8292;  // the chunk plus room for its terminator
constexpr mode_t kPlainMode = 0666;   // as fopen creates files; the umask applies

// A descriptor closed on every path out of the scope that owns it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (some file systems
  // report a failed write only here).
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;  // no retry on EINTR: the descriptor is gone either way
  }

 private:
  int fd_;
};

// Opens for reading without blocking: a FIFO or a device planted at a path
// the daemon reads must never stall the calling thread in open().
int OpenRead(const char* path) {
  if (!path) return -1;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// OpenRead, kept only when path is a regular file (then in blocking mode
// again); *st holds its status. -1 otherwise.
int OpenRegular(const char* path, struct stat* st) {
  int fd = OpenRead(path);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// read() that retries on EINTR; <0 on error, 0 at the end.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Writes all n bytes; false on the first error (ENOSPC, EIO ...).
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Creates the temporary file afresh: a leftover from an interrupted write is
// removed, then the name is created exclusively, so a link planted under it
// is never followed. A second round covers a writer racing on the name.
int CreateTemp(const char* temp, mode_t mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::unlink(temp) != 0 && errno != ENOENT) return -1;
    int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST && errno != EINTR) return -1;
  }
  return -1;
}

int WriteAtomic(const char* path, const VORN::u_string& text, mode_t mode, bool exact_mode) {
  if (!path || !*path) return RESULT_EOF;
  VORN::u_string temp(path);
  temp.append(kTempSuffix);
  Fd fd(CreateTemp(temp.c_str(), mode));
  if (fd.get() < 0) return RESULT_EOF;
  bool written = (!exact_mode || ::fchmod(fd.get(), mode) == 0) &&
                 WriteAll(fd.get(), text.str().data(), text.length());
  if (!fd.Close() || !written) {
    ::unlink(temp.c_str());
    return RESULT_FILE_WRITE_ERROR;
  }
  if (::rename(temp.c_str(), path) != 0) {
    ::unlink(temp.c_str());
    return RESULT_FILE_ERROR;
  }
  return RESULT_OK;
}

}  // namespace

int u_FileExists(const char* path) {
  int fd = OpenRead(path);
  if (fd < 0) return 0;
  ::close(fd);
  return 1;
}

std::int64_t u_FileSize(const char* path) {
  int fd = OpenRead(path);
  if (fd < 0) return -1;
  off_t end = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

namespace VORN {

bool sPath::FileExists(const u_string& path) { return u_FileExists(path.c_str()) == 1; }

std::int64_t sPath::FileSize(const u_string& path) { return u_FileSize(path.c_str()); }

void sPath::FileDelete(const u_string& path) { (void)std::remove(path.c_str()); }

u_string sPath::ReadAllText(const char* path) {
  u_string text;
  struct stat st;
  Fd fd(OpenRegular(path, &st));
  if (fd.get() < 0) return text;
  // On the heap: on the stack the zeroed buffer would keep three more pages
  // of every reading thread's stack resident for good.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kReadBuffer]);
  if (!buf) return text;
  for (;;) {
    std::memset(buf.get(), 0, kReadBuffer);
    ssize_t n = ReadSome(fd.get(), buf.get(), kReadChunk);
    if (n <= 0) break;  // the end, or an error: keep what was read
    buf[n] = 0;
    text.append(buf.get());  // a zero byte ends this chunk's contribution
  }
  return text;
}

int sPath::ReadRegularFile(const char* path, size_t max_bytes, u_string& text) {
  text = u_string();
  struct stat st;
  Fd fd(OpenRegular(path, &st));
  if (fd.get() < 0) return RESULT_FILE_OPEN_ERROR;
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return RESULT_LENGHT_ERROR;
  std::string bytes;
  bytes.resize(max_bytes + 1);  // one more, to notice a file that grew meanwhile
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ReadSome(fd.get(), &bytes[got], bytes.size() - got);
    if (n < 0) return RESULT_FILE_READ_ERROR;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) return RESULT_LENGHT_ERROR;
  text = u_string(bytes.data(), got);
  return RESULT_OK;
}

int sPath::WriteAllTextAtomic(const char* path, const u_string& text) {
  return WriteAtomic(path, text, kPlainMode, false);
}

int sPath::WriteAllTextAtomic(const char* path, const u_string& text, mode_t mode) {
  return WriteAtomic(path, text, mode, true);
}

int sPath::CreateFreshFile(const char* path, mode_t mode) {
  return path != nullptr ? CreateTemp(path, mode) : -1;
}

}  // namespace VORN
