// The service supervisors on the common loop (one thread per program, started
// again about 100 ms after it ends), the access server with its cloud switch,
// the memory-scaled FastCGI workers, the network service and the update
// program. Their rows are in the suite's table (VORNWd_catalog.cpp).
#include "supervisor/CloudConfig.h"
#include "supervisor/ThreadRetry.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_loops.h"
#include "supervisor/VORNWd_run.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

namespace VORN {
namespace {

// Access server.
constexpr const char kArdexCloud[] = "ARDEX SERVER CLOUD";

// Update program.
constexpr const char kUpdateMissing[] = "Nao existe: ";
constexpr int kUpdateMissingPauseMs = 30000;
constexpr int kUpdatePauseMs = 15000;

void StartLoop(tpSVC id) {
  const tpSERVICE& service = Service(id);
  StartServiceLoop(service, service.starter);
}

// origin: the starter's signature, which the loop's records name.
[[noreturn]] void ArdexLoop(const char* origin) {
  const tpSERVICE& local = Service(tpSVC::ardex);
  const tpSERVICE& cloud = Service(tpSVC::ardex_cloud);
  sSystem::SetThreadName(local.thread);
  if (!CloudConfig::Device().ArdexInCloud()) PassForever(local);
  LOGI_AS(origin) << kArdexCloud;
  sSystem::KillAll(cloud.image);
  PassForever(cloud);
}

void UpdatePass(const char* origin) {
  const tpSERVICE& update = Service(tpSVC::update);
  const u_string path = ServiceProgram(update);
  if (!sPath::FileExists(path)) {
    LOGW_AS(origin) << kUpdateMissing << path;
    sSystem::Sleep(kUpdateMissingPauseMs);
    return;
  }
  LOGI_AS(origin) << RecordText(kRecordStart, path.c_str());
  sSystem::CheckExecute(path.c_str(), update.image, nullptr);
  LOGI_AS(origin) << RecordText(kRecordStoped, path.c_str());
  sSystem::Sleep(kUpdatePauseMs);
}

}  // namespace

// ---- Starters ----------------------------------------------------------------

void VORNWd::devices() {
  VORN_TRACE("%s", kRecordDots);
  StartLoop(tpSVC::devices);
}

void VORNWd::devices2() {
  VORN_TRACE("%s", kRecordDots);
  StartLoop(tpSVC::devices2);
}

void VORNWd::halvo() {
  VORN_TRACE("%s", kRecordDots);
  StartLoop(tpSVC::halvo);
}

void VORNWd::fendrolpr() {
  LOGI << kRecordDots;
  StartLoop(tpSVC::fendrolpr);
}

void VORNWd::qorcs() {
  VORN_TRACE("%s", kRecordDots);
  ServiceLoop(Service(tpSVC::qorcs));
}

void VORNWd::update() {
  LOGI << kRecordDots;
  StartThread("update", [] {
    sSystem::SetThreadName(Service(tpSVC::update).thread);
    for (;;) UpdatePass(Service(tpSVC::update).origin);
  });
}

void VORNWd::ardex() {
  LOGI << kRecordDots;
  StartThread("ardex", [] { ArdexLoop(Service(tpSVC::ardex).origin); });
}

void VORNWd::ardex_fcgi() {
  const tpSERVICE& fcgi = Service(tpSVC::ardex_fcgi);
  sSystem::SetThreadName(fcgi.thread);
  if (haproxy_configured()) {
    StartInstances(fcgi);
    return;
  }
  VORN_TRACE("%s", kRecordDots);
  PassForever(fcgi);
}

void VORNWd::qornetwork() {
  LOGI << kRecordDots;
  const tpSERVICE& network = Service(tpSVC::qornetwork);
  sSystem::SetThreadName(network.thread);
  StartLauncher(ServiceProgram(network), network.image, network.args);
}

}  // namespace VORN
