// The supervision patterns the services share, each written once
// (VORNWd_loops.cpp): the common loop, the start of an instance set, and the
// probe pass of the programs looked for at every pass rather than waited on.
// A service is a row of the suite's table (VORNWd_catalog.h) plus, for a
// probed one, a probe row of what differs. Any supervising thread may call
// them; they share nothing but the log and the run records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "supervisor/VORNWd_catalog.h"
#include "utils/u_string.h"

namespace VORN {

// ---- The common loop ---------------------------------------------------------

// One pass of the common loop: the record before, CheckExecute, the record
// after, the own pause; records name the row's origin. Blocks: while the
// program runs, plus the pauses.
void ServicePass(const tpSERVICE& service, const u_string& full_path);
// Starts the common loop of service on a thread of its own ("what" names it
// in thread errors) and returns at once.
void StartServiceLoop(const tpSERVICE& service, const char* what);
// The common loop on the calling thread: names it, then passes for ever.
[[noreturn]] void ServiceLoop(const tpSERVICE& service);
// The passes of the common loop for ever, on a thread its caller has named
// (a service that chooses among its rows first: cloud or local program).
[[noreturn]] void PassForever(const tpSERVICE& service);

// ---- Steps of the run sequence -------------------------------------------------

// Starts one step from its row: the row's start (a starter of VORNWd, a
// thread body's thread, the front proxy's launcher), or, for a common-loop
// row without one, the debug trace "..." under the step's name and its loop
// on a thread of its own. The run sequence and the console menu start
// through it. Returns at once, except where the row's start blocks.
void StartStep(VORNWd* wd, const tpSERVICE& step);

// ---- Instance sets -------------------------------------------------------------

// Hands each instance of the row's set wanted on this machine to a launcher
// of its own, paced by the set's pause. Returns once all are handed over.
void StartInstances(const tpSERVICE& service);
// The walk of StartInstances with its two outside calls given: for each
// instance in order, memory() is read afresh (the machine's memory may be
// reported differently by then) and, when the instance is wanted, start gets
// its arguments, followed by the set's pause.
void StartInstancesWith(const tpINSTANCE_SET& set, std::uint64_t (*memory)(),
                        const std::function<void(const std::string& args)>& start);

// ---- The probe pass --------------------------------------------------------------

// A program probed at every pass rather than waited on: missing, say so and
// pause; running, say so and pause; else start it, then the start's pause;
// then the pass's own pause. A start is the probe's own (clean up, then run
// without waiting for the program: nginx, php-fpm, asterisk, the VPN server)
// or, by default, a run to its end, recorded: the clean-up, a debug trace of
// the command, the row's record before, the command waited for as a start of
// its run record, the row's record after. Each program is a row of what
// differs, written with the named setters below
// (ProbeOf(tpSVC::nginx).Missing(...).Running(...)).
struct tpPROBE_NOTE {
  const char* record = nullptr;  // "%s": the program file (or image, below)
  int pause_ms = 0;
  bool warning = false;   // logged at warning, else at info
  bool of_image = false;  // "%s" is the row's image
};
constexpr tpPROBE_NOTE Warn(const char* record, int pause_ms) {
  return {record, pause_ms, true, false};
}
constexpr tpPROBE_NOTE Inform(const char* record, int pause_ms) {
  return {record, pause_ms, false, false};
}
constexpr tpPROBE_NOTE InformOfImage(const char* record, int pause_ms) {
  return {record, pause_ms, false, true};
}

struct tpPROBED {
  tpSVC id = tpSVC::nginx;        // its row: how it is found, its records and run record
  const char* program = nullptr;  // the file that must exist; null: the row's program
  // The existence test of program (null: ProgramFileExists), or, where a
  // pass needs more than one file, ready: false when it has said why (a
  // trace or record naming origin) and paused.
  bool (*exists)(const char* program) = nullptr;
  bool (*ready)(const char* origin) = nullptr;
  tpPROBE_NOTE missing;
  bool (*runs)() = nullptr;  // null: RowRuns of the row
  tpPROBE_NOTE running;
  const char* command = nullptr;  // null: the row's command, else its program
  // The probe's own start (recorded as one start); null: a run to its end.
  void (*start)(const char* origin, const tpPROBED& probed) = nullptr;
  void (*clean_up)(const char* origin) = nullptr;  // before a run to its end
  const char* trace = nullptr;                     // "%s": the command run to its end
  int started_pause_ms = 0;                        // after a start or a run
  int pass_pause_ms = 0;

  // Defined before the setters: a constant evaluation of a setter needs it
  // defined at that point (clang holds to this).
  template <typename T>
  constexpr tpPROBED With(T tpPROBED::*field, T value) const {
    tpPROBED p = *this;
    p.*field = value;
    return p;
  }

  constexpr tpPROBED Program(const char* file) const { return With(&tpPROBED::program, file); }
  constexpr tpPROBED Exists(bool (*test)(const char*)) const {
    return With(&tpPROBED::exists, test);
  }
  constexpr tpPROBED Ready(bool (*test)(const char*)) const { return With(&tpPROBED::ready, test); }
  constexpr tpPROBED Missing(tpPROBE_NOTE note) const { return With(&tpPROBED::missing, note); }
  constexpr tpPROBED Runs(bool (*test)()) const { return With(&tpPROBED::runs, test); }
  constexpr tpPROBED Running(tpPROBE_NOTE note) const { return With(&tpPROBED::running, note); }
  constexpr tpPROBED Command(const char* text) const { return With(&tpPROBED::command, text); }
  constexpr tpPROBED Start(void (*how)(const char*, const tpPROBED&),
                           int pause_after_ms = 0) const {
    return With(&tpPROBED::start, how).With(&tpPROBED::started_pause_ms, pause_after_ms);
  }
  constexpr tpPROBED RunToEnd(void (*clean)(const char*), const char* trace_text,
                              int pause_after_ms) const {
    return With(&tpPROBED::start, static_cast<void (*)(const char*, const tpPROBED&)>(nullptr))
        .With(&tpPROBED::clean_up, clean)
        .With(&tpPROBED::trace, trace_text)
        .With(&tpPROBED::started_pause_ms, pause_after_ms);
  }
  constexpr tpPROBED Pass(int pause_ms) const { return With(&tpPROBED::pass_pause_ms, pause_ms); }
};
// The probe row of a catalogued program, to be completed by the setters.
constexpr tpPROBED ProbeOf(tpSVC id) {
  tpPROBED p;
  p.id = id;
  return p;
}
// The command a probe starts: its own, else its row's, else the row's program.
const char* ProbeCommand(const tpPROBED& probed);
// The existence test of the probed servers' program files (u_FileExists).
bool ProgramFileExists(const char* program);
// The existence test of a program that has none: always true.
bool NoFileTest(const char* program);
// One probe pass; records and traces name origin, the signature of the
// loop's thread body. A start counts in the program's run record (its row's
// image, else its first probe text). Blocks: the pauses, and a run to its end.
void ProbePass(const tpPROBED& probed, const char* origin);

// Runs command through the shell to its end as a start of the program whose
// run record is key, and records how it ended. Returns the wait status, as
// sConsole::Execute does. Blocks: while the program runs.
int ExecuteRecorded(const char* key, const char* command);

// The plain name of a function signature, as __func__ gives it and the trace
// headers show it: "VORN::VORNWd::tembra2" -> "tembra2".
const char* PlainName(const char* origin);

}  // namespace VORN
