// VORNWd: the supervisor daemon. The run sequence prepares the machine and
// starts one supervising thread per service of the suite, paced 150 ms apart.
// Every supervising thread lives as long as the process and takes each
// decision afresh from the process table; the threads share nothing but the
// logger and the cloud configuration provider. This header holds the class
// and the supervisor's debug trace; each source of the supervisor has its own
// header beside it.
#pragma once

#include "utils/u_log.h"

// A debug trace under the calling function's header (the trace prints only
// with "-debug").
#define VORN_TRACE(...) VORN_TRACE_AS(__func__, __VA_ARGS__)
// The same under the header of function, the plain name of the function the
// trace tells of (as __func__ gives it): a helper that traces for a service's
// starter, thread body or loop names that function, as its log records do.
#define VORN_TRACE_AS(function, ...)                                      \
  do {                                                                    \
    trace_printf("\n[%s] %s:%04d>\n\t", "vorn-wd", (function), __LINE__); \
    trace_printf(__VA_ARGS__);                                            \
  } while (0)

namespace VORN {

// The supervisor. It holds no data: one instance lives on the main thread's
// stack for the life of the process. Every starter starts its thread(s) and
// returns at once, except where noted.
class VORNWd {
 public:
  // The run sequence: never returns. Thread: main.
  [[noreturn]] void Run();

  // Common-loop services whose log records name their starter (one thread
  // each, restarted ~100 ms after they end). The other common-loop services
  // have a row and no starter: the run sequence starts their loops itself.
  void devices();
  void devices2();
  void halvo();
  void fendrolpr();
  // The update program: its loop tests the file first and pauses 15 s.
  void update();
  // Access server: cloud or local program, chosen once by "ardex_in_cloud".
  void ardex();
  // Thread bodies run on threads the caller creates (the run sequence or the
  // console menu). qorcs never returns; ardex_fcgi returns once its instances
  // are handed to launchers (front-proxy mode).
  void qorcs();
  void ardex_fcgi();
  // The network service, handed to the looping launcher on the calling thread
  // (which it names "qnetwork"); returns after the launcher's 500 ms pause.
  void qornetwork();

  // Web front stack: starts the nginx and php-fpm supervisors.
  void httpd();

  // Media: tembra is a thread body (it starts the cloud media thread, then
  // supervises the local program or hands its instances to launchers and
  // returns); tembra2 and fendro are starters.
  void tembra();
  void tembra2();
  void fendro();

  // Telephony server and log cleaner.
  void tkAsterisk();
  void LogClean();

  // VPN client manager, VPN server supervisor and messaging connector
  // (runVpn.h, VORNWd_vpn_server.h, VORNWd_wpp.h).
  void wd_vorn_vpn();
  void tkVpnServer();
  void vorn_wpp();
};

}  // namespace VORN
