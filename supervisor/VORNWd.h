// VORNWd: the supervisor daemon. The entry point chooses a mode (stop, VPN
// test, console menu, status, normal run); the run sequence prepares the
// machine and starts one supervising thread per service of the suite, paced
// 150 ms apart. Every supervising thread lives as long as the process and
// takes each decision afresh from the process table; the threads share
// nothing but the logger and the cloud configuration provider.
// This header declares the class and the functions of the sources that have
// no header of their own: main.cpp (entry point), VORNWd_main.cpp (modes, log
// set-up, limits), VORNWd_run.cpp (run sequence, init script, threads),
// VORNWd_services.cpp (the starters whose records name them, access server,
// FastCGI, network, update), VORNWd_web.cpp (nginx, php-fpm),
// VORNWd_media.cpp (media, wine companion, video), VORNWd_operator.cpp
// (stop-all, console menu), VORNWd_telephony_logclean.cpp (telephony server,
// log cleaner) and VORNWd_status.cpp ("-status"). The suite's table is
// VORNWd_catalog.h, the supervision patterns VORNWd_loops.h, the VPN tunnel
// manager runVpn.h, the VPN server VORNWd_vpn_server.h, messaging
// VORNWd_wpp.h, the cloud configuration document CloudConfig.h.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/ThreadRetry.h"
#include "utils/u_log.h"
#include "utils/u_string.h"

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

// ---- Entry and modes (VORNWd_main.cpp) --------------------------------------

// main's whole work: system object, log, mode. Stop and status modes exit the
// process with status 0; the other modes never return. Its records name
// origin, main's signature.
int WdMain(int argc, char** argv, const char* origin);

// The daemon's signals: SIGTERM logs one line naming it and ends the process
// with status 0 at once (no exit handlers; the programs keep running); SIGHUP
// and SIGUSR1 are logged and ignored. (The interactive modes end on hangup.) The handlers only
// record; a thread "signals" logs. Returns false when the handlers' pipe or
// that thread cannot be created: then SIGTERM keeps its default action and
// SIGHUP and SIGUSR1 are ignored, so neither ends the daemon.
// Thread: main, once, during start-up.
bool InstallSignalHandling();

// Raises the hard limits of open files and address space to unlimited and sets
// the hard stack limit to 16384 bytes, soft limits written back as read. A
// limit the system refuses is left as it was.
void AdjustResourceLimits();

// ---- Run sequence helpers (VORNWd_run.cpp) ----------------------------------

// True when the front proxy's configuration file and its program both exist;
// looked at afresh at every call.
bool haproxy_configured();

// Runs the initialisation script once while the run marker exists, then writes
// the marker "Executado: /var/vorn/bin/init.sh em: YYYYMMDDhhmmss" (mode 0644,
// through a temporary file of an unforeseeable name, then a rename). Only a
// regular file of root's with one name counts as the marker: anything else a
// user put in that world-writable folder is said at warning and replaced. Its
// records name origin, the signature of the run sequence that calls it.
void RunInitScriptOnce(const char* origin);

// ---- Web front stack (VORNWd_web.cpp) -----------------------------------------

[[noreturn]] void tknginx();
[[noreturn]] void tkphp_fpm();
// One pass of each loop (after nginx's one-time preparation), pause included.
// Records name origin, the signature of the loop's thread body.
void NginxPass(const char* origin);
void PhpFpmPass(const char* origin);
// nginx's one-time preparation: working directories and systemctl lines.
void NginxPrepare(const char* origin);

// ---- Media and video (VORNWd_media.cpp) --------------------------------------

// The cloud media server's thread body.
void tkTEMBRAs_CS();
// Starts a thread running tkTEMBRAs_CS and returns at once (the local media
// server's thread and the console menu start it).
void StartCloudMedia();
// One pass of the cloud media loop with the front proxy off: a running
// "vorn-tembra-cs.exe" is looked at again after 5 s, else the program runs
// until it ends; pause included. Records name origin, the loop's signature.
void TembraCsPass(const char* origin);
// One pass of the wine companion's loop, pause included. A running
// "tembra2.exe" is looked at again after 5 s instead of started twice.
// Records name origin, the signature of the loop's thread body.
void Tembra2Pass(const char* origin);
// Sets WINEDEBUG=-all and WINEPREFIX=/vorn/app/win for the whole process
// (children started afterwards inherit them). Safe while other threads start
// programs: the environment array in use is never freed.
void SetWineEnvironment();

// ---- Operator modes (VORNWd_operator.cpp) ------------------------------------

// Stops the daemon's unit and kills every other supervisor by pid (never the
// calling process), so that nothing restarts what follows; then kills the
// stop list by image name once, writing the heading lines, and ends root's
// processes of every other program of the suite's table (SIGTERM, SIGKILL
// after a 5 s grace).
void stop_all();
// Every image the stop list kills, in its order (a fixed text of its own; a
// test holds it against the suite's table).
std::vector<std::string> StopListImages();
// The operator menu on the calling thread; never returns. At the end of
// standard input it stops reading and the thread sleeps for ever, while the
// services it started go on.
[[noreturn]] void console_menu(VORNWd* wd);
// The menu's choice for one input line: 1..8, or 0 for anything else (a
// number out of range, text, "0x" without digits).
int MenuChoice(const u_string& line);

// ---- Telephony and log cleaner (VORNWd_telephony_logclean.cpp) ---------------

// One pass of the telephony loop for the installation chosen at start; its
// records name origin, the signature of the loop's thread body.
void AsteriskPass(const char* program, const char* start_command, const char* origin);
// The installation: program file and start command (16.2.1 tree when present).
void AsteriskInstallation(const char** program, const char** start_command);
// One cleaning pass over files: each file whose size cannot be read or is over
// limit bytes is left empty (created when missing). A symbolic link or a file
// that is not a regular file is left alone.
void CleanLogFiles(const char* const* files, size_t count, long limit);
// The cleaned files in their order; *count := entries.
const char* const* CleanedLogFiles(size_t* count);

// ---- Status (VORNWd_status.cpp) -----------------------------------------------

// Writes one row per program of the suite and per instance by port: state
// (running, not running, missing file; unknown when /proc cannot be read),
// uptime, starts, last end with its cause and how long ago, crash-loop flag
// (these three from a running daemon's status file, else "-") and pid(s);
// with json one JSON document instead. Starts and kills nothing.
void PrintStatus(bool json = false);
// The service manager's one-line status: "28 of 28 programs running", and
// "; down: " with the programs that are not when some are not. Counts every
// program that runs wherever the suite does (no set-up of its own).
std::string ServiceManagerStatus();

}  // namespace VORN

// Sets the log up once: "%s/vorn-wd.log" in the log directory, rolled at
// 10 MiB with 5 files; also on standard output with "-debug" or "-console".
// Outside the namespace, like main: its records name "log_init".
void log_init();
