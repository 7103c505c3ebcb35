// The process table: one reader of /proc/<pid>/cmdline, comm and status, and
// one set of matching rules that the finders, the listing, "-status" and the
// stop mode share. Every buffer is private to one call, so scans run
// concurrently from any number of threads; the only shared state is the
// walks' kept descriptors (KeptProcFiles), under one mutex.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "utils/sSystem.h"

namespace VORN {
namespace {

constexpr const char kProcDir[] = "/proc";
constexpr const char* kProcOpenError = "can't open /proc";
constexpr const char* kCmdlineLeaf = "cmdline";
constexpr const char* kCommLeaf = "comm";
constexpr const char* kStatusLeaf = "status";
constexpr const char* kStatPath = "/proc/%d/stat";
constexpr const char* kUptimePath = "/proc/uptime";
constexpr const char kUidLine[] = "\nUid:";  // the kernel escapes line ends in Name
constexpr int kStartTimeField = 22;          // of /proc/<pid>/stat, counted from 1
constexpr size_t kReadMax = 1024;            // bytes looked at per /proc file
constexpr size_t kNameMax = 511;             // longest searchable program name
constexpr size_t kDirBufferBytes = 4096;     // /proc's entries read per getdents64
constexpr size_t kPidNameMax = 20;           // digits of a pid directory's name

// One /proc file's first bytes; n == 0 when nothing was read.
struct ProcBytes {
  char data[kReadMax + 1];
  size_t n = 0;
};

// Reads at most kReadMax bytes of path, relative to at_fd (a process's /proc
// directory, or AT_FDCWD). False when the file cannot be opened (out->n is
// then 0).
bool ReadProcFile(int at_fd, const char* path, ProcBytes* out) {
  out->n = 0;
  out->data[0] = '\0';
  int fd = openat(at_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got;
  do {
    got = read(fd, out->data, kReadMax);
  } while (got < 0 && errno == EINTR);
  close(fd);
  out->n = got > 0 ? static_cast<size_t>(got) : 0;
  out->data[out->n] = '\0';
  return true;
}

// Reads a kept /proc file again from its start. False when the read fails:
// the process it was opened for has ended (ESRCH).
bool RereadProcFile(int fd, ProcBytes* out) {
  ssize_t got;
  do {
    got = pread(fd, out->data, kReadMax, 0);
  } while (got < 0 && errno == EINTR);
  out->n = got > 0 ? static_cast<size_t>(got) : 0;
  out->data[out->n] = '\0';
  return got >= 0;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// ---- The matching rules, over the bytes of one /proc file ------------------

// The name-only rule. The name must be the whole base name of the first
// space-delimited word of the first piece (argv[0], or comm with its line
// end), in any letter case: the base name starts after the last '/' or '\'
// (a wine program shows its Windows path "C:\...\name.exe"), and after the
// name only the word's end, comm's line end or ':' may follow (a title
// rewritten to "name: master process"). A name that is merely a part of a
// longer one ("vorn-wpp" in "vorn-wpp-ctw.exe") is another program.
class NameRule {
 public:
  // name: at most kNameMax bytes.
  explicit NameRule(const char* name) : len_(std::strlen(name)) {
    for (size_t i = 0; i <= len_; ++i) upper_[i] = AsciiUpper(name[i]);
  }
  bool operator()(const char* data, size_t n) const {
    size_t piece_len = strnlen(data, n);
    if (piece_len == 0 || piece_len < len_) return false;
    const char* p = data;
    const char* end = p + piece_len;
    while (p < end && *p == ' ') ++p;
    if (p == end) return false;
    const char* word_end =
        static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
    if (!word_end) word_end = end;
    const char* base = p;
    for (const char* q = p; q < word_end; ++q) {
      if (*q == '/' || *q == '\\') base = q + 1;
    }
    if (static_cast<size_t>(word_end - base) < len_) return false;
    for (size_t i = 0; i < len_; ++i) {
      if (AsciiUpper(base[i]) != upper_[i]) return false;
    }
    const char* after = base + len_;
    return after == word_end || *after == '\n' || *after == ':';
  }

 private:
  char upper_[kNameMax + 1];
  size_t len_;
};

// The NUL-separated pieces joined by single spaces, up to the first empty
// piece; at most kReadMax bytes, so it fits the caller's buffer.
size_t JoinPieces(const char* data, size_t n, char* joined) {
  size_t out = 0;
  size_t i = 0;
  while (i < n && data[i] != '\0') {
    size_t len = strnlen(data + i, n - i);
    if (out > 0) joined[out++] = ' ';
    std::memcpy(joined + out, data + i, len);
    out += len;
    i += len + 1;
  }
  return out;
}

// The rule with an argument text: the joined pieces contain name + " " +
// args, case-sensitively.
class ArgsRule {
 public:
  ArgsRule(const char* name, const char* args) : wanted_(std::string(name) + " " + args) {}
  bool operator()(const char* data, size_t n) const {
    if (n == 0) return false;
    char joined[kReadMax + 1];
    size_t len = JoinPieces(data, n > kReadMax ? kReadMax : n, joined);
    return memmem(joined, len, wanted_.data(), wanted_.size()) != nullptr;
  }

 private:
  std::string wanted_;
};

// The reduction FindProcessByCommand applies to both sides.
u_string Reduce(u_string text) {
  text.blank_invalid().trim().collapse_blanks().replace_all(" ", "").remove_accents().to_upper();
  return text;
}

// Reduce is a map of single bytes: blank_invalid turns every byte outside its
// accepted set (NUL, tabs and line ends too) into a space, trim and
// collapse_blanks only move spaces that are all removed next, remove_accents
// and to_upper map byte by byte. So each byte's image is taken from Reduce
// itself, once: the byte it becomes, or 0 when it goes.
class ReduceTable {
 public:
  ReduceTable() {
    for (int c = 0; c < 256; ++c) {
      const u_string one = Reduce(u_string(std::string(1, static_cast<char>(c))));
      image_[c] = one.length() == 1 ? one.str()[0] : '\0';
    }
  }
  // Reduce(data[0, n)) into out (room for n bytes); its length.
  size_t Apply(const char* data, size_t n, char* out) const {
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = image_[static_cast<unsigned char>(data[i])];
      if (c != '\0') out[len++] = c;
    }
    return len;
  }

 private:
  char image_[256];
};

const ReduceTable& Reduction() {
  static const ReduceTable table;
  return table;
}

// The command rule: NULs read as spaces, both sides reduced, containment.
// A process's side is reduced through the byte table into a buffer of the
// caller's stack: nothing allocated per process.
class CommandRule {
 public:
  explicit CommandRule(const char* text) : wanted_(Reduce(u_string(text))), table_(Reduction()) {}
  bool empty() const { return wanted_.empty(); }
  bool operator()(const char* data, size_t n) const {
    if (n == 0 || wanted_.empty()) return false;
    if (n > kReadMax) return Slow(data, n);
    char reduced[kReadMax];
    const size_t len = table_.Apply(data, n, reduced);
    return memmem(reduced, len, wanted_.str().data(), wanted_.length()) != nullptr;
  }

 private:
  // The same for a longer text (a record not read here).
  bool Slow(const char* data, size_t n) const {
    std::string bytes(data, n);
    for (char& c : bytes) {
      if (c == '\0') c = ' ';
    }
    return Reduce(u_string(bytes)).contains(wanted_.c_str());
  }

  u_string wanted_;
  const ReduceTable& table_;
};

// ---- The one reader ------------------------------------------------------------

bool IsPidName(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// One process entry during a scan, read through a descriptor of its /proc
// directory: should the process end and its pid be reused meanwhile, the
// reads fail instead of describing the newcomer. cmdline is read at once,
// comm and the user only when a rule asks for them (most processes are
// decided by their cmdline).
class ProcEntry {
 public:
  ProcEntry(int proc_fd, const char* pid_name) : pid_name_(pid_name) { Open(proc_fd, pid_name); }
  // The entry of one known process, outside a scan.
  explicit ProcEntry(int pid) : pid_name_(path_ + sizeof kProcDir) {
    std::snprintf(path_, sizeof path_, "%s/%d", kProcDir, pid);
    Open(AT_FDCWD, path_);
  }
  // The entry of a process whose cmdline, comm and status are kept open
  // (files, in that order; see sProcessHandle): read again, not opened.
  explicit ProcEntry(const int* files) : pid_name_(path_), kept_(files) {
    opened_ = RereadProcFile(kept_[0], &cmdline_);
  }
  ~ProcEntry() {
    if (dir_fd_ >= 0) close(dir_fd_);
  }
  ProcEntry(const ProcEntry&) = delete;
  ProcEntry& operator=(const ProcEntry&) = delete;

  // False when the process's directory could not be opened (it has ended).
  bool opened() const { return opened_; }
  int pid() const { return std::atoi(pid_name_); }
  const ProcBytes& cmdline() const { return cmdline_; }
  // Null when comm cannot be opened.
  const ProcBytes* comm() {
    if (!comm_tried_) {
      comm_tried_ = true;
      comm_ok_ = kept_ ? RereadProcFile(kept_[1], &comm_)
                       : dir_fd_ >= 0 && ReadProcFile(dir_fd_, kCommLeaf, &comm_);
    }
    return comm_ok_ ? &comm_ : nullptr;
  }
  // Its real user id is 0; false when the status cannot be read.
  bool root() const {
    ProcBytes status;
    uint32_t uid = 0;
    const bool read = kept_ ? RereadProcFile(kept_[2], &status)
                            : dir_fd_ >= 0 && ReadProcFile(dir_fd_, kStatusLeaf, &status);
    return read && detail::ParseRealUid(status.data, status.n, &uid) && uid == 0;
  }

 private:
  void Open(int at_fd, const char* path) {
    dir_fd_ = openat(at_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    opened_ = dir_fd_ >= 0;
    if (opened_) ReadProcFile(dir_fd_, kCmdlineLeaf, &cmdline_);
  }

  int dir_fd_ = -1;
  bool opened_ = false;
  char path_[32] = {};  // "/proc/<pid>" of an entry made from a pid
  const char* pid_name_;
  const int* kept_ = nullptr;
  ProcBytes cmdline_;
  ProcBytes comm_;
  bool comm_tried_ = false;
  bool comm_ok_ = false;
};

// A rule holds for a process when it is root's and the rule holds for its
// cmdline or, failing that, for its comm (comm is always tried: kernel
// threads have no cmdline, and the kernel name may differ from argv[0]).
// The user is read last: few processes get that far.
template <typename Rule>
bool EntryMatches(const Rule& rule, ProcEntry& entry) {
  if (!rule(entry.cmdline().data, entry.cmdline().n)) {
    const ProcBytes* comm = entry.comm();
    if (!comm || !rule(comm->data, comm->n)) return false;
  }
  return entry.root();
}

template <typename Rule>
bool RecordMatches(const Rule& rule, const tpPROCESS& process) {
  if (!process.root) return false;
  if (rule(process.cmdline.data(), process.cmdline.size())) return true;
  return process.comm_read && rule(process.comm.data(), process.comm.size());
}

thread_local std::uint64_t t_walks = 0;  // see sProcessHandle::WalksOnThisThread

// "<pid_name>/<leaf>" into path (room for kPidNameMax + 16 bytes); false
// when it does not fit.
bool PidFilePath(const char* pid_name, const char* leaf, char* path, size_t room) {
  const size_t name_len = std::strlen(pid_name);
  const size_t leaf_len = std::strlen(leaf);
  if (name_len + 1 + leaf_len >= room) return false;
  std::memcpy(path, pid_name, name_len);
  path[name_len] = '/';
  std::memcpy(path + name_len + 1, leaf, leaf_len + 1);
  return true;
}

// Reads the leaf file of the process named pid_name (its decimal pid), by a
// path relative to /proc's descriptor: no descriptor of its directory.
bool ReadPidFile(int proc_fd, const char* pid_name, const char* leaf, ProcBytes* out) {
  char path[kPidNameMax + 16];
  if (!PidFilePath(pid_name, leaf, path, sizeof path)) {
    out->n = 0;
    out->data[0] = '\0';
    return false;
  }
  return ReadProcFile(proc_fd, path, out);
}

// ---- Descriptors kept between walks ------------------------------------------

// A walk reads two files of every process, and opening a /proc file costs a
// path lookup and three system calls where a descriptor kept open is read
// again with one pread. A kept descriptor goes on describing the process it
// was opened for: its new cmdline and comm after an exec or a title
// rewritten in memory, and ESRCH once it has ended, never a newcomer that got
// its pid. So the walks keep every process's cmdline and comm open, for the
// whole process, and what they read is what opening the files anew would
// read. Bounded: at most a quarter of the soft descriptor limit (two
// descriptors a process, so half the limit stays for everything else) and
// kMaxKeptProcesses; beyond that a process is read by path as before. A walk
// that saw all of /proc closes the descriptors of the processes it no longer
// found.
class KeptProcFiles {
 public:
  enum Leaf { kCmdline = 0, kComm = 1 };

  // Starts a walk: its number.
  std::uint64_t BeginWalk() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++walks_;
  }

  // Reads the leaf file of the process pid (named pid_name under proc_fd)
  // for walk; as ReadPidFile. A pid of 0 (a name no pid_t holds) is read by
  // path.
  bool Read(int proc_fd, const char* pid_name, int pid, Leaf leaf, std::uint64_t walk,
            ProcBytes* out) {
    if (pid <= 0) return ReadPidFile(proc_fd, pid_name, LeafName(leaf), out);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = kept_.find(pid);
    if (it != kept_.end()) {
      it->second.seen = std::max(it->second.seen, walk);
      if (RereadProcFile(it->second.fd[leaf], out)) return true;
      Close(it->second);  // ended: the pid may be somebody else's now
      kept_.erase(it);
    }
    // The bound follows the current limit, read once a walk and only when
    // there is a process to add: a steady walk asks for nothing more.
    if (capacity_walk_ != walk) {
      capacity_ = Capacity();
      capacity_walk_ = walk;
    }
    if (kept_.size() < capacity_) {
      Kept files = {{Open(proc_fd, pid_name, kCmdlineLeaf), Open(proc_fd, pid_name, kCommLeaf)},
                    walk};
      if (files.fd[kCmdline] >= 0 && files.fd[kComm] >= 0 && RereadProcFile(files.fd[leaf], out)) {
        kept_.emplace(pid, files);
        return true;
      }
      Close(files);
    }
    return ReadPidFile(proc_fd, pid_name, LeafName(leaf), out);
  }

  // Ends a walk that saw every entry of /proc: what it did not see has ended.
  void EndCompleteWalk(std::uint64_t walk) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->second.seen < walk) {
        Close(it->second);
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  static constexpr size_t kMaxKeptProcesses = 4096;

  struct Kept {
    int fd[2];
    std::uint64_t seen;  // the last walk that found the process
  };

  static const char* LeafName(Leaf leaf) { return leaf == kCmdline ? kCmdlineLeaf : kCommLeaf; }

  // A quarter of the soft descriptor limit, at most kMaxKeptProcesses.
  static size_t Capacity() {
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return kMaxKeptProcesses;
    return std::min(static_cast<size_t>(limit.rlim_cur / 4), kMaxKeptProcesses);
  }

  static int Open(int proc_fd, const char* pid_name, const char* leaf) {
    char path[kPidNameMax + 16];
    if (!PidFilePath(pid_name, leaf, path, sizeof path)) return -1;
    return openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  }

  static void Close(const Kept& files) {
    for (int fd : files.fd) {
      if (fd >= 0) close(fd);
    }
  }

  std::mutex mutex_;
  std::unordered_map<int, Kept> kept_;  // by pid
  std::uint64_t walks_ = 0;
  size_t capacity_ = 0;
  std::uint64_t capacity_walk_ = 0;  // the walk that read capacity_
};

// Never destroyed: a thread may still walk while the process exits.
KeptProcFiles& Kept() {
  static KeptProcFiles* const kept = new KeptProcFiles;
  return *kept;
}

// The pid a /proc entry's name gives; 0 when it is none a pid_t can hold.
int PidOfName(const char* pid_name) {
  long long pid = 0;
  for (const char* p = pid_name; *p; ++p) {
    pid = pid * 10 + (*p - '0');
    if (pid > 0x7fffffff) return 0;
  }
  return static_cast<int>(pid);
}

// Whether the rule may hold for the process: the rule of EntryMatches over
// its cmdline, else its comm, each read through its kept descriptor (or by
// path), without the user and without holding its directory. A process this
// rejects has, at the moment of reading, neither file matching (or has
// ended), which is what the anchored reading would find at that moment too;
// the few it passes are read again through their directory (EntryMatches),
// so a pid reused between the readings is never taken for the process first
// read.
template <typename Rule>
bool MayMatch(const Rule& rule, int proc_fd, const char* pid_name, std::uint64_t walk) {
  ProcBytes bytes;
  const int pid = PidOfName(pid_name);
  KeptProcFiles& kept = Kept();
  if (kept.Read(proc_fd, pid_name, pid, KeptProcFiles::kCmdline, walk, &bytes) &&
      rule(bytes.data, bytes.n))
    return true;
  return kept.Read(proc_fd, pid_name, pid, KeptProcFiles::kComm, walk, &bytes) &&
         rule(bytes.data, bytes.n);
}

// Every process passes: the walks that look at each process in full.
bool AnyProcess(int, const char*) { return true; }

// Reads the process entry and hands it to visit; kept out of the walk's own
// frame, as few processes get here.
template <typename Visit>
__attribute__((noinline)) bool VisitEntry(int proc_fd, const char* pid_name, Visit& visit) {
  ProcEntry process(proc_fd, pid_name);
  return visit(process);
}

// Walks the process entries of /proc in directory order (never per-thread
// entries): each that candidate(proc_fd, pid_name) passes is read and handed
// to visit, until visit returns true. One buffer of directory entries per
// walk, no allocation per process. Returns -1 when /proc cannot be opened
// ("can't open /proc: <reason>" on standard error), 1 when visit stopped the
// walk or /proc could not be read to its end, else 0 (every entry seen).
template <typename Candidate, typename Visit>
int WalkEntries(Candidate candidate, Visit visit) {
  ++t_walks;
  // Close-on-exec, so that no program started meanwhile holds it.
  const int proc_fd = open(kProcDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) {
    perror(kProcOpenError);
    return -1;
  }
  // On the heap: a walking thread's stack stays as small as before.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kDirBufferBytes]);
  if (!buffer) {
    close(proc_fd);
    errno = ENOMEM;
    perror(kProcOpenError);
    return -1;
  }
  bool done = false;
  bool complete = true;
  while (!done) {
    const ssize_t got = getdents64(proc_fd, buffer.get(), kDirBufferBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) complete = false;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got && !done;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
      at += entry->d_reclen;
      const char* pid_name = entry->d_name;
      if (!IsPidName(pid_name) || std::strlen(pid_name) > kPidNameMax) continue;
      if (candidate(proc_fd, pid_name)) done = VisitEntry(proc_fd, pid_name, visit);
    }
  }
  close(proc_fd);
  return done || !complete ? 1 : 0;
}

// Every process handed to visit; -1 when /proc cannot be opened, else 0.
template <typename Visit>
int WalkProcesses(Visit visit) {
  return WalkEntries(AnyProcess, visit) < 0 ? -1 : 0;
}

// The walk for one rule: only the processes MayMatch passes are read in full.
template <typename Rule, typename Visit>
int WalkCandidates(const Rule& rule, Visit visit) {
  const std::uint64_t walk = Kept().BeginWalk();
  const int walked = WalkEntries(
      [&rule, walk](int proc_fd, const char* pid_name) {
        return MayMatch(rule, proc_fd, pid_name, walk);
      },
      visit);
  if (walked == 0) Kept().EndCompleteWalk(walk);
  return walked < 0 ? -1 : 0;
}

// The pid of the first process the rule accepts; 0 when none; -1 as above.
template <typename Rule>
int FindFirst(const Rule& rule) {
  int found = 0;
  int walked = WalkCandidates(rule, [&](ProcEntry& process) {
    if (!EntryMatches(rule, process)) return false;
    found = process.pid();
    return true;
  });
  return walked < 0 ? -1 : found;
}

template <typename Rule>
int FindAll(const Rule& rule, std::vector<int>* pids) {
  return WalkCandidates(rule, [&](ProcEntry& process) {
    if (EntryMatches(rule, process)) pids->push_back(process.pid());
    return false;
  });
}

bool NameSearchable(const char* name) { return name && std::strlen(name) <= kNameMax; }

// ---- Signals through process descriptors -------------------------------------

// The process descriptor calls by number: the C library of older boards has
// no wrappers. -1 with errno ENOSYS where the kernel or headers lack them.
int PidfdOpen(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Signals the process the entry was read from. The descriptor opened now
// names whoever holds the pid now; that the entry still reads as root's
// afterwards shows it is the same process (a pid is not reused while its
// process can still be read). Where no descriptor can be had (ENOSYS before
// Linux 5.3, a filter that refuses the call, no descriptor left) the kill
// follows the second reading at once. False when the process is gone or not
// signalled.
bool SignalEntry(ProcEntry& entry, int sig) {
  const int pid = entry.pid();
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0 && errno == ESRCH) return false;  // ended meanwhile
  bool sent = false;
  if (entry.root()) sent = pidfd >= 0 ? PidfdSignal(pidfd, sig) == 0 : kill(pid, sig) == 0;
  if (pidfd >= 0) close(pidfd);
  return sent;
}

// ---- Start time ------------------------------------------------------------

// A decimal number of [begin, end) without sign or blanks; false when empty,
// not all digits or beyond the type.
bool ParseDecimal(const char* begin, const char* end, unsigned long long* value) {
  *value = 0;
  if (begin == end) return false;
  unsigned long long n = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (n > (~0ULL - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

// The first number of /proc/uptime ("12345.67 ...") in hundredths of a
// second. Parsed by hand: the daemon's locale may read the decimal mark as
// ','.
bool ParseUptimeCentis(const char* text, size_t n, unsigned long long* centis) {
  *centis = 0;
  const char* end = text + n;
  const char* p = text;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  unsigned long long seconds = 0;
  if (!ParseDecimal(text, p, &seconds) || seconds > ~0ULL / 100 - 1) return false;
  unsigned long long fraction = 0;
  if (p < end && *p == '.') {
    ++p;
    for (int digits = 0; digits < 2; ++digits) {
      fraction *= 10;
      if (p < end && *p >= '0' && *p <= '9') fraction += static_cast<unsigned>(*p++ - '0');
    }
  }
  *centis = seconds * 100 + fraction;
  return true;
}

}  // namespace

bool detail::ParseRealUid(const char* status, size_t n, uint32_t* uid) {
  *uid = 0;
  const char* line = static_cast<const char*>(memmem(status, n, kUidLine, sizeof kUidLine - 1));
  if (line == nullptr) return false;
  const char* end = status + n;
  const char* p = line + sizeof kUidLine - 1;
  while (p < end && (*p == '\t' || *p == ' ')) ++p;
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  unsigned long long value = 0;
  if (p == end || (*p != '\t' && *p != ' ' && *p != '\n')) return false;
  if (!ParseDecimal(digits, p, &value) || value > UINT32_MAX) return false;
  *uid = static_cast<uint32_t>(value);
  return true;
}

bool detail::ParseStatStartTicks(const std::string& stat, unsigned long long* ticks) {
  *ticks = 0;
  // "pid (comm) state ppid ...": comm is free text, so count from its end.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return false;
  ++at;
  for (int field = 3;; ++field) {
    if (at >= stat.size() || stat[at] != ' ') return false;
    ++at;
    size_t end = stat.find_first_of(" \n", at);
    if (end == std::string::npos) end = stat.size();
    if (field == kStartTimeField) return ParseDecimal(stat.data() + at, stat.data() + end, ticks);
    if (end == at) return false;
    at = end;
  }
}

long sSystem::ProcessUptime(int pid) {
  if (pid <= 0) return -1;
  char path[32];
  std::snprintf(path, sizeof path, kStatPath, pid);
  ProcBytes stat, uptime;
  if (!ReadProcFile(AT_FDCWD, path, &stat) || stat.n == 0) return -1;
  if (!ReadProcFile(AT_FDCWD, kUptimePath, &uptime)) return -1;
  unsigned long long ticks = 0, now_centis = 0;
  if (!detail::ParseStatStartTicks(std::string(stat.data, stat.n), &ticks)) return -1;
  if (!ParseUptimeCentis(uptime.data, uptime.n, &now_centis)) return -1;
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return -1;
  const unsigned long long per_second = static_cast<unsigned long long>(hz);
  if (ticks / per_second > now_centis / 100) return 0;  // see below
  const unsigned long long start_centis =
      ticks / per_second * 100 + ticks % per_second * 100 / per_second;
  // Both clocks count from boot; the two readings are not taken at once, so a
  // process started just now may seem to start a moment in the future.
  if (start_centis >= now_centis) return 0;
  return static_cast<long>((now_centis - start_centis) / 100);
}

int sSystem::FindProcess(const char* name, const char* args) {
  if (!NameSearchable(name)) return 0;
  if (args) return FindFirst(ArgsRule(name, args));
  return FindFirst(NameRule(name));
}

int sSystem::FindProcesses(const char* name, const char* args, std::vector<int>* pids) {
  if (!pids) return 0;
  pids->clear();
  if (!NameSearchable(name)) return 0;
  int walked = args ? FindAll(ArgsRule(name, args), pids) : FindAll(NameRule(name), pids);
  if (walked < 0) return -1;
  return static_cast<int>(pids->size());
}

int sSystem::FindProcessByCommand(const char* text) {
  CommandRule rule(text);
  // An empty text still reports an unreadable /proc as the other finder does.
  if (rule.empty()) return WalkProcesses([](ProcEntry&) { return true; });
  return FindFirst(rule);
}

int sSystem::ListProcesses(std::vector<tpPROCESS>* table) {
  if (!table) return 0;
  table->clear();
  int walked = WalkProcesses([&](ProcEntry& process) {
    tpPROCESS record;
    record.pid = process.pid();
    record.cmdline.assign(process.cmdline().data, process.cmdline().n);
    if (const ProcBytes* comm = process.comm()) {
      record.comm.assign(comm->data, comm->n);
      record.comm_read = true;
    }
    record.root = process.root();
    table->push_back(std::move(record));
    return false;
  });
  return walked < 0 ? -1 : static_cast<int>(table->size());
}

bool sSystem::ProcessHasName(const tpPROCESS& process, const char* name, const char* args) {
  if (!NameSearchable(name)) return false;
  if (args) return RecordMatches(ArgsRule(name, args), process);
  return RecordMatches(NameRule(name), process);
}

bool sSystem::ProcessHasCommand(const tpPROCESS& process, const char* text) {
  CommandRule rule(text);
  return !rule.empty() && RecordMatches(rule, process);
}

int sSystem::SignalProcesses(const char* name, int sig, std::vector<int>* signalled) {
  std::vector<int> sent;
  int walked = 0;
  if (NameSearchable(name)) {
    const NameRule rule(name);
    const int self = static_cast<int>(getpid());
    walked = WalkCandidates(rule, [&](ProcEntry& process) {
      const int pid = process.pid();
      if (pid == self || pid <= 1 || !EntryMatches(rule, process)) return false;
      if (SignalEntry(process, sig)) sent.push_back(pid);
      return false;
    });
  }
  if (signalled != nullptr) *signalled = sent;
  return walked < 0 ? -1 : static_cast<int>(sent.size());
}

bool sSystem::SignalProcessIf(int pid, int sig, const std::function<bool()>& still_same) {
  if (pid <= 1 || pid == static_cast<int>(getpid())) return false;
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0 && errno == ESRCH) return false;
  bool sent = false;
  if (still_same()) sent = pidfd >= 0 ? PidfdSignal(pidfd, sig) == 0 : kill(pid, sig) == 0;
  if (pidfd >= 0) close(pidfd);
  return sent;
}

int sSystem::IsExecutable(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return (st.st_mode & S_IXUSR) ? 1 : 0;
}

// ---- Process handles -------------------------------------------------------

namespace {

// What a handle was held for, as one text: null and "" differ for name, args
// and text.
std::string HandleKey(const char* name, const char* args, const char* text) {
  std::string key;
  for (const char* part : {name, args, text}) {
    if (part) key += std::string("=") + part;
    key += '\0';
  }
  return key;
}

// What a handle may be held for: a searchable name (with or without args and
// text), or a command text alone.
bool HoldsSomething(const char* name, const char* args, const char* text) {
  return name != nullptr ? NameSearchable(name) : args == nullptr && text != nullptr;
}

// The process of pidfd has not ended (its descriptor is not yet readable).
bool PidfdRunning(int pidfd) {
  pollfd ready = {pidfd, POLLIN, 0};
  int got;
  do {
    got = poll(&ready, 1, 0);
  } while (got < 0 && errno == EINTR);
  return got == 0;
}

}  // namespace

bool sProcessHandle::Holds(const char* name, const char* args, const char* text) {
  if (pidfd_ < 0) return false;
  bool same = key_ == HandleKey(name, args, text) && HoldsSomething(name, args, text);
  if (same) {
    // The files were opened after the descriptor: if the process still runs
    // now, they are its own, as its pid could not have been reused meanwhile.
    ProcEntry entry(files_);
    same = entry.opened() && PidfdRunning(pidfd_);
    if (same && name) {
      same = args ? EntryMatches(ArgsRule(name, args), entry) : EntryMatches(NameRule(name), entry);
    }
    if (same && text) {
      const CommandRule command(text);
      same = !command.empty() && EntryMatches(command, entry);
    }
  }
  if (!same) Release();
  return same;
}

bool sProcessHandle::Hold(int pid, const char* name, const char* args, const char* text) {
  Release();
  if (pid <= 0) return false;
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) return false;
  // Kept open, so that each pass reads the one process again without a path
  // lookup (see KeptProcFiles).
  char dir[32];
  std::snprintf(dir, sizeof dir, "%s/%d", kProcDir, pid);
  const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    const char* const leaves[] = {kCmdlineLeaf, kCommLeaf, kStatusLeaf};
    for (int i = 0; i < 3; ++i) files_[i] = openat(dir_fd, leaves[i], O_RDONLY | O_CLOEXEC);
    close(dir_fd);
  }
  pidfd_ = pidfd;
  if (files_[0] < 0 || files_[1] < 0 || files_[2] < 0) {
    Release();
    return false;
  }
  pid_ = pid;
  key_ = HandleKey(name, args, text);
  return true;
}

void sProcessHandle::Release() {
  if (pidfd_ >= 0) close(pidfd_);
  for (int& fd : files_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  pidfd_ = -1;
  pid_ = 0;
  key_.clear();
}

int sProcessHandle::Find(const char* name, const char* args) {
  if (Holds(name, args, nullptr)) return pid_;
  const int found = sSystem::FindProcess(name, args);
  if (found > 0) Hold(found, name, args, nullptr);
  return found;
}

std::uint64_t sProcessHandle::WalksOnThisThread() { return t_walks; }

}  // namespace VORN
