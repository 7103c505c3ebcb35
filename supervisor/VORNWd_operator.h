// The operator modes (VORNWd_operator.cpp): "-stop-all" and the console menu
// ("-console"), each on the main thread of a process of its own.
#pragma once

#include <string>
#include <vector>

#include "utils/u_string.h"

namespace VORN {

class VORNWd;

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

}  // namespace VORN
