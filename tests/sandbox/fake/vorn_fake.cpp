// vorn-fake: the one small program that stands in, in the sandbox's fake
// world, for every program the supervisor starts (copied under each image name
// at its real path) and for the system tools it calls (systemctl, sc, route,
// openvpn). It records each start, then waits until a control file tells it to
// end or a signal kills it.
//
// Everything lives under /var/lib/vorn-fake/:
//   journal          one line per event: "<monotonic ms> start <pid> <image> <args...>"
//                    and "<monotonic ms> exit <pid> <image> <status>"
//   runs/<pid>       one file per start: image, pid, ppid, start times (wall ms,
//                    monotonic ms and us), working directory, arguments
//                    ("arg ...") and environment ("env ...")
//   cfg/<image>      how this image behaves: "tool" (record and exit 0), "daemon"
//                    (put itself in the background, as nginx and asterisk do);
//                    default: stay in the foreground until told to end
//   ctl/<image>      "exit N": every instance of the image exits with status N,
//                    at once or as soon as it starts (a crash loop)
//   ctl/pid-<pid>    "exit N": that one process exits (the file is removed)
// The image name is the file name of the running executable (/proc/self/exe).
// As "wine" it takes, like wine itself, the file name of the Windows program it
// runs (argv[1]) as its kernel short name (comm), so that the process table
// shows "tembra2.exe"; its record and argv keep the name wine.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

const std::string kRoot = "/var/lib/vorn-fake";
const std::string kJournal = kRoot + "/journal";
const std::string kRuns = kRoot + "/runs";
const std::string kCfg = kRoot + "/cfg";
const std::string kCtl = kRoot + "/ctl";
constexpr int kPollFallbackMs = 1000;

long long ClockUs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

long long ClockMs(clockid_t clock) { return ClockUs(clock) / 1000; }

std::string ReadSmall(const std::string& path, bool* exists) {
  *exists = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  *exists = true;
  char buf[256];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string Image(const char* argv0) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(argv0);
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

void Append(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());  // one write: lines never interleave
  (void)ignored;
  close(fd);
}

std::string OneLine(const char* text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

void Record(const std::string& image, int argc, char** argv) {
  const int pid = getpid();
  std::string joined;
  for (int i = 1; i < argc; ++i) joined += std::string(" ") + OneLine(argv[i]);
  Append(kJournal, std::to_string(ClockMs(CLOCK_MONOTONIC)) + " start " + std::to_string(pid) +
                       " " + image + joined + "\n");
  char cwd[PATH_MAX] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) strcpy(cwd, "?");
  std::string text = "image " + image + "\npid " + std::to_string(pid) + "\nppid " +
                     std::to_string(getppid()) + "\nstart_ms " +
                     std::to_string(ClockMs(CLOCK_REALTIME)) + "\nmono_ms " +
                     std::to_string(ClockMs(CLOCK_MONOTONIC)) + "\nmono_us " +
                     std::to_string(ClockUs(CLOCK_MONOTONIC)) + "\ncwd " + cwd + "\n";
  for (int i = 0; i < argc; ++i) text += std::string("arg ") + OneLine(argv[i]) + "\n";
  for (char** ep = environ; *ep != nullptr; ++ep) text += std::string("env ") + OneLine(*ep) + "\n";
  const std::string path = kRuns + "/" + std::to_string(pid);
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
  rename(tmp.c_str(), path.c_str());
}

// The exit status a control file asks for ("exit N"; a file without a number
// means 0), or -1 when there is no control file.
int Control(const std::string& path, bool remove) {
  bool exists = false;
  const std::string text = ReadSmall(path, &exists);
  if (!exists) return -1;
  if (remove) unlink(path.c_str());
  int status = 0;
  if (sscanf(text.c_str(), "exit %d", &status) != 1) status = 0;
  return status & 0xff;
}

int PendingExit(const std::string& image) {
  const int own = Control(kCtl + "/pid-" + std::to_string(getpid()), true);
  return own >= 0 ? own : Control(kCtl + "/" + image, false);
}

[[noreturn]] void Exit(const std::string& image, int status) {
  Append(kJournal, std::to_string(ClockMs(CLOCK_MONOTONIC)) + " exit " + std::to_string(getpid()) +
                       " " + image + " " + std::to_string(status) + "\n");
  _exit(status);
}

[[noreturn]] void Wait(const std::string& image) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd >= 0) inotify_add_watch(fd, kCtl.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
  for (;;) {
    const int status = PendingExit(image);
    if (status >= 0) Exit(image, status);
    if (fd < 0) {
      poll(nullptr, 0, kPollFallbackMs);
      continue;
    }
    char events[4096];
    const ssize_t n = read(fd, events, sizeof events);  // blocks until a control file changes
    if (n < 0 && errno != EINTR) poll(nullptr, 0, kPollFallbackMs);
  }
}

// The last path piece of a Windows or Unix path.
std::string WindowsBaseName(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

void Daemonize() {
  const pid_t child = fork();
  if (child < 0) return;  // stay in the foreground
  if (child > 0) _exit(0);
  setsid();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = Image(argc > 0 ? argv[0] : "vorn-fake");
  if (image == "wine" && argc > 1) {
    prctl(PR_SET_NAME, WindowsBaseName(argv[1]).c_str(), 0, 0, 0);
  }
  mkdir(kRoot.c_str(), 0755);
  mkdir(kRuns.c_str(), 0755);
  mkdir(kCtl.c_str(), 0755);
  bool configured = false;
  const std::string mode = ReadSmall(kCfg + "/" + image, &configured);
  if (mode.compare(0, 6, "daemon") == 0) Daemonize();
  Record(image, argc, argv);
  if (mode.compare(0, 4, "tool") == 0) Exit(image, 0);
  Wait(image);
}
