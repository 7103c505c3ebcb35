// The supervisor of the device's own OpenVPN server: a probed server, found
// by its own command, so the client tunnel neither hides it nor takes it down.
#include "supervisor/VORNWd_vpn_server.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "supervisor/ThreadRetry.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_loops.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

namespace VORN {
namespace {

constexpr const char kServerConfig[] = "/etc/openvpn/server.conf";
constexpr const char kServerMissing[] = "/etc/openvpn/server.conf - O arquivo n\xE3o existe";
constexpr const char kServerStarting[] = "Executando OPENVPN";
constexpr const char kServerRunning[] = "OPENVPN esta sendo executado";
constexpr int kServerPauseMs = 5000;

// The server this daemon started, held by a process descriptor so that its
// pid can never be mistaken for a later process. The process table may not
// show a program at all while it is being executed (its command line is
// empty until the kernel has loaded it, and a loaded machine can take long
// over that): a start the table cannot see yet must still count as running,
// or the next pass starts a second server. Only the server's thread uses it.
class StartedServer {
 public:
  // Takes the pid reported by the start. A server already gone is not kept.
  void Adopt(pid_t pid) {
    Forget();
    if (pid <= 0) return;
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd_ < 0 && errno != ESRCH) pid_ = pid;  // no process descriptors: the pid alone
  }
  bool Alive() {
    if (fd_ >= 0) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) return true;  // readable once the process has ended
    } else if (pid_ > 0 && kill(pid_, 0) == 0) {
      return true;
    }
    Forget();
    return false;
  }

 private:
  void Forget() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pid_ = 0;
  }
  int fd_ = -1;
  pid_t pid_ = 0;
};

StartedServer& Started() {
  static StartedServer server;
  return server;
}

bool VpnServerRuns() { return Started().Alive() || RowRuns(Service(tpSVC::vpn_server)); }

bool ServerConfigExists(const char* config) { return sPath::FileExists(config); }

void StartServer(const char* origin, const tpPROBED& server) {
  LOGI_AS(origin) << kServerStarting;
  const u_string out = sConsole::ExecuteCommand(ProbeCommand(server));
  Started().Adopt(static_cast<pid_t>(std::strtol(out.c_str(), nullptr, 10)));
}

// A start is paused after like the other two situations: a server that fails
// at once (a port taken, a bad configuration) must not be started again in a
// tight loop.
constexpr tpPROBED kServerProbe = ProbeOf(tpSVC::vpn_server)
                                      .Program(kServerConfig)
                                      .Exists(ServerConfigExists)
                                      .Missing(Inform(kServerMissing, kServerPauseMs))
                                      .Runs(VpnServerRuns)
                                      .Running(Inform(kServerRunning, kServerPauseMs))
                                      .Start(StartServer, kServerPauseMs);

[[noreturn]] void VpnServerLoop(const char* origin) {
  sSystem::SetThreadName(Service(tpSVC::vpn_server).thread);
  for (;;) VpnServerPass(origin);
}

}  // namespace

void VpnServerPass(const char* origin) { ProbePass(kServerProbe, origin); }

void StartVpnServer(const char* origin) {
  VORN_TRACE_AS("tkVpnServer", "%s", kRecordDots);
  StartThread(Service(tpSVC::vpn_server).thread, [origin] { VpnServerLoop(origin); });
}

}  // namespace VORN
