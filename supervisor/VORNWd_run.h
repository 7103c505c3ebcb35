// Helpers of the run sequence (VORNWd_run.cpp, whose VORNWd::Run prepares the
// machine and starts the suite's threads): the front proxy's presence and the
// one-time initialisation script.
#pragma once

namespace VORN {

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

}  // namespace VORN
