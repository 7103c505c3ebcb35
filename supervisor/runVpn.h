// runVpn: the VPN client manager (runVpn.cpp). It keeps an openvpn client
// running on the tunnel file written from the certificate (the
// "vpn_certfile" text of the cloud document's VPN entry); a monitor looks at
// the document once a minute and stops the tunnel when the certificate
// changes or is withdrawn, after which the manager starts over. The device's
// own VPN server is another supervisor (VORNWd_vpn_server.h).
// Threads: the manager ("vpn"), at most one monitor at a time (started by the
// manager, unnamed). The one runVpn object of the daemon is created by
// wd_vorn_vpn and never destroyed.
// The tunnel file holds the tunnel's private key: it is created with mode 0600
// in the private VPN directory, and no certificate text is ever logged.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "supervisor/CloudConfig.h"
#include "utils/u_json.h"
#include "utils/u_string.h"

namespace VORN {

class runVpn {
 public:
  // A manager fed by provider (kept by reference; it must outlive the object).
  explicit runVpn(CloudConfig& provider);
  // A manager fed by the device's provider, CloudConfig::Device().
  runVpn();
  // Waits for a monitor still running (tests only: the daemon's object lives
  // for the process). Blocks: until that monitor ends.
  ~runVpn();
  runVpn(const runVpn&) = delete;
  runVpn& operator=(const runVpn&) = delete;

  // Starts the manager's thread ("vpn", running run_01) and returns at once.
  // A thread the system refuses is logged and tried again every second.
  void run();

  // Takes the provider's current document into document and returns the
  // certificate. id := the VPN entry's id; 0 when the document has no device
  // id, no VPN entry, or one with id 0. Returns empty when the device id is 0
  // (logged at error "DEV ID Invalido") or there is no VPN entry.
  // Thread: the manager, or the monitor while the manager is inside run_Vpn.
  u_string getCert(Json& document, int& id);

  // The manager: ManagerPass for ever. Thread: the manager's.
  [[noreturn]] void run_01();

  // One pass of the manager: reads the certificate; without a device id or a
  // certificate traces why and pauses 30 s. Otherwise kills a tunnel of the
  // former certificate still running when the certificate differs from the
  // applied one (never the server), removes the system client
  // configuration when it holds exactly this certificate ("systemctl stop
  // openvpn" first), writes the tunnel file (mode 0600), starts the monitor,
  // runs the tunnel until the monitor stops it, waits for the monitor's end
  // and deletes the tunnel file. A tunnel file that cannot be written is
  // logged at error and the pass ends after 30 s, with no tunnel.
  // Blocks: while the tunnel runs (at least until the monitor's next look).
  void ManagerPass();

  // The monitor: every 60 s MonitorPass, until it stops the tunnel.
  // Thread: its own, started by ManagerPass.
  void monitorCertChanges();

  // One look of the monitor. A missing device id is traced and changes
  // nothing. A withdrawn or changed certificate is traced, the tunnel stopped
  // (stop set, then the processes of the tunnel's command killed, again every
  // second while the manager's tunnel run has not ended; any other openvpn,
  // the server's, is left alone) and true returned; else false.
  // Blocks: until the manager's tunnel run has ended.
  bool MonitorPass();

  // Runs "openvpn --config <path>" again and again until stop is set; first
  // waits, probing every 5 s ("JA ESTA RODANDO"), while a process with that
  // command text runs. The tunnel's standard output is discarded.
  // Blocks: until stop is set and the running tunnel has ended.
  void run_Vpn(const char* path);

  // State, for tests and diagnostics. Any thread.
  bool Stopping() const { return stop_.load(); }
  int MonitorsRunning() const { return monitors_.load(); }

 private:
  void StartMonitor();
  void JoinMonitor();
  void StopTunnel();
  // Writes the tunnel file for id_ into config_path_; false when it cannot.
  bool WriteTunnelFile(const u_string& certificate);

  CloudConfig& provider_;
  // Written by the manager, and by the monitor while the manager waits in
  // run_Vpn (which does not read them); the manager reads them again only
  // after it has joined the monitor.
  int id_ = 0;
  u_string certificate_;
  Json document_;
  // Written by the manager only, before it starts the monitor that reads it.
  u_string applied_;
  u_string config_path_;
  std::atomic<bool> stop_{false};
  // Set by the manager around each tunnel run (before it reads stop); the
  // monitor keeps killing openvpn while it is set after stop.
  std::atomic<bool> tunnel_running_{false};
  std::thread monitor_;           // the manager's thread only
  std::atomic<int> monitors_{0};  // monitors now running
};

// ---- Texts and helpers of the VPN manager ----------------------------------------

// The tunnel file for entry id in directory dir (which ends in "/"):
// "%scfg-%d".
u_string VpnConfigFileName(const u_string& dir, int id);
// "openvpn --config %s" with path (shell-quoted when it holds anything but
// plain path characters).
u_string VpnTunnelCommand(const char* path);
// The tunnel's row in "-status" and the key of its run record, whichever
// VPN entry the device has: its command up to the id, then "<id>".
std::string VpnTunnelStatusKey();
// What any VPN entry's tunnel shows in its command line: its command up to
// the id (VpnTunnelStatusKey without "<id>"), as "-status" and the stop find it.
std::string VpnTunnelCommandPrefix();
// What stands for the entry's id at the end of that key.
inline constexpr char kTunnelIdPlaceholder[] = "<id>";
// "dev"."id" of a document when it is an integer that fits 32 bits; else 0.
int VpnDocumentDeviceId(const Json& document);
// Deletes "/etc/openvpn/client.conf" after "systemctl stop openvpn" when its
// whole content equals certificate; any other content is left alone.
void VpnRemoveSystemClient(const u_string& certificate);

// The starter behind VORNWd::wd_vorn_vpn: creates the one runVpn object of
// the process and starts it (later calls do nothing). Returns at once.
void StartVpnClientManager();

}  // namespace VORN
