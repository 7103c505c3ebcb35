// "-status": one line per catalogued image, and per instance by port, telling
// whether it runs and with which pid(s). The table is read once through the
// library's process listing and each row is decided by the same rule as the
// supervisor's own running test for that program, so "running" here means
// that the supervisor would not start it. It only reads /proc: nothing is
// started, killed or written.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "supervisor/VORNWd.h"
#include "utils/sSystem.h"

namespace VORN {
namespace {

// Wide enough for the longest label (the front proxy with its arguments).
constexpr const char kHeader[] = "%-60s %-8s %s\n";
constexpr const char kRunning[] = "running";
constexpr const char kStopped[] = "stopped";
constexpr const char kUnknown[] = "unknown";
constexpr const char kSelf[] = "vorn-wd";

// One row: the image and, for an instance kept by a launcher, its argument
// text. Without arguments the row asks what CheckExecute asks (a process with
// that program name); with them, what a launcher asks (a process with the
// name followed by the arguments, and the arguments somewhere in a command
// line).
struct tpSTATUS_ROW {
  std::string image;
  std::string args;
};

constexpr const char* kOtherImages[] = {
    "vorn-haproxy", "vorn-zupaup.exe", "ardex-server.exe", "vorn-ardex-server-cs.exe",
    "vorn-network.exe", "fendro.exe", "vorn-fendro-cs.exe", "vorn-nginx", "vorn-php-fpm",
    "asterisk", "openvpn", "vorn-wpp", "vorn-zupa-telegram.exe", "vorn-wpp-ctw.exe",
    "zupa-track-email.exe", "tembra2.exe",
};

// Programs handed to a launcher with fixed arguments (the instances by port
// follow from the tables of their services).
const tpSTATUS_ROW kFixedInstances[] = {
    {"vorn-haproxy", "-f /var/vorn/.etc/haproxy/haproxy-ardex.conf"},
    {"vorn-network.exe", "-main"},
    {"vorn-tembra-cs.exe", "-port 59002"},
};

std::vector<tpSTATUS_ROW> StatusRows() {
  std::vector<tpSTATUS_ROW> rows;
  rows.push_back({kSelf, ""});
  size_t count = 0;
  const tpSERVICE* services = ServiceCatalogue(&count);
  for (size_t i = 0; i < count; ++i) rows.push_back({services[i].image, ""});
  for (const char* image : kOtherImages) rows.push_back({image, ""});
  rows.push_back({"ardex-fcgi.exe", ""});
  for (const std::string& args : FcgiInstanceArgs(ULONG_MAX)) rows.push_back({"ardex-fcgi.exe", args});
  rows.push_back({"tembra.exe", ""});
  for (const std::string& args : TembraInstanceArgs(ULONG_MAX)) rows.push_back({"tembra.exe", args});
  rows.push_back({"vorn-tembra-cs.exe", ""});
  for (const tpSTATUS_ROW& row : kFixedInstances) rows.push_back(row);
  return rows;
}

// The pids the row's rule accepts, and whether the supervisor's running test
// holds. For an instance both finders of the launcher must succeed, each on
// its own (as the launcher asks them one after the other).
bool RowRuns(const tpSTATUS_ROW& row, const std::vector<tpPROCESS>& table, std::string* pids) {
  const char* args = row.args.empty() ? nullptr : row.args.c_str();
  bool command_found = args == nullptr;
  for (const tpPROCESS& process : table) {
    if (sSystem::ProcessHasName(process, row.image.c_str(), args)) {
      *pids += (pids->empty() ? "" : " ") + std::to_string(process.pid);
    }
    if (!command_found) command_found = sSystem::ProcessHasCommand(process, args);
  }
  return !pids->empty() && command_found;
}

}  // namespace

void PrintStatus() {
  std::vector<tpPROCESS> table;
  // An unreadable /proc has been reported on standard error; the supervisor
  // then counts every program as running without knowing, so neither state
  // is true: the rows say "unknown".
  const bool readable = sSystem::ListProcesses(&table) >= 0;
  // This process is named like the daemon but is not it.
  const int self = static_cast<int>(getpid());
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].pid == self) {
      table.erase(table.begin() + static_cast<long>(i));
      break;
    }
  }
  printf(kHeader, "PROGRAM", "STATE", "PID(S)");
  for (const tpSTATUS_ROW& row : StatusRows()) {
    std::string pids;
    const bool runs = readable && RowRuns(row, table, &pids);
    const char* state = !readable ? kUnknown : runs ? kRunning : kStopped;
    const std::string label = row.args.empty() ? row.image : row.image + " " + row.args;
    printf(kHeader, label.c_str(), state, runs ? pids.c_str() : "-");
  }
  fflush(stdout);
}

}  // namespace VORN
