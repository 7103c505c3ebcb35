// "-status": one line per program of the suite, and per instance by port:
// whether it runs, its pid(s) and uptime, and from the running daemon's
// status file its starts, its last end with the cause, and a crash-loop
// flag. The process table is read once through the library's listing, and
// each row is decided by the same test the supervisor makes before starting
// that program, so "running" here means that the supervisor would not start
// it. It only reads /proc and the status file: nothing is started, killed or
// written. The service manager's status line is counted the same way.
#include "supervisor/VORNWd_status.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "supervisor/VORNWd_catalog.h"
#include "supervisor/VORNWd_records.h"
#include "supervisor/runVpn.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"
#include "utils/u_json.h"

namespace VORN {
namespace {

// Wide enough for the longest label (the front proxy with its arguments);
// the pids, as many as run, come last.
constexpr const char kLine[] = "%-60s %-12s %-9s %-6s %-30s %-5s %s\n";
constexpr const char kRunning[] = "running";
constexpr const char kNotRunning[] = "not running";
constexpr const char kMissingFile[] = "missing file";
constexpr const char kUnknown[] = "unknown";
constexpr const char kNone[] = "-";
constexpr const char kSelf[] = "vorn-wd";

struct tpSTATUS_ROW {
  std::string label;  // also the key of its run record
  tpPROBE probe = tpPROBE::name;
  std::string image;
  std::string args;
  std::vector<std::string> texts;
  std::string program;   // the file it needs; empty when none of its own
  bool counted = false;  // counted in the service manager's status line
};

tpSTATUS_ROW Row(std::string label, tpPROBE probe, std::string image, std::string args,
                 std::vector<std::string> texts) {
  tpSTATUS_ROW row;
  row.label = std::move(label);
  row.probe = probe;
  row.image = std::move(image);
  row.args = std::move(args);
  row.texts = std::move(texts);
  return row;
}

tpSTATUS_ROW NameRow(const std::string& image) { return Row(image, tpPROBE::name, image, "", {}); }

tpSTATUS_ROW InstanceRow(const std::string& image, const std::string& args) {
  return Row(image + " " + args, tpPROBE::launcher, image, args, {});
}

tpSTATUS_ROW CommandRow(const std::string& label, std::vector<std::string> texts) {
  return Row(label, tpPROBE::command, "", "", std::move(texts));
}

// The rows of one program of the suite, tested as its supervisor tests it.
void AddProbeRows(const tpSERVICE& service, std::vector<tpSTATUS_ROW>* rows) {
  switch (service.probe) {
    case tpPROBE::name:
      rows->push_back(NameRow(service.image));
      // Front-proxy mode hands the set to launchers: each instance by port.
      if (service.instances != nullptr) {
        for (const std::string& args : InstanceArgs(*service.instances, UINT64_MAX))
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
      const std::string label = VpnTunnelStatusKey();
      rows->push_back(CommandRow(label, {VpnTunnelCommandPrefix()}));
      return;
    }
    case tpPROBE::none:
      return;
  }
}

// The program's rows with the file they need; its first row is counted when
// the program runs wherever the suite does (no set-up of its own).
void AddRows(const tpSERVICE& service, std::vector<tpSTATUS_ROW>* rows) {
  const size_t first = rows->size();
  AddProbeRows(service, rows);
  const std::string program = service.image != nullptr ? ServiceProgram(service).str() : "";
  for (size_t i = first; i < rows->size(); ++i) (*rows)[i].program = program;
  if (rows->size() > first) (*rows)[first].counted = !service.optional && service.image != nullptr;
}

std::vector<tpSTATUS_ROW> StatusRows() {
  std::vector<tpSTATUS_ROW> rows;
  rows.push_back(NameRow(kSelf));
  size_t count = 0;
  const tpSERVICE* suite = Suite(&count);
  for (size_t i = 0; i < count; ++i) AddRows(suite[i], &rows);
  return rows;
}

// The row as the catalogue's finder takes it; the texts point into row.
tpSERVICE Finder(const tpSTATUS_ROW& row) {
  tpSERVICE finder{};
  finder.probe = row.probe;
  finder.image = row.image.c_str();
  finder.args = row.args.c_str();
  for (size_t i = 0; i < row.texts.size() && i < 2; ++i) finder.texts[i] = row.texts[i].c_str();
  return finder;
}

// The pids the row's rule accepts, and whether the supervisor's test holds:
// the supervisors' own rule (RowRunsIn) over the one table read here.
bool RowRuns(const tpSTATUS_ROW& row, const std::vector<tpPROCESS>& table, std::string* pids) {
  std::vector<int> found;
  const bool runs = RowRunsIn(Finder(row), table, &found);
  for (int pid : found) *pids += (pids->empty() ? "" : " ") + std::to_string(pid);
  return runs;
}

// One row's findings.
struct tpSTATUS_LINE {
  const tpSTATUS_ROW* row = nullptr;
  std::string state;
  std::vector<int> pids;                 // empty unless running
  long uptime = -1;                      // seconds of its oldest process; -1: unknown
  const tpRUN_RECORD* record = nullptr;  // null: no daemon, or never started
};

// What "-status" knows: the rows' findings, and the daemon's records when a
// daemon runs and its status file can be read.
struct tpSTATUS {
  std::vector<tpSTATUS_ROW> rows;
  std::vector<tpSTATUS_LINE> lines;
  bool daemon = false;  // a running daemon's records are known
  tpSTATUS_FILE file;
  std::map<std::string, const tpRUN_RECORD*> records;
};

// The process table without the calling process, which is named like the
// daemon when it is "vorn-wd -status" but is not it. False when /proc cannot
// be read (said on standard error by the listing).
bool ReadTable(std::vector<tpPROCESS>* table) {
  const bool readable = sSystem::ListProcesses(table) >= 0;
  const int self = static_cast<int>(getpid());
  for (size_t i = 0; i < table->size(); ++i) {
    if ((*table)[i].pid == self) {
      table->erase(table->begin() + static_cast<long>(i));
      break;
    }
  }
  return readable;
}

// for_operator: also the daemon's records and each program's uptime, which
// the service manager's status line does not show.
void Collect(tpSTATUS* status, bool for_operator) {
  std::vector<tpPROCESS> table;
  const bool readable = ReadTable(&table);
  status->rows = StatusRows();
  std::string err;
  // Records of a daemon that no longer runs are not its programs' now. The
  // writer is known by its pid and start time, never by its name: a pid may
  // have passed to another program of that name, and under emulation the
  // daemon's command line starts with the emulator's path.
  status->daemon =
      for_operator && ReadStatusFile(kStatusFile, &status->file, &err) && WriterRuns(status->file);
  if (status->daemon) {
    for (const tpRUN_RECORD& record : status->file.records) status->records[record.key] = &record;
  }
  for (const tpSTATUS_ROW& row : status->rows) {
    tpSTATUS_LINE line;
    line.row = &row;
    std::string pids;
    bool runs = readable && RowRuns(row, table, &pids);
    // The daemon is also the writer of its status file: under emulation
    // neither its command line nor its kernel name (a service's, taken by the
    // main thread) says vorn-wd.
    if (readable && status->daemon && row.label == kSelf &&
        (" " + pids + " ").find(" " + std::to_string(status->file.pid) + " ") ==
            std::string::npos) {
      pids += (pids.empty() ? "" : " ") + std::to_string(status->file.pid);
      runs = true;
    }
    if (!readable) {
      line.state = kUnknown;
    } else if (runs) {
      line.state = kRunning;
    } else if (!row.program.empty() && !u_FileExists(row.program.c_str())) {
      line.state = kMissingFile;
    } else {
      line.state = kNotRunning;
    }
    if (runs) {
      for (size_t at = 0; at < pids.size();) {
        size_t end = pids.find(' ', at);
        if (end == std::string::npos) end = pids.size();
        const int pid = std::atoi(pids.substr(at, end - at).c_str());
        line.pids.push_back(pid);
        if (for_operator) line.uptime = std::max(line.uptime, sSystem::ProcessUptime(pid));
        at = end + 1;
      }
    }
    const auto record = status->records.find(row.label);
    if (record != status->records.end()) line.record = record->second;
    status->lines.push_back(line);
  }
}

// "45s", "12m03s", "3h07m", "2d04h".
std::string Duration(long long seconds) {
  if (seconds < 0) return kNone;
  char text[32];
  if (seconds < 60) {
    snprintf(text, sizeof text, "%llds", seconds);
  } else if (seconds < 3600) {
    snprintf(text, sizeof text, "%lldm%02llds", seconds / 60, seconds % 60);
  } else if (seconds < 86400) {
    snprintf(text, sizeof text, "%lldh%02lldm", seconds / 3600, seconds % 3600 / 60);
  } else {
    snprintf(text, sizeof text, "%lldd%02lldh", seconds / 86400, seconds % 86400 / 3600);
  }
  return text;
}

std::string PidsText(const std::vector<int>& pids) {
  std::string text;
  for (int pid : pids) text += (text.empty() ? "" : " ") + std::to_string(pid);
  return text.empty() ? kNone : text;
}

// Seconds since a wall-clock time, never below 0 (a clock set back).
long long Ago(long long when) {
  const long long now = static_cast<long long>(time(nullptr));
  return now > when ? now - when : 0;
}

void PrintText(const tpSTATUS& status) {
  printf(kLine, "PROGRAM", "STATE", "UPTIME", "STARTS", "LAST END", "LOOP", "PID(S)");
  for (const tpSTATUS_LINE& line : status.lines) {
    const tpRUN_RECORD* r = line.record;
    std::string starts = kNone, end = kNone, loop = kNone;
    if (status.daemon) {
      starts = std::to_string(r != nullptr ? r->starts : 0);
      loop = r != nullptr && r->crash_loop ? "yes" : "no";
      if (r != nullptr && r->ended) {
        end = EndCause(r->wait_status) + ", " + Duration(Ago(r->last_end)) + " ago";
      }
    }
    printf(kLine, line.row->label.c_str(), line.state.c_str(), Duration(line.uptime).c_str(),
           starts.c_str(), end.c_str(), loop.c_str(), PidsText(line.pids).c_str());
  }
}

// Unknown values are null.
Json LineJson(const tpSTATUS& status, const tpSTATUS_LINE& line) {
  const tpRUN_RECORD* r = line.record;
  Json pids = Json::array();
  for (int pid : line.pids) pids.push_back(pid);
  Json last_end = nullptr;
  if (r != nullptr && r->ended) {
    last_end = Json::object({{"at", r->last_end},
                             {"ago_seconds", Ago(r->last_end)},
                             {"cause", EndCause(r->wait_status)}});
  }
  const bool known = status.daemon;
  return Json::object({{"program", line.row->label},
                       {"state", line.state},
                       {"pids", pids},
                       {"uptime_seconds", line.uptime >= 0 ? Json(line.uptime) : Json(nullptr)},
                       {"starts", known ? Json(r != nullptr ? r->starts : 0) : Json(nullptr)},
                       {"starts_last_minute",
                        known ? Json(r != nullptr ? r->starts_last_minute : 0) : Json(nullptr)},
                       {"crash_loop", known ? Json(r != nullptr && r->crash_loop) : Json(nullptr)},
                       {"last_end", known ? last_end : Json(nullptr)}});
}

void PrintJson(const tpSTATUS& status) {
  Json programs = Json::array();
  for (const tpSTATUS_LINE& line : status.lines) programs.push_back(LineJson(status, line));
  Json daemon = Json::object({{"running", status.daemon}});
  daemon["pid"] = status.daemon ? Json(status.file.pid) : Json(nullptr);
  daemon["started"] = status.daemon ? Json(status.file.daemon_started) : Json(nullptr);
  daemon["crash_loop_starts"] = status.file.crash_loop_starts;
  printf("%s\n", u_json_dump(Json::object({{"daemon", daemon}, {"programs", programs}})).c_str());
}

}  // namespace

void PrintStatus(bool json) {
  tpSTATUS status;
  Collect(&status, true);
  if (json) {
    PrintJson(status);
  } else {
    PrintText(status);
  }
  fflush(stdout);
}

std::string ServiceManagerStatus() {
  tpSTATUS status;
  Collect(&status, false);
  int counted = 0, running = 0;
  std::string down;
  for (const tpSTATUS_LINE& line : status.lines) {
    if (!line.row->counted) continue;
    ++counted;
    if (line.state == kRunning) {
      ++running;
    } else {
      down += (down.empty() ? "" : ", ") + line.row->label;
    }
  }
  std::string text =
      std::to_string(running) + " of " + std::to_string(counted) + " programs running";
  if (!down.empty()) text += "; down: " + down;
  return text;
}

}  // namespace VORN
