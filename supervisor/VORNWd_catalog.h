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
  // The VORNWd member that starts it: its records name "VORN::VORNWd::" and
  // this, and it names the step in thread errors.
  const char* starter;
  // The step's start when it leads its group; null on the rows that follow
  // it and on a common-loop row started by the run sequence itself.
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
// The signature its records name: "VORN::VORNWd::" and the starter.
std::string ServiceOrigin(const tpSERVICE& service);

// The arguments of each instance of set wanted on a machine with this much
// memory (bytes), in start order ("-port 9190", ...).
std::vector<std::string> InstanceArgs(const tpINSTANCE_SET& set, std::uint64_t memory);

// ---- The patterns every supervisor shares (VORNWd_loops.cpp) -----------------

// One pass of the common loop: the record before, CheckExecute, the record
// after, the own pause. Blocks: while the program runs, plus the pauses.
void ServicePass(const tpSERVICE& service, const u_string& full_path);
// Starts the common loop of service on a thread of its own ("what" names it
// in thread errors) and returns at once.
void StartServiceLoop(const tpSERVICE& service, const char* what);
// The common loop on the calling thread: names it, then passes for ever.
[[noreturn]] void ServiceLoop(const tpSERVICE& service);
// Hands each instance of the row's set wanted on this machine to a launcher
// of its own, paced by the set's pause. Returns once all are handed over.
void StartInstances(const tpSERVICE& service);

// A server probed at every pass rather than waited on: missing, say so and
// pause; running, say so and pause; else clean up and start it. Then the
// pass's own pause. Each server is a row of what differs.
struct tpPROBED {
  const char* key;      // its run record: the program's "-status" row
  const char* program;  // the file that must exist
  bool (*exists)(const char* program);
  bool missing_is_warning;
  const char* missing;  // record, "%s": the program
  int missing_pause_ms;
  bool (*runs)();
  bool running_is_warning;
  const char* running;  // record
  int running_pause_ms;
  const char* command;                                        // the start command
  void (*start)(const char* origin, const tpPROBED& probed);  // clean up, run command
  int pass_pause_ms;
};
// The existence test of the probed servers' program files (u_FileExists).
bool ProgramFileExists(const char* program);
// One probe pass; records name origin, the signature of the loop's thread body.
// A start counts in the server's run record.
void ProbePass(const tpPROBED& probed, const char* origin);

// Runs command through the shell to its end as a start of the program whose
// run record is key, and records how it ended. Returns the wait status, as
// sConsole::Execute does. Blocks: while the program runs.
int ExecuteRecorded(const char* key, const char* command);

// text with its "%s" replaced by value; a text without "%s" stays as it is.
std::string RecordText(const char* text, const char* value);

}  // namespace VORN
