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

void StartInstances(const tpSERVICE& service) {
  const u_string program = ServiceProgram(service);
  const tpINSTANCE_SET& set = *service.instances;
  for (const std::string& args : InstanceArgs(set, sSystem::PhysicalMemory())) {
    StartLauncher(program, service.image, args);
    if (set.pause_ms > 0) sSystem::Sleep(set.pause_ms);
  }
}

bool ProgramFileExists(const char* program) { return u_FileExists(program) != 0; }

void ProbePass(const tpPROBED& probed, const char* origin) {
  const auto severity = [](bool warning) {
    return warning ? log::Severity::warning : log::Severity::info;
  };
  if (!probed.exists(probed.program)) {
    VORN_LOG_AS(severity(probed.missing_is_warning), origin)
        << RecordText(probed.missing, probed.program);
    sSystem::Sleep(probed.missing_pause_ms);
  } else if (probed.runs()) {
    VORN_LOG_AS(severity(probed.running_is_warning), origin) << probed.running;
    sSystem::Sleep(probed.running_pause_ms);
  } else {
    RecordStart(probed.key);
    probed.start(origin, probed);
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
