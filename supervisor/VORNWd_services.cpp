// The service supervisors on the common loop (one thread per program, started
// again about 100 ms after it ends), the access server with its cloud switch,
// the memory-scaled FastCGI workers, the network service and the update
// program.
#include <cstring>

#include "supervisor/CloudConfig.h"
#include "supervisor/VORNWd.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

namespace VORN {
namespace {

constexpr const char kStart[] = "Start: %s";
constexpr const char kStopped[] = "Stopped: %s";
constexpr const char kStoped[] = "Stoped: %s";  // spelled so for halvo and update
constexpr const char kDots[] = "...";
// The scope of the starters, which name the records of their loops.
constexpr const char kStarterScope[] = "VORN::VORNWd::";

// The common-loop catalogue, in the order of the table of services.
const tpSERVICE kServices[] = {
    {"devices", "vorn-devices", "vorn-devices.exe", tpDIR::application, kStart, kStopped, 0},
    {"devices2", "vorn-devices2", "vorn-devices2.exe", tpDIR::application, kStart, kStopped, 0},
    {"halvo", "halvo", "halvo.exe", tpDIR::application, kStart, kStoped, 0},
    {"olvex", "olvex", "olvex.exe", tpDIR::application, nullptr, nullptr, 0},
    {"quasel", "quasel", "quasel.exe", tpDIR::application, nullptr, nullptr, 0},
    {"zupa_bridge", "zupa-bridge", "zupa-bridge.exe", tpDIR::application, nullptr, nullptr, 0},
    {"bridge", "hwbridge", "vorn-hwbridge.exe", tpDIR::application, nullptr, nullptr, 0},
    {"ardex_messenger", "amessenger", "ardex-messenger.exe", tpDIR::application, nullptr,
     nullptr, 0},
    {"qorinternet", "qinternet", "vorn-internet.exe", tpDIR::application, nullptr, nullptr, 0},
    {"fendrolpr", "fendrolpr", "fendrolpr.exe", tpDIR::application, kDots, nullptr, 0},
    {"qorcs", "vorncs", "vorn-cs.exe", tpDIR::cloud, nullptr, nullptr, 500},
    {"qormonitor", "vornmonitor", "vorn-monitor.exe", tpDIR::cloud, nullptr, nullptr, 0},
    {"olvex_cloud", "olvxcloud", "olvex-cloud.exe", tpDIR::cloud, nullptr, nullptr, 0},
    {"vorn_messenger", "vornmess", "vorn-messenger.exe", tpDIR::cloud, nullptr, nullptr, 0},
};

// Access server.
constexpr const char kArdexThread[] = "aserver";
constexpr const char kArdexCloudImage[] = "vorn-ardex-server-cs.exe";
constexpr const char kArdexLocalImage[] = "ardex-server.exe";
constexpr const char kArdexCloud[] = "ARDEX SERVER CLOUD";

// FastCGI workers.
constexpr const char kFcgiThread[] = "afcgi";
constexpr const char kFcgiImage[] = "ardex-fcgi.exe";
constexpr const char kPortArgs[] = "-port %d";
constexpr int kFcgiPauseMs = 500;
constexpr int kFcgiInstancePauseSeconds = 2;
constexpr unsigned long kGiB = 1073741824UL;

// An instance started when the machine has more memory than above bytes
// (always when always is set).
struct tpINSTANCE {
  int port;
  bool always;
  unsigned long above;
};
const tpINSTANCE kFcgiInstances[] = {
    {9190, true, 0}, {9191, false, 1 * kGiB}, {9192, false, 4 * kGiB}, {9193, false, 8 * kGiB}};

// Network service.
constexpr const char kNetworkThread[] = "qnetwork";
constexpr const char kNetworkImage[] = "vorn-network.exe";
constexpr const char kNetworkArgs[] = "-main";

// Update program.
constexpr const char kUpdateThread[] = "vorn-zupaup";
constexpr const char kUpdateImage[] = "vorn-zupaup.exe";
constexpr const char kUpdateMissing[] = "Nao existe: ";
constexpr int kUpdateMissingPauseMs = 30000;
constexpr int kUpdatePauseMs = 15000;

bool Wanted(const tpINSTANCE& instance, unsigned long memory) {
  return instance.always || memory > instance.above;
}

u_string PortArgs(int port) {
  u_string args;
  args.assign_format(kPortArgs, port);
  return args;
}

// text with its "%s" replaced by path; a text without "%s" stays as it is.
std::string RecordText(const char* text, const u_string& path) {
  std::string out = text;
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, path.str());
  return out;
}

u_string FullPath(const tpSERVICE& service) {
  return ServiceDirectory(service.dir).append(service.image);
}

[[noreturn]] void ServiceLoop(const tpSERVICE& service) {
  sSystem::SetThreadName(service.thread);
  const u_string full_path = FullPath(service);
  for (;;) ServicePass(service, full_path);
}

void StartServiceLoop(const char* starter) {
  const tpSERVICE* service = FindService(starter);
  StartThread(starter, [service] { ServiceLoop(*service); });
}

// origin: the starter's signature, which the loop's records name.
[[noreturn]] void ArdexLoop(const char* origin) {
  sSystem::SetThreadName(kArdexThread);
  if (CloudConfig::Device().ArdexInCloud()) {
    LOGI_AS(origin) << kArdexCloud;
    const u_string path = Files::VORNCS_BinPath(kArdexCloudImage);
    sSystem::KillAll(kArdexCloudImage);
    for (;;) sSystem::CheckExecute(path.c_str(), kArdexCloudImage, nullptr);
  }
  const u_string path = sPath::AppPathBin().append(kArdexLocalImage);
  for (;;) sSystem::CheckExecute(path.c_str(), kArdexLocalImage, nullptr);
}

void UpdatePass(const char* origin) {
  const u_string path = Files::UPDATE_BinPath(kUpdateImage);
  if (!sPath::FileExists(path)) {
    LOGW_AS(origin) << kUpdateMissing << path;
    sSystem::Sleep(kUpdateMissingPauseMs);
    return;
  }
  LOGI_AS(origin) << RecordText(kStart, path);
  sSystem::CheckExecute(path.c_str(), kUpdateImage, nullptr);
  LOGI_AS(origin) << RecordText(kStoped, path);
  sSystem::Sleep(kUpdatePauseMs);
}

void StartFcgiInstances(const u_string& path) {
  for (const tpINSTANCE& instance : kFcgiInstances) {
    if (!Wanted(instance, sSystem::PhysicalMemory())) continue;
    sSystem::ExecuteLooping(path, kFcgiImage, PortArgs(instance.port), "");
    sSystem::SleepSeconds(kFcgiInstancePauseSeconds);
  }
}

}  // namespace

u_string ServiceDirectory(tpDIR dir) {
  switch (dir) {
    case tpDIR::cloud:
      return Files::VORNCS_BinPath();
    case tpDIR::update:
      return Files::UPDATE_BinPath();
    case tpDIR::application:
      break;
  }
  return sPath::AppPathBin();
}

const tpSERVICE* ServiceCatalogue(size_t* count) {
  *count = sizeof kServices / sizeof kServices[0];
  return kServices;
}

const tpSERVICE* FindService(const char* starter) {
  for (const tpSERVICE& service : kServices) {
    if (strcmp(service.starter, starter) == 0) return &service;
  }
  return nullptr;
}

namespace {
std::string ServiceOrigin(const tpSERVICE& service) {
  return std::string(kStarterScope) + service.starter;
}
}  // namespace

void ServicePass(const tpSERVICE& service, const u_string& full_path) {
  // The records name the service's starter, as the starter's own loop would.
  if (service.before != nullptr)
    LOGI_AS(ServiceOrigin(service).c_str()) << RecordText(service.before, full_path);
  sSystem::CheckExecute(full_path.c_str(), service.image, nullptr);
  if (service.after != nullptr)
    LOGI_AS(ServiceOrigin(service).c_str()) << RecordText(service.after, full_path);
  if (service.pause_after_ms > 0) sSystem::Sleep(service.pause_after_ms);
}

std::vector<std::string> FcgiInstanceArgs(unsigned long memory) {
  std::vector<std::string> args;
  for (const tpINSTANCE& instance : kFcgiInstances) {
    if (Wanted(instance, memory)) args.push_back(PortArgs(instance.port).str());
  }
  return args;
}

// ---- Starters ----------------------------------------------------------------

void VORNWd::devices() {
  VORN_TRACE("...");
  StartServiceLoop("devices");
}

void VORNWd::devices2() {
  VORN_TRACE("...");
  StartServiceLoop("devices2");
}

void VORNWd::halvo() {
  VORN_TRACE("...");
  StartServiceLoop("halvo");
}

void VORNWd::olvex() {
  VORN_TRACE("...");
  StartServiceLoop("olvex");
}

void VORNWd::quasel() {
  VORN_TRACE("...");
  StartServiceLoop("quasel");
}

void VORNWd::zupa_bridge() {
  VORN_TRACE("...");
  StartServiceLoop("zupa_bridge");
}

void VORNWd::bridge() {
  VORN_TRACE("...");
  StartServiceLoop("bridge");
}

void VORNWd::ardex_messenger() {
  VORN_TRACE("...");
  StartServiceLoop("ardex_messenger");
}

void VORNWd::qorinternet() {
  VORN_TRACE("...");
  StartServiceLoop("qorinternet");
}

void VORNWd::fendrolpr() {
  LOGI << kDots;
  StartServiceLoop("fendrolpr");
}

void VORNWd::qormonitor() {
  VORN_TRACE("...");
  StartServiceLoop("qormonitor");
}

void VORNWd::olvex_cloud() {
  VORN_TRACE("...");
  StartServiceLoop("olvex_cloud");
}

void VORNWd::vorn_messenger() {
  VORN_TRACE("...");
  StartServiceLoop("vorn_messenger");
}

void VORNWd::qorcs() {
  VORN_TRACE("...");
  ServiceLoop(*FindService("qorcs"));
}

void VORNWd::update() {
  LOGI << kDots;
  StartThread("update", [] {
    sSystem::SetThreadName(kUpdateThread);
    for (;;) UpdatePass(__PRETTY_FUNCTION__);
  });
}

void VORNWd::ardex() {
  LOGI << kDots;
  StartThread("ardex", [] { ArdexLoop(__PRETTY_FUNCTION__); });
}

void VORNWd::ardex_fcgi() {
  sSystem::SetThreadName(kFcgiThread);
  const u_string path = sPath::AppPathBin().append(kFcgiImage);
  if (haproxy_configured()) {
    StartFcgiInstances(path);
    return;
  }
  VORN_TRACE("...");
  for (;;) {
    sSystem::CheckExecute(path.c_str(), kFcgiImage, nullptr);
    sSystem::Sleep(kFcgiPauseMs);
  }
}

void VORNWd::qornetwork() {
  LOGI << kDots;
  sSystem::SetThreadName(kNetworkThread);
  sSystem::ExecuteLooping(sPath::AppPathBin().append(kNetworkImage), kNetworkImage, kNetworkArgs,
                          "");
}

}  // namespace VORN
