// The VPN client manager with its once-a-minute monitor, and its helpers.
#include "supervisor/runVpn.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "supervisor/ThreadRetry.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_loops.h"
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
// The shell becomes openvpn (one process, one pid): a kill that reaches the
// shell before its exec ends the tunnel too, never leaving an openvpn orphan
// that shows its command only after the kills have looked.
constexpr const char kExecPrefix[] = "exec ";
constexpr const char kSystemClientConfig[] = "/etc/openvpn/client.conf";
constexpr const char kStopSystemClient[] = "systemctl stop openvpn";
constexpr const char kDevIdInvalid[] = "DEV ID Invalido";
constexpr const char kCertInvalid[] = "ERRO. CERTIFICADO INVALIDO";
constexpr const char kCertWithdrawn[] = "ERRO. CERTIFICADO INVALIDO ou DESATIVADO";
constexpr const char kCertChanged[] = "ERRO. CERTIFICADO ALTERADO";
constexpr const char kAlreadyRunning[] = "JA ESTA RODANDO";
constexpr const char kTunnelFileFailed[] = "Arquivo do tunel VPN nao gravado: ";
constexpr const char kMonitorFailed[] = "Monitor da VPN nao criado: ";
constexpr int kRetrySeconds = 30;
constexpr int kMonitorSeconds = 60;
constexpr int kAlreadyRunningPauseMs = 5000;
constexpr int kKillAgainMs = 1000;
constexpr mode_t kTunnelFileMode = 0600;  // the file holds the tunnel's private key

constexpr int kTunnelKillRounds = 16;
constexpr int kTunnelGoneChecks = 50;
constexpr std::chrono::milliseconds kTunnelGoneStep{2};

// Kills, by pid, the processes whose command line holds the tunnel's command
// (its shell and openvpn, the shell's child), never another openvpn such as
// the server; each is given a moment to leave the process table, so that the
// tunnel is gone on return. Bounded.
void KillTunnelProcesses(const u_string& command) {
  for (int i = 0; i < kTunnelKillRounds; ++i) {
    const int pid = sSystem::FindProcessByCommand(command.c_str());
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    for (int w = 0; w < kTunnelGoneChecks && sSystem::FindProcessByCommand(command.c_str()) == pid;
         ++w) {
      std::this_thread::sleep_for(kTunnelGoneStep);
    }
  }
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

std::string VpnTunnelStatusKey() {
  // The path's text alone: "-status" only reads, and creates no directory.
  return VpnTunnelCommand(Files::VpnConfigPathText().append("cfg-").c_str()).str() +
         kTunnelIdPlaceholder;
}

std::string VpnTunnelCommandPrefix() {
  const std::string key = VpnTunnelStatusKey();
  return key.substr(0, key.size() - strlen(kTunnelIdPlaceholder));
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
  if (sPath::FileSize(kSystemClientConfig) != static_cast<std::int64_t>(certificate.length()))
    return;
  if (sPath::ReadAllText(kSystemClientConfig) != certificate) return;
  sConsole::ExecuteHelper(kStopSystemClient);
  sPath::FileDelete(kSystemClientConfig);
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
    VORN_TRACE_AS("run_01", "%s", kDevIdInvalid);
    sSystem::SleepSeconds(kRetrySeconds);
    return;
  }
  if (certificate_.empty() || id_ == 0) {
    VORN_TRACE_AS("run_01", "%s", kCertInvalid);
    sSystem::SleepSeconds(kRetrySeconds);
    return;
  }
  // A tunnel of the former certificate still running is ended; the device's
  // own server (another openvpn) is spared.
  if (!applied_.empty() && applied_ != certificate_ && !config_path_.empty()) {
    KillTunnelProcesses(VpnTunnelCommand(config_path_.c_str()));
  }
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
  ++monitors_;  // counted from here so that no observer sees a gap
  monitor_ = StartThreadWaiting(__PRETTY_FUNCTION__, kMonitorFailed, [this] {
    monitorCertChanges();
    --monitors_;
  });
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
    VORN_TRACE_AS("monitorCertChanges", "%s", kDevIdInvalid);
    return false;
  }
  if (certificate.empty() || id_ == 0) {
    VORN_TRACE_AS("monitorCertChanges", "%s", kCertWithdrawn);
  } else if (certificate != applied_) {
    VORN_TRACE_AS("monitorCertChanges", "%s", kCertChanged);
  } else {
    return false;
  }
  StopTunnel();
  return true;
}

// stop goes first: the manager must find it set when its tunnel ends. The
// kills aim at this tunnel's command only, so that the device's own server
// (another openvpn) keeps running. A tunnel the manager launched just before
// it saw stop may not show its command yet: it is killed again every second
// until the manager's run has ended, and once more after, for an openvpn left
// behind by a shell killed before it.
void runVpn::StopTunnel() {
  stop_ = true;
  const u_string tunnel = VpnTunnelCommand(config_path_.c_str());
  KillTunnelProcesses(tunnel);
  while (tunnel_running_) {
    sSystem::Sleep(kKillAgainMs);
    if (tunnel_running_) KillTunnelProcesses(tunnel);
  }
  KillTunnelProcesses(tunnel);
}

void runVpn::run_Vpn(const char* path) {
  const u_string command = VpnTunnelCommand(path);
  while (sSystem::FindProcessByCommand(command.c_str()) > 0) {
    LOGI << kAlreadyRunning;
    sSystem::Sleep(kAlreadyRunningPauseMs);
  }
  // Checked before each run: a stop that came during the wait above must not
  // leave a tunnel that no monitor watches any more.
  const u_string discarded = u_string(kExecPrefix).append(command).append(kDiscardOutput);
  for (;;) {
    tunnel_running_ = true;  // before stop is read: the monitor sees one or the other
    if (stop_) break;
    ExecuteRecorded(VpnTunnelStatusKey().c_str(), discarded.c_str());
    tunnel_running_ = false;
  }
  tunnel_running_ = false;
}

// ---- Starters ------------------------------------------------------------------------

void StartVpnClientManager() {
  VORN_TRACE_AS("wd_vorn_vpn", "%s", kRecordDots);
  static runVpn* manager = nullptr;  // one manager per process, never destroyed
  if (manager != nullptr) return;
  manager = new runVpn();
  manager->run();
}

}  // namespace VORN
