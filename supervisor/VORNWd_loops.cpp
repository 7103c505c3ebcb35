// The supervision patterns the services share: the common loop, the start of
// an instance set, and the probe pass of the programs that are looked for
// rather than waited on. Each exists once; a service is a row of what differs.
#include "supervisor/VORNWd_loops.h"

#include <cstring>

#include "supervisor/ThreadRetry.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_records.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

namespace VORN {

void ServicePass(const tpSERVICE& service, const u_string& full_path) {
  // The records name the service's starter, as the starter's own loop would.
  if (service.before != nullptr)
    LOGI_AS(service.origin) << RecordText(service.before, full_path.c_str());
  sSystem::CheckExecute(full_path.c_str(), service.image, nullptr);
  if (service.after != nullptr)
    LOGI_AS(service.origin) << RecordText(service.after, full_path.c_str());
  if (service.pause_after_ms > 0) sSystem::Sleep(service.pause_after_ms);
}

void StartStep(VORNWd* wd, const tpSERVICE& step) {
  if (step.start != nullptr) {
    step.start(wd);
    return;
  }
  VORN_TRACE_AS(step.starter, "%s", kRecordDots);
  StartServiceLoop(step, step.starter);
}

void PassForever(const tpSERVICE& service) {
  const u_string full_path = ServiceProgram(service);
  for (;;) ServicePass(service, full_path);
}

void ServiceLoop(const tpSERVICE& service) {
  sSystem::SetThreadName(service.thread);
  PassForever(service);
}

void StartServiceLoop(const tpSERVICE& service, const char* what) {
  StartThread(what, [&service] { ServiceLoop(service); });
}

void StartInstancesWith(const tpINSTANCE_SET& set, std::uint64_t (*memory)(),
                        const std::function<void(const std::string& args)>& start) {
  std::string args;
  for (size_t i = 0; i < set.count; ++i) {
    if (!InstanceWanted(set.instances[i], memory(), &args)) continue;
    start(args);
    if (set.pause_ms > 0) sSystem::Sleep(set.pause_ms);
  }
}

void StartInstances(const tpSERVICE& service) {
  const u_string program = ServiceProgram(service);
  StartInstancesWith(*service.instances, sSystem::PhysicalMemory,
                     [&](const std::string& args) { StartLauncher(program, service.image, args); });
}

const char* ProbeCommand(const tpPROBED& probed) {
  const tpSERVICE& row = Service(probed.id);
  if (probed.command != nullptr) return probed.command;
  return row.command != nullptr ? row.command : row.program;
}

bool ProgramFileExists(const char* program) { return u_FileExists(program) != 0; }

bool NoFileTest(const char*) { return true; }

const char* PlainName(const char* origin) {
  const char* colon = strrchr(origin, ':');
  return colon != nullptr ? colon + 1 : origin;
}

namespace {

const char* RecordKey(const tpSERVICE& row) {
  return row.image != nullptr ? row.image : row.texts[0];
}

// Records the note and returns its pause, which the pass sleeps together
// with its own.
int Note(const tpPROBE_NOTE& note, const char* origin, const tpSERVICE& row, const char* program) {
  const log::Severity severity = note.warning ? log::Severity::warning : log::Severity::info;
  VORN_LOG_AS(severity, origin) << RecordText(note.record, note.of_image ? row.image : program);
  return note.pause_ms;
}

// False when the pass goes no further; *pause_ms is then what was noted.
bool Ready(const tpPROBED& probed, const char* origin, const tpSERVICE& row, const char* program,
           int* pause_ms) {
  if (probed.ready != nullptr) return probed.ready(origin);
  if ((probed.exists != nullptr ? probed.exists : ProgramFileExists)(program)) return true;
  *pause_ms = Note(probed.missing, origin, row, program);
  return false;
}

void RunToEnd(const tpPROBED& probed, const char* origin, const tpSERVICE& row,
              const char* program) {
  const char* command = ProbeCommand(probed);
  if (probed.clean_up != nullptr) probed.clean_up(origin);
  if (probed.trace != nullptr) VORN_TRACE_AS(PlainName(origin), probed.trace, command);
  if (row.before != nullptr) LOGI_AS(origin) << RecordText(row.before, program);
  ExecuteRecorded(RecordKey(row), command);
  if (row.after != nullptr) LOGI_AS(origin) << RecordText(row.after, program);
}

}  // namespace

void ProbePass(const tpPROBED& probed, const char* origin) {
  const tpSERVICE& row = Service(probed.id);
  const u_string row_program = ServiceProgram(row);
  const char* program = probed.program != nullptr ? probed.program : row_program.c_str();
  // The situation's pause and the pass's own follow each other with nothing
  // between: one sleep, so an idle pass wakes its thread once.
  int pause_ms = 0;
  if (!Ready(probed, origin, row, program, &pause_ms)) {
    // said; paused below
  } else if (probed.runs != nullptr ? probed.runs() : RowRuns(row)) {
    pause_ms = Note(probed.running, origin, row, program);
  } else {
    if (probed.start != nullptr) {
      RecordStart(RecordKey(row));
      probed.start(origin, probed);
    } else {
      RunToEnd(probed, origin, row, program);
    }
    pause_ms = probed.started_pause_ms;
  }
  sSystem::Sleep(pause_ms, probed.pass_pause_ms);
}

int ExecuteRecorded(const char* key, const char* command) {
  tpRUN_EVENT event;
  event.image = key;
  RecordRunEvent(event);
  event.wait_status = sConsole::Execute(command);
  event.ended = true;
  RecordRunEvent(event);
  return event.wait_status;
}

}  // namespace VORN
