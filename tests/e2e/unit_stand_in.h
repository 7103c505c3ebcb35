// The daemon's service unit as the fake world stands it in (make-world.sh
// --unit): vorn-unit restarts the daemon 2 s after it ends, and the fake
// systemctl's "start|stop vorn-wd" drive it as the service manager would.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/e2e/e2e_world.h"

namespace e2e {

constexpr const char kUnitDir[] = "/var/lib/vorn-fake/unit";
constexpr const char kSystemctl[] = "/usr/local/sbin/systemctl";

// The unit's main process (the daemon it runs now); 0 when none.
inline int UnitMainPid() { return atoi(ReadFile(std::string(kUnitDir) + "/main.pid").c_str()); }

// The unit, started as the service manager would (the daemon's pauses divided
// for the test) and stopped when the scenario ends, so that no daemon of one
// world outlives it into the next.
class Unit {
 public:
  Unit() {
    WriteFile(std::string(kUnitDir) + "/environment",
              std::string(kDaemonPathEnv) +
                  "\nVORN_TEST_PAUSE_DIVISOR=" + std::to_string(kDivisor) + "\n");
    EXPECT_EQ(0, Shell(std::string(kSystemctl) + " start vorn-wd"));
  }
  ~Unit() { Shell(std::string(kSystemctl) + " stop vorn-wd"); }
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
};

}  // namespace e2e
