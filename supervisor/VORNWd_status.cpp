// "-status": one line per catalogued program, and per instance by port,
// telling whether it runs and with which pid(s). The table is read once
// through the library's process listing, and each row is decided by the
// same test the supervisor makes before starting that program, so "running"
// here means that the supervisor would not start it. It only reads /proc:
// nothing is started, killed or written.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "supervisor/VORNWd.h"
#include "supervisor/runVpn.h"
#include "utils/Files.h"
#include "utils/sSystem.h"

namespace VORN {
namespace {

// Wide enough for the longest label (the front proxy with its arguments).
constexpr const char kHeader[] = "%-60s %-8s %s\n";
constexpr const char kRunning[] = "running";
constexpr const char kStopped[] = "stopped";
constexpr const char kUnknown[] = "unknown";
constexpr const char kSelf[] = "vorn-wd";

// How the supervisor tells that a row's program runs.
enum class tpPROBE {
  name,      // CheckExecute and the loops like it: a process with the program name
  launcher,  // a launcher: the name followed by args, and args in some command line
  command,   // a process whose command line holds one of the texts
};

struct tpSTATUS_ROW {
  std::string label;
  tpPROBE probe = tpPROBE::name;
  std::string image;
  std::string args;
  std::vector<std::string> texts;
};

// Programs on loops that look for their name, beyond the common-loop
// catalogue.
constexpr const char* kNamedImages[] = {
    "vorn-zupaup.exe", "ardex-server.exe", "vorn-ardex-server-cs.exe", "fendro.exe",
    "vorn-fendro-cs.exe", "asterisk", "vorn-wpp", "vorn-zupa-telegram.exe", "vorn-wpp-ctw.exe",
    "zupa-track-email.exe", "tembra2.exe",
};

// The web servers are probed for their masters (VORNWd_web.cpp): nginx by its
// program file in the command line, php-fpm by its master's title or its
// program file. The status test holds these rows against those passes.
constexpr const char kNginxProgram[] = "/opt/Dravona/app/nginx/sbin/vorn-nginx";
constexpr const char kPhpMasterTitle[] =
    "php-fpm: master process (/var/vorn/.etc/php/7.4/fpm/php-fpm.conf)";
constexpr const char kPhpProgram[] = "/opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm";
// The VPN server and the client tunnel are found by their own commands.
constexpr const char kVpnServerCommand[] = "openvpn --config /etc/openvpn/server.conf";
constexpr const char kTunnelLabelTail[] = "<id>";

// Programs handed to a launcher with fixed arguments (the instances by port
// follow from the tables of their services). The front proxy and the network
// service are only ever kept by launchers, so they have these rows alone.
constexpr const char* kFixedInstances[][2] = {
    {"vorn-haproxy", "-f /var/vorn/.etc/haproxy/haproxy-ardex.conf"},
    {"vorn-network.exe", "-main"},
    {"vorn-tembra-cs.exe", "-port 59002"},
};

tpSTATUS_ROW NameRow(const std::string& image) { return {image, tpPROBE::name, image, "", {}}; }

tpSTATUS_ROW InstanceRow(const std::string& image, const std::string& args) {
  return {image + " " + args, tpPROBE::launcher, image, args, {}};
}

tpSTATUS_ROW CommandRow(const std::string& label, std::vector<std::string> texts) {
  return {label, tpPROBE::command, "", "", std::move(texts)};
}

std::vector<tpSTATUS_ROW> StatusRows() {
  std::vector<tpSTATUS_ROW> rows;
  rows.push_back(NameRow(kSelf));
  size_t count = 0;
  const tpSERVICE* services = ServiceCatalogue(&count);
  for (size_t i = 0; i < count; ++i) rows.push_back(NameRow(services[i].image));
  for (const char* image : kNamedImages) rows.push_back(NameRow(image));
  rows.push_back(CommandRow("vorn-nginx", {kNginxProgram}));
  rows.push_back(CommandRow("vorn-php-fpm", {kPhpMasterTitle, kPhpProgram}));
  rows.push_back(CommandRow(kVpnServerCommand, {kVpnServerCommand}));
  // The tunnel of whichever VPN entry the device has: its command up to the id.
  const u_string tunnel = VpnTunnelCommand(Files::VpnConfigPath().append("cfg-").c_str());
  rows.push_back(CommandRow(tunnel.str() + kTunnelLabelTail, {tunnel.str()}));
  rows.push_back(NameRow("ardex-fcgi.exe"));
  for (const std::string& args : FcgiInstanceArgs(ULONG_MAX)) {
    rows.push_back(InstanceRow("ardex-fcgi.exe", args));
  }
  rows.push_back(NameRow("tembra.exe"));
  for (const std::string& args : TembraInstanceArgs(ULONG_MAX)) {
    rows.push_back(InstanceRow("tembra.exe", args));
  }
  rows.push_back(NameRow("vorn-tembra-cs.exe"));
  for (const auto& instance : kFixedInstances) rows.push_back(InstanceRow(instance[0], instance[1]));
  return rows;
}

bool Accepts(const tpSTATUS_ROW& row, const tpPROCESS& process) {
  switch (row.probe) {
    case tpPROBE::name:
      return sSystem::ProcessHasName(process, row.image.c_str(), nullptr);
    case tpPROBE::launcher:
      return sSystem::ProcessHasName(process, row.image.c_str(), row.args.c_str());
    case tpPROBE::command:
      for (const std::string& text : row.texts) {
        if (sSystem::ProcessHasCommand(process, text.c_str())) return true;
      }
      return false;
  }
  return false;
}

// The pids the row's rule accepts, and whether the supervisor's test holds.
// A launcher asks its two finders one after the other, each on its own, so
// the arguments may be found in any process.
bool RowRuns(const tpSTATUS_ROW& row, const std::vector<tpPROCESS>& table, std::string* pids) {
  bool args_found = row.probe != tpPROBE::launcher;
  for (const tpPROCESS& process : table) {
    if (Accepts(row, process)) *pids += (pids->empty() ? "" : " ") + std::to_string(process.pid);
    if (!args_found) args_found = sSystem::ProcessHasCommand(process, row.args.c_str());
  }
  return !pids->empty() && args_found;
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
    printf(kHeader, row.label.c_str(), state, runs ? pids.c_str() : "-");
  }
  fflush(stdout);
}

}  // namespace VORN
