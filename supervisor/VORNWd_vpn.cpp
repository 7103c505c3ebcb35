// VPN management: the client manager with its once-a-minute monitor, and the
// supervisor of the device's own OpenVPN server.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>

#include "supervisor/VORNWd.h"
#include "supervisor/runVpn.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sStorage.h"
#include "utils/sSystem.h"
#include "utils/u_result.h"

namespace VORN {
namespace {

// Client manager.
constexpr const char kManagerThread[] = "vpn";
constexpr const char kConfigFileFormat[] = "%scfg-%d";
constexpr const char kTunnelCommand[] = "openvpn --config ";
// openvpn logs to standard output for as long as it runs: kept, months of it
// would pile up in the daemon's memory.
constexpr const char kDiscardOutput[] = " > /dev/null";
constexpr const char kOpenvpnImage[] = "openvpn";
constexpr const char kSystemClientConfig[] = "/etc/openvpn/client.conf";
constexpr const char kStopSystemClient[] = "systemctl stop openvpn";
constexpr const char kDevIdInvalid[] = "DEV ID Invalido";
constexpr const char kCertInvalid[] = "ERRO. CERTIFICADO INVALIDO";
constexpr const char kCertWithdrawn[] = "ERRO. CERTIFICADO INVALIDO ou DESATIVADO";
constexpr const char kCertChanged[] = "ERRO. CERTIFICADO ALTERADO";
constexpr const char kAlreadyRunning[] = "JA ESTA RODANDO";
constexpr const char kTunnelFileFailed[] = "Arquivo do tunel VPN nao gravado: ";
constexpr const char kMonitorFailed[] = "Monitor da VPN nao criado: ";
constexpr const char kDots[] = "...";
constexpr int kRetrySeconds = 30;
constexpr int kMonitorSeconds = 60;
constexpr int kAlreadyRunningPauseMs = 5000;
constexpr int kThreadRetryMs = 1000;
constexpr int kKillAgainMs = 1000;
constexpr mode_t kTunnelFileMode = 0600;  // the file holds the tunnel's private key

// Server supervisor.
constexpr const char kServerThread[] = "OpenVpnS";
constexpr const char kServerConfig[] = "/etc/openvpn/server.conf";
constexpr const char kServerMissing[] = "/etc/openvpn/server.conf - O arquivo n\xE3o existe";
constexpr const char kServerStarting[] = "Executando OPENVPN";
constexpr const char kServerCommand[] = "openvpn --config /etc/openvpn/server.conf &>/dev/null";
// What the server's process (and its shell, before the shell's child has
// become openvpn) shows in the process table.
constexpr const char kServerProcessText[] = "openvpn --config /etc/openvpn/server.conf";
constexpr const char kServerRunning[] = "OPENVPN esta sendo executado";
constexpr int kServerPauseMs = 5000;
constexpr int kTunnelKillRounds = 16;
constexpr std::chrono::milliseconds kServerSettle{2000};
constexpr std::chrono::milliseconds kServerSettlePoll{10};

// Any openvpn on the machine, or the server's own start still on its way to
// becoming openvpn (its shell returns before the child has executed it).
bool AnyOpenvpnRuns() {
  return sSystem::FindProcess(kOpenvpnImage, nullptr) > 0 ||
         sSystem::FindProcessByCommand(kServerProcessText) > 0;
}

// Kills, by pid, the processes whose command line holds the tunnel's command
// (its shell or openvpn itself). Bounded: a process being killed may still be
// listed for a moment.
void KillTunnelProcesses(const u_string& command) {
  for (int i = 0; i < kTunnelKillRounds; ++i) {
    const int pid = sSystem::FindProcessByCommand(command.c_str());
    if (pid <= 0) return;
    kill(pid, SIGKILL);
  }
}

// The server's shell returns as soon as it has put openvpn in the background.
// While the child executes openvpn the process table may briefly show it
// under neither name, and a pass in that instant would start a second
// server: the next pass waits (up to 2 s, not a pause of the loop) until the
// new server can be seen.
void AwaitServerVisible() {
  const auto deadline = std::chrono::steady_clock::now() + kServerSettle;
  while (!AnyOpenvpnRuns() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kServerSettlePoll);
  }
}

[[noreturn]] void VpnServerLoop() {
  sSystem::SetThreadName(kServerThread);
  for (;;) VpnServerPass();
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------

u_string VpnConfigFileName(const u_string& dir, int id) {
  u_string name;
  name.assign_format(kConfigFileFormat, dir.c_str(), id);
  return name;
}

u_string VpnTunnelCommand(const char* path) {
  u_string command(kTunnelCommand);
  return command.append(sStorage::ShellWord(path));
}

int VpnDocumentDeviceId(const Json& document) {
  if (!document.is_object()) return 0;
  const auto dev = document.find("dev");
  if (dev == document.end() || !dev->is_object()) return 0;
  const auto id = dev->find("id");
  if (id == dev->end() || !id->is_number_integer()) return 0;
  if (id->is_number_unsigned()) {
    const uint64_t v = id->get<uint64_t>();
    return v <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int>(v) : 0;
  }
  const int64_t v = id->get<int64_t>();
  return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int>(v) : 0;
}

// Equal content needs equal size: a large unrelated file is never read whole.
void VpnRemoveSystemClient(const u_string& certificate) {
  if (!sPath::FileExists(kSystemClientConfig)) return;
  if (sPath::FileSize(kSystemClientConfig) != static_cast<long>(certificate.length())) return;
  if (sPath::ReadAllText(kSystemClientConfig) != certificate) return;
  sConsole::ExecuteCommand(kStopSystemClient);
  sPath::FileDelete(kSystemClientConfig);
}

void VpnServerPass() {
  if (!sPath::FileExists(kServerConfig)) {
    LOGI << kServerMissing;
    sSystem::Sleep(kServerPauseMs);
  } else if (!AnyOpenvpnRuns()) {
    LOGI << kServerStarting;
    sConsole::Execute(kServerCommand);
    AwaitServerVisible();
  } else {
    LOGI << kServerRunning;
    sSystem::Sleep(kServerPauseMs);
  }
}

// ---- runVpn ------------------------------------------------------------------------

runVpn::runVpn(CloudConfig& provider) : provider_(provider), document_(nullptr) {}

runVpn::runVpn() : runVpn(CloudConfig::Device()) {}

runVpn::~runVpn() { JoinMonitor(); }

void runVpn::run() {
  StartThread(kManagerThread, [this] {
    sSystem::SetThreadName(kManagerThread);
    run_01();
  });
}

u_string runVpn::getCert(Json& document, int& id) {
  const tpCLOUD_CONFIG config = provider_.Current();
  document = config.document;
  id = 0;
  if (VpnDocumentDeviceId(document) == 0) {
    LOGE << kDevIdInvalid;
    return u_string();
  }
  if (config.vpn.id == 0) return u_string();
  id = config.vpn.id;
  return u_string(config.vpn.certificate);
}

void runVpn::run_01() {
  for (;;) ManagerPass();
}

void runVpn::ManagerPass() {
  certificate_ = getCert(document_, id_);
  if (VpnDocumentDeviceId(document_) == 0) {
    VORN_TRACE("%s", kDevIdInvalid);
    sSystem::SleepSeconds(kRetrySeconds);
    return;
  }
  if (certificate_.empty() || id_ == 0) {
    VORN_TRACE("%s", kCertInvalid);
    sSystem::SleepSeconds(kRetrySeconds);
    return;
  }
  if (!applied_.empty() && applied_ != certificate_) sSystem::KillAll(kOpenvpnImage);
  VpnRemoveSystemClient(certificate_);
  applied_ = certificate_;
  if (!WriteTunnelFile(certificate_)) {
    sSystem::SleepSeconds(kRetrySeconds);
    return;
  }
  stop_ = false;
  StartMonitor();
  run_Vpn(config_path_.c_str());
  JoinMonitor();
  sPath::FileDelete(config_path_);
}

bool runVpn::WriteTunnelFile(const u_string& certificate) {
  config_path_ = VpnConfigFileName(Files::VpnConfigPath(), id_);
  const int rc = sPath::WriteAllTextAtomic(config_path_.c_str(), certificate, kTunnelFileMode);
  if (rc == RESULT_OK) return true;
  LOGE << kTunnelFileFailed << config_path_ << ": " << ResultName(rc);
  return false;
}

void runVpn::StartMonitor() {
  for (;;) {
    try {
      ++monitors_;  // counted from here so that no observer sees a gap
      monitor_ = std::thread([this] {
        monitorCertChanges();
        --monitors_;
      });
      return;
    } catch (const std::exception& e) {  // std::system_error, std::bad_alloc
      --monitors_;
      LOGE << kMonitorFailed << e.what();
    }
    sSystem::Sleep(kThreadRetryMs);
  }
}

void runVpn::JoinMonitor() {
  if (monitor_.joinable()) monitor_.join();
}

void runVpn::monitorCertChanges() {
  for (;;) {
    sSystem::SleepSeconds(kMonitorSeconds);
    if (MonitorPass()) return;
  }
}

bool runVpn::MonitorPass() {
  const u_string certificate = getCert(document_, id_);
  certificate_ = certificate;
  if (VpnDocumentDeviceId(document_) == 0) {
    VORN_TRACE("%s", kDevIdInvalid);
    return false;
  }
  if (certificate.empty() || id_ == 0) {
    VORN_TRACE("%s", kCertWithdrawn);
  } else if (certificate != applied_) {
    VORN_TRACE("%s", kCertChanged);
  } else {
    return false;
  }
  StopTunnel();
  return true;
}

// stop goes first: the manager must find it set when its tunnel ends. A
// tunnel the manager launched just before it saw stop may not be openvpn yet
// when the kill runs: it is killed again until the manager's run has ended.
// The later kills aim at this tunnel's command only, so that a VPN server
// started meanwhile (no openvpn was running) is left alone.
void runVpn::StopTunnel() {
  stop_ = true;
  sSystem::KillAll(kOpenvpnImage);
  const u_string tunnel = VpnTunnelCommand(config_path_.c_str());
  while (tunnel_running_) {
    sSystem::Sleep(kKillAgainMs);
    if (tunnel_running_) KillTunnelProcesses(tunnel);
  }
}

void runVpn::run_Vpn(const char* path) {
  const u_string command = VpnTunnelCommand(path);
  while (sSystem::FindProcessByCommand(command.c_str()) > 0) {
    LOGI << kAlreadyRunning;
    sSystem::Sleep(kAlreadyRunningPauseMs);
  }
  // Checked before each run: a stop that came during the wait above must not
  // leave a tunnel that no monitor watches any more.
  const u_string discarded = u_string(command).append(kDiscardOutput);
  for (;;) {
    tunnel_running_ = true;  // before stop is read: the monitor sees one or the other
    if (stop_) break;
    sConsole::Execute(discarded);
    tunnel_running_ = false;
  }
  tunnel_running_ = false;
}

// ---- Starters ------------------------------------------------------------------------

void StartVpnClientManager() {
  VORN_TRACE("%s", kDots);
  static runVpn* manager = nullptr;  // one manager per process, never destroyed
  if (manager != nullptr) return;
  manager = new runVpn();
  manager->run();
}

void StartVpnServer() {
  VORN_TRACE("%s", kDots);
  StartThread(kServerThread, [] { VpnServerLoop(); });
}

}  // namespace VORN
