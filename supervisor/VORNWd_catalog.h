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
#include <functional>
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
// The signature its records name: "VORN::VORNWd::" and the starter.
std::string ServiceOrigin(const tpSERVICE& service);

// How a row's program is found: the one rule of the supervisors and of
// "-status", so the two never disagree. The pids of table the row's probe
// accepts go into *pids (cleared first); true when the program runs. A
// launcher's arguments may show in any process, as its two finders look
// one after the other.
bool RowRunsIn(const tpSERVICE& row, const std::vector<tpPROCESS>& table, std::vector<int>* pids);
// RowRunsIn over the process table as it is now. A table that cannot be read
// counts as running, as for every finder: nothing is killed or started blind.
// Blocks: one read of /proc.
bool RowRuns(const tpSERVICE& row);

// The arguments of each instance of set wanted on a machine with this much
// memory (bytes), in start order ("-port 9190", ...).
std::vector<std::string> InstanceArgs(const tpINSTANCE_SET& set, std::uint64_t memory);
// True when instance runs on a machine with this much memory (strictly more
// than its threshold, unsigned, in bytes); args := its arguments either way.
bool InstanceWanted(const tpINSTANCE& instance, std::uint64_t memory, std::string* args);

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
// The walk of StartInstances with its two outside calls given: for each
// instance in order, memory() is read afresh (the machine's memory may be
// reported differently by then) and, when the instance is wanted, start gets
// its arguments, followed by the set's pause.
void StartInstancesWith(const tpINSTANCE_SET& set, std::uint64_t (*memory)(),
                        const std::function<void(const std::string& args)>& start);

// A server probed at every pass rather than waited on: missing, say so and
// pause; running, say so and pause; else clean up, start it and pause. Then
// the pass's own pause. Each server is a row of what differs, written with
// the named setters below (ProbeOf(tpSVC::nginx).Missing(...).Running(...)).
struct tpPROBE_NOTE {
  const char* record = nullptr;  // "%s": the program file
  int pause_ms = 0;
  bool warning = false;  // logged at warning, else at info
};
constexpr tpPROBE_NOTE Warn(const char* record, int pause_ms) { return {record, pause_ms, true}; }
constexpr tpPROBE_NOTE Inform(const char* record, int pause_ms) {
  return {record, pause_ms, false};
}

struct tpPROBED {
  tpSVC id = tpSVC::nginx;                        // its row: how it is found and its run record
  const char* program = nullptr;                  // the file that must exist; null: the row's
  bool (*exists)(const char* program) = nullptr;  // null: ProgramFileExists
  tpPROBE_NOTE missing;
  bool (*runs)() = nullptr;  // null: RowRuns of the row
  tpPROBE_NOTE running;
  const char* command = nullptr;  // the start command; null: the row's
  void (*start)(const char* origin, const tpPROBED& probed) = nullptr;  // clean up, run
  int started_pause_ms = 0;                                             // after a start
  int pass_pause_ms = 0;

  constexpr tpPROBED Program(const char* file) const {
    tpPROBED p = *this;
    p.program = file;
    return p;
  }
  constexpr tpPROBED Exists(bool (*test)(const char*)) const {
    tpPROBED p = *this;
    p.exists = test;
    return p;
  }
  constexpr tpPROBED Missing(tpPROBE_NOTE note) const {
    tpPROBED p = *this;
    p.missing = note;
    return p;
  }
  constexpr tpPROBED Runs(bool (*test)()) const {
    tpPROBED p = *this;
    p.runs = test;
    return p;
  }
  constexpr tpPROBED Running(tpPROBE_NOTE note) const {
    tpPROBED p = *this;
    p.running = note;
    return p;
  }
  constexpr tpPROBED Start(void (*how)(const char*, const tpPROBED&),
                           int pause_after_ms = 0) const {
    tpPROBED p = *this;
    p.start = how;
    p.started_pause_ms = pause_after_ms;
    return p;
  }
  constexpr tpPROBED Command(const char* text) const {
    tpPROBED p = *this;
    p.command = text;
    return p;
  }
  constexpr tpPROBED Pass(int pause_ms) const {
    tpPROBED p = *this;
    p.pass_pause_ms = pause_ms;
    return p;
  }
};
// The probe row of a catalogued server, to be completed by the setters.
constexpr tpPROBED ProbeOf(tpSVC id) {
  tpPROBED p;
  p.id = id;
  return p;
}
// The command a probe starts: its own, else its row's.
const char* ProbeCommand(const tpPROBED& probed);
// The existence test of the probed servers' program files (u_FileExists).
bool ProgramFileExists(const char* program);
// One probe pass; records name origin, the signature of the loop's thread body.
// A start counts in the server's run record (its row's image, else its first
// probe text).
void ProbePass(const tpPROBED& probed, const char* origin);

// Runs command through the shell to its end as a start of the program whose
// run record is key, and records how it ended. Returns the wait status, as
// sConsole::Execute does. Blocks: while the program runs.
int ExecuteRecorded(const char* key, const char* command);

// text with its "%s" replaced by value; a text without "%s" stays as it is.
std::string RecordText(const char* text, const char* value);

}  // namespace VORN
