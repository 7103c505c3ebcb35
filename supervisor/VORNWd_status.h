// "-status" (VORNWd_status.cpp): one row per program of the suite from the
// process table and the running daemon's status file, and the service
// manager's one-line status. Reads only: starts and kills nothing.
#pragma once

#include <string>

namespace VORN {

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
