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
#include "supervisor/VORNWd_catalog.h"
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

struct tpSTATUS_ROW {
  std::string label;
  tpPROBE probe = tpPROBE::name;
  std::string image;
  std::string args;
  std::vector<std::string> texts;
};

constexpr const char kTunnelLabelTail[] = "<id>";

tpSTATUS_ROW NameRow(const std::string& image) { return {image, tpPROBE::name, image, "", {}}; }

tpSTATUS_ROW InstanceRow(const std::string& image, const std::string& args) {
  return {image + " " + args, tpPROBE::launcher, image, args, {}};
}

tpSTATUS_ROW CommandRow(const std::string& label, std::vector<std::string> texts) {
  return {label, tpPROBE::command, "", "", std::move(texts)};
}

// The rows of one program of the suite, tested as its supervisor tests it.
void AddRows(const tpSERVICE& service, std::vector<tpSTATUS_ROW>* rows) {
  switch (service.probe) {
    case tpPROBE::name:
      rows->push_back(NameRow(service.image));
      // Front-proxy mode hands the set to launchers: each instance by port.
      if (service.instances != nullptr) {
        for (const std::string& args : InstanceArgs(*service.instances, ULONG_MAX))
          rows->push_back(InstanceRow(service.image, args));
      }
      return;
    case tpPROBE::launcher:
      rows->push_back(InstanceRow(service.image, service.args));
      return;
    case tpPROBE::command: {
      std::vector<std::string> texts;
      for (const char* text : service.texts) {
        if (text != nullptr) texts.push_back(text);
      }
      rows->push_back(CommandRow(service.image != nullptr ? service.image : texts[0], texts));
      return;
    }
    case tpPROBE::tunnel: {
      // The tunnel of whichever VPN entry the device has: its command up to the id.
      const u_string tunnel = VpnTunnelCommand(Files::VpnConfigPath().append("cfg-").c_str());
      rows->push_back(CommandRow(tunnel.str() + kTunnelLabelTail, {tunnel.str()}));
      return;
    }
    case tpPROBE::none:
      return;
  }
}

std::vector<tpSTATUS_ROW> StatusRows() {
  std::vector<tpSTATUS_ROW> rows;
  rows.push_back(NameRow(kSelf));
  size_t count = 0;
  const tpSERVICE* suite = Suite(&count);
  for (size_t i = 0; i < count; ++i) AddRows(suite[i], &rows);
  return rows;
}

bool Accepts(const tpSTATUS_ROW& row, const tpPROCESS& process) {
  switch (row.probe) {
    case tpPROBE::name:
      return sSystem::ProcessHasName(process, row.image.c_str(), nullptr);
    case tpPROBE::launcher:
      return sSystem::ProcessHasName(process, row.image.c_str(), row.args.c_str());
    case tpPROBE::command:
    case tpPROBE::tunnel:
    case tpPROBE::none:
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
