// The supervision patterns the services share: the common loop, the start of
// an instance set, and the probe pass of the servers that are looked for
// rather than waited on. Each exists once; a service is a row of what differs.
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_catalog.h"
#include "supervisor/VORNWd_records.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

namespace VORN {

void ServicePass(const tpSERVICE& service, const u_string& full_path) {
  // The records name the service's starter, as the starter's own loop would.
  if (service.before != nullptr)
    LOGI_AS(ServiceOrigin(service).c_str()) << RecordText(service.before, full_path.c_str());
  sSystem::CheckExecute(full_path.c_str(), service.image, nullptr);
  if (service.after != nullptr)
    LOGI_AS(ServiceOrigin(service).c_str()) << RecordText(service.after, full_path.c_str());
  if (service.pause_after_ms > 0) sSystem::Sleep(service.pause_after_ms);
}

void ServiceLoop(const tpSERVICE& service) {
  sSystem::SetThreadName(service.thread);
  const u_string full_path = ServiceProgram(service);
  for (;;) ServicePass(service, full_path);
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
  return probed.command != nullptr ? probed.command : Service(probed.id).command;
}

bool ProgramFileExists(const char* program) { return u_FileExists(program) != 0; }

namespace {

void Note(const tpPROBE_NOTE& note, const char* origin, const char* program) {
  const log::Severity severity = note.warning ? log::Severity::warning : log::Severity::info;
  VORN_LOG_AS(severity, origin) << RecordText(note.record, program);
  sSystem::Sleep(note.pause_ms);
}

}  // namespace

void ProbePass(const tpPROBED& probed, const char* origin) {
  const tpSERVICE& row = Service(probed.id);
  const char* program = probed.program != nullptr ? probed.program : row.program;
  const bool exists = (probed.exists != nullptr ? probed.exists : ProgramFileExists)(program);
  if (!exists) {
    Note(probed.missing, origin, program);
  } else if (probed.runs != nullptr ? probed.runs() : RowRuns(row)) {
    Note(probed.running, origin, program);
  } else {
    RecordStart(row.image != nullptr ? row.image : row.texts[0]);
    probed.start(origin, probed);
    if (probed.started_pause_ms > 0) sSystem::Sleep(probed.started_pause_ms);
  }
  if (probed.pass_pause_ms > 0) sSystem::Sleep(probed.pass_pause_ms);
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
