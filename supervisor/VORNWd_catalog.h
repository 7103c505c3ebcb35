// The suite: every program the daemon keeps, one row each, in the order the
// run sequence starts them. The run sequence, the common loop, "-status", the
// tests' fake world and the benchmarks all read this one table, so a program
// is added in one place. A row that leads its group (the first row of a
// starter) is one step of the run sequence; the rows after it with the same
// starter are programs that step's threads keep too.
// Code reaches a row by its tpSVC value, never by a name text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/sSystem.h"
#include "utils/u_string.h"

namespace VORN {

class VORNWd;

// The records of the common loop, defined once ("%s": the program's path).
inline constexpr char kRecordStart[] = "Start: %s";
inline constexpr char kRecordStopped[] = "Stopped: %s";
inline constexpr char kRecordStoped[] = "Stoped: %s";  // spelled so for halvo and update
inline constexpr char kRecordDots[] = "...";

// Where a program lies.
enum class tpDIR {
  application,  // the application's bin directory
  cloud,        // the cloud programs' bin directory
  update,       // the update program's bin directory
  fixed,        // the row's own full path (`program`)
  none,         // a system tool found on PATH, or no program
};

// How the supervisor, and "-status" after it, tells that the program runs.
enum class tpPROBE {
  name,      // a process with the program name (CheckExecute and the loops like it)
  launcher,  // a launcher: the name followed by the arguments (each instance)
  command,   // a process whose command line holds one of the probe texts
  tunnel,    // the VPN client's tunnel: its command on the entry's file
  none,      // no program of its own
};

// How the row's program is kept.
enum class tpLOOP {
  common,  // the common loop: record, CheckExecute, record, own pause
  own,     // the starter's own code
};

// One member of a memory-scaled instance set.
struct tpINSTANCE {
  const char* format;  // the arguments, "%d": the port
  int port;
  std::uint64_t above;  // started when the machine has more memory (bytes); 0: always
};

// A program run as several instances by launchers (front-proxy mode).
struct tpINSTANCE_SET {
  const tpINSTANCE* instances;
  size_t count;
  int pause_ms;  // between two instance starts
};

// Every row, by the name of its program in the suite.
enum class tpSVC {
  front_proxy,
  devices2,
  olvex,
  quasel,
  zupa_bridge,
  qorcs,
  ardex_fcgi,
  qormonitor,
  olvex_cloud,
  vorn_messenger,
  tembra,
  tembra_cs,
  tembra2,
  halvo,
  ardex,
  ardex_cloud,
  ardex_messenger,
  nginx,
  php_fpm,
  bridge,
  fendro,
  fendro_cs,
  fendrolpr,
  vpn_server,
  qorinternet,
  qornetwork,
  asterisk,
  log_clean,
  vpn_tunnel,
  update,
  devices,
  vorn_wpp,
  zupa_telegram,
  wpp_ctw,
  track_email,
  wpp_server,
};

struct tpSERVICE {
  tpSVC id;
  // The step of the run sequence it belongs to: it names the step in thread
  // errors and heads the step's debug trace.
  const char* starter;
  // The signature of the function its log records name (the starter, thread
  // body or loop that supervises it). The table names only functions that
  // exist: it is built from the functions themselves.
  const char* origin;
  // The step's start when it leads its group; null on the rows that follow
  // it and on a common-loop row without a starter of its own, which the run
  // sequence starts on the common loop itself.
  void (*start)(VORNWd* wd);
  const char* thread;  // the name its supervising thread registers
  const char* image;   // the program name looked for; null when none
  tpDIR dir;
  const char* program;  // full path for tpDIR::fixed
  tpLOOP loop;
  const char* before;  // record before each common-loop run
  const char* after;   // record after each common-loop run
  int pause_after_ms;  // own pause after each run
  const char* args;    // a launcher's fixed arguments
  const tpINSTANCE_SET* instances;
  tpPROBE probe;
  const char* texts[2];  // tpPROBE::command: the texts looked for (null: unused)
  // Runs only where the device is set up for it (the front proxy, a cloud
  // switch, a VPN entry or server configuration, the messaging server).
  bool optional = false;
  // The shell command that starts it when it is not started by its program
  // path (a probed server, a command run to its end); null otherwise.
  const char* command = nullptr;
};

// The whole table in start order; *count := rows.
const tpSERVICE* Suite(size_t* count);
// The row of id.
const tpSERVICE& Service(tpSVC id);
// The rows of the group id leads (id first), in order.
std::vector<const tpSERVICE*> Group(tpSVC id);
// True when the row is one step of the run sequence (a copy of a row, outside
// the table, counts as one).
bool LeadsGroup(const tpSERVICE& service);

// The directory text of dir (ends in "/"); empty for fixed and none.
u_string ServiceDirectory(tpDIR dir);
// The program file of a row: its directory and image, or its fixed path;
// empty when it has none.
u_string ServiceProgram(const tpSERVICE& service);
// How a row's program is found: the one rule of the supervisors and of
// "-status", so the two never disagree. The pids of table the row's probe
// accepts go into *pids (cleared first); true when the program runs. A
// launcher's arguments may show in any process, as its two finders look
// one after the other.
bool RowRunsIn(const tpSERVICE& row, const std::vector<tpPROCESS>& table, std::vector<int>* pids);
// RowRunsIn over the process table as it is now. A table that cannot be read
// counts as running, as for every finder: nothing is killed or started blind.
// The calling thread holds the process found for the row (sProcessHandle)
// and, while that process runs on as the row's program, asks it alone:
// a process that shows the row running by itself stands for the table.
// Blocks: a few reads under /proc/<pid>, or one walk of /proc.
bool RowRuns(const tpSERVICE& row);

// The arguments of each instance of set wanted on a machine with this much
// memory (bytes), in start order ("-port 9190", ...).
std::vector<std::string> InstanceArgs(const tpINSTANCE_SET& set, std::uint64_t memory);
// True when instance runs on a machine with this much memory (strictly more
// than its threshold, unsigned, in bytes); args := its arguments either way.
bool InstanceWanted(const tpINSTANCE& instance, std::uint64_t memory, std::string* args);

// text with its "%s" replaced by value; a text without "%s" stays as it is.
std::string RecordText(const char* text, const char* value);

}  // namespace VORN
