// "-status": one line per catalogued image, and per instance by port, telling
// whether it runs and with which pid(s), read from the process table. It only
// reads /proc: nothing is started, killed or written.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "supervisor/VORNWd.h"

namespace VORN {
namespace {

constexpr const char kProc[] = "/proc";
constexpr size_t kCmdlineMax = 4096;
constexpr const char kHeader[] = "%-44s %-8s %s\n";
constexpr const char kRunning[] = "running";
constexpr const char kStopped[] = "stopped";

// One row: the image, the instance's argument text (empty: any), and whether
// the image may appear as an argument of a host program (wine).
struct tpSTATUS_ROW {
  std::string image;
  std::string args;
  bool hosted = false;
};

struct tpPROCESS {
  int pid = 0;
  std::vector<std::string> argv;
};

constexpr const char* kOtherImages[] = {
    "vorn-haproxy", "vorn-zupaup.exe", "ardex-server.exe", "vorn-ardex-server-cs.exe",
    "vorn-network.exe", "fendro.exe", "vorn-fendro-cs.exe", "vorn-nginx", "vorn-php-fpm",
    "asterisk", "openvpn", "vorn-wpp", "vorn-zupa-telegram.exe", "vorn-wpp-ctw.exe",
    "zupa-track-email.exe",
};

std::string BaseName(const std::string& word) {
  const size_t cut = word.find_last_of("/\\");
  return cut == std::string::npos ? word : word.substr(cut + 1);
}

bool ReadCmdline(int pid, std::vector<std::string>& argv) {
  const std::string path = std::string(kProc) + "/" + std::to_string(pid) + "/cmdline";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[kCmdlineMax];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;  // kernel threads and vanished processes
  std::string piece;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] != '\0') {
      piece += buf[i];
    } else {
      argv.push_back(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) argv.push_back(piece);
  return !argv.empty();
}

std::vector<tpPROCESS> ProcessTable() {
  std::vector<tpPROCESS> table;
  DIR* dir = opendir(kProc);
  if (dir == nullptr) return table;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > INT_MAX) continue;
    if (pid == getpid()) continue;
    tpPROCESS process;
    process.pid = static_cast<int>(pid);
    if (ReadCmdline(process.pid, process.argv)) table.push_back(process);
  }
  closedir(dir);
  return table;
}

// The command line's words: NUL-separated pieces and blanks inside them (a
// program that rewrote its title into one piece) both separate words.
std::vector<std::string> Words(const std::vector<std::string>& argv) {
  std::vector<std::string> words;
  for (const std::string& piece : argv) {
    size_t at = 0;
    while (at < piece.size()) {
      const size_t end = std::min(piece.find(' ', at), piece.size());
      if (end > at) words.push_back(piece.substr(at, end - at));
      at = end + 1;
    }
  }
  return words;
}

bool Matches(const tpSTATUS_ROW& row, const tpPROCESS& process) {
  const std::vector<std::string> words = Words(process.argv);
  if (words.empty()) return false;
  bool named = strcasecmp(BaseName(words[0]).c_str(), row.image.c_str()) == 0;
  for (size_t i = 1; row.hosted && !named && i < words.size(); ++i) {
    named = strcasecmp(BaseName(words[i]).c_str(), row.image.c_str()) == 0;
  }
  if (!named || row.args.empty()) return named;
  std::string tail;
  for (size_t i = 1; i < words.size(); ++i) tail += (i > 1 ? " " : "") + words[i];
  return tail == row.args || tail.compare(0, row.args.size() + 1, row.args + " ") == 0;
}

std::vector<tpSTATUS_ROW> StatusRows() {
  std::vector<tpSTATUS_ROW> rows;
  rows.push_back({"vorn-wd", "", false});
  size_t count = 0;
  const tpSERVICE* services = ServiceCatalogue(&count);
  for (size_t i = 0; i < count; ++i) rows.push_back({services[i].image, "", false});
  for (const char* image : kOtherImages) rows.push_back({image, "", false});
  rows.push_back({"ardex-fcgi.exe", "", false});
  for (const std::string& args : FcgiInstanceArgs(ULONG_MAX)) {
    rows.push_back({"ardex-fcgi.exe", args, false});
  }
  rows.push_back({"tembra.exe", "", false});
  for (const std::string& args : TembraInstanceArgs(ULONG_MAX)) {
    rows.push_back({"tembra.exe", args, false});
  }
  rows.push_back({"vorn-tembra-cs.exe", "", false});
  rows.push_back({"vorn-tembra-cs.exe", "-port 59002", false});
  rows.push_back({"tembra2.exe", "", true});
  return rows;
}

}  // namespace

void PrintStatus() {
  const std::vector<tpPROCESS> table = ProcessTable();
  printf(kHeader, "PROGRAM", "STATE", "PID(S)");
  for (const tpSTATUS_ROW& row : StatusRows()) {
    std::string pids;
    for (const tpPROCESS& process : table) {
      if (Matches(row, process)) pids += (pids.empty() ? "" : " ") + std::to_string(process.pid);
    }
    const std::string label = row.args.empty() ? row.image : row.image + " " + row.args;
    printf(kHeader, label.c_str(), pids.empty() ? kStopped : kRunning,
           pids.empty() ? "-" : pids.c_str());
  }
  fflush(stdout);
}

}  // namespace VORN
