// The daemon's entry and modes (VORNWd_main.cpp): main's whole work (system
// object, log, mode: stop, VPN test, console menu, status, normal run), the
// signal handling, the resource limits and the log's set-up.
#pragma once

namespace VORN {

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

}  // namespace VORN

// Sets the log up once: "%s/vorn-wd.log" in the log directory, rolled at
// 10 MiB with 5 files; also on standard output with "-debug" or "-console".
// Outside the namespace, like main: its records name "log_init".
void log_init();
