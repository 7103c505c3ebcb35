// vorn-test-labels: e2e
// The daemon as it is deployed: under a stand-in for its systemd unit (started
// again 2 s after it ends; a stop ends restarting, then only the daemon's own
// process), "-stop-all" stops the supervisor first and then the suite, for
// good, and "systemctl start vorn-wd" brings everything back. Restarts of the
// daemon find the running programs again and never start a second copy.
#include <map>
#include <memory>

#include "tests/e2e/e2e_world.h"
#include "tests/e2e/unit_stand_in.h"

namespace e2e {
namespace {

constexpr const char kHeadings[] =
    "Parando VORN-WD\nParando VORN-HALVO\nParando VORN-ARDEX-SERVER\n";
constexpr const char kCloudDocument[] = "/var/vorn/.data/cloud-config.json";
constexpr const char kAllInCloud[] =
    R"({"dev": {"id": 5}, "deploy": {"ardex_in_cloud": true, "tembra_in_cloud": true,
        "fendro_in_cloud": true}})";

// The fake world's programs that the stop list names ("wine" runs the
// companion "tembra2.exe"), and the supervisor under both its names.
const std::vector<std::string> kStopped = {"halvo.exe",
                                           "tembra.exe",
                                           "wine",
                                           "olvex.exe",
                                           "quasel.exe",
                                           "vorn-hwbridge.exe",
                                           "ardex-server.exe",
                                           "ardex-fcgi.exe",
                                           "ardex-messenger.exe",
                                           "fendro.exe",
                                           "fendrolpr.exe",
                                           "olvex-cloud.exe",
                                           "vorn-ardex-server-cs.exe",
                                           "vorn-tembra-cs.exe",
                                           "vorn-fendro-cs.exe",
                                           "vorn-cs.exe",
                                           "vorn-messenger.exe",
                                           "vorn-monitor.exe",
                                           "vorn-internet.exe",
                                           "vorn-devices.exe",
                                           "vorn-devices2.exe",
                                           "vorn-wpp-ctw.exe",
                                           "vorn-zupa-telegram.exe",
                                           "zupa-track-email.exe",
                                           "vorn-wd",
                                           "vorn-wd.exe"};

// Everything local; everything in the cloud with the front proxy off (the
// cloud media server then runs its own restart loop); everything local with
// the front proxy on (instance sets kept by launchers).
struct tpWORLD {
  const char* name;
  const char* options;   // of make-world.sh
  const char* document;  // null: none
  // Some that run once the suite is up, the run sequence's last step among
  // them, so that nothing is still to start when the population is counted.
  std::vector<std::string> programs;
};
const tpWORLD kWorlds[] = {
    {"local",
     "",
     nullptr,
     {"tembra.exe", "wine", "fendro.exe", "ardex-server.exe", "olvex.exe", "vorn-devices.exe",
      "vorn-wpp-ctw.exe", "vorn-zupa-telegram.exe", "zupa-track-email.exe"}},
    {"cloud",
     "",
     kAllInCloud,
     {"vorn-tembra-cs.exe", "wine", "vorn-fendro-cs.exe", "vorn-ardex-server-cs.exe", "olvex.exe",
      "vorn-devices.exe", "vorn-zupa-telegram.exe", "zupa-track-email.exe"}},
    {"front proxy",
     "--front-proxy",
     nullptr,
     {"vorn-haproxy", "ardex-fcgi.exe", "tembra.exe", "wine", "fendro.exe", "olvex.exe",
      "vorn-zupa-telegram.exe", "zupa-track-email.exe"}},
};

void LayWorldOf(const tpWORLD& world, const std::string& options) {
  LayWorld(std::string(world.options) + " " + options);
  if (world.document != nullptr) WriteFile(kCloudDocument, world.document);
}

// The stopped programs that still run, by name; empty when none.
std::string StillRunning() {
  std::string names;
  for (const std::string& image : kStopped) {
    if (!Pids(image).empty()) names += image + " ";
  }
  return names;
}

std::map<std::string, size_t> StartsOfStopped() {
  std::map<std::string, size_t> starts;
  for (const std::string& image : kStopped) starts[image] = StartsOf(image);
  return starts;
}

// How many processes of every program recorded so far run now; the daemon
// itself is left out (it is restarted on purpose).
std::map<std::string, size_t> Population() {
  std::map<std::string, size_t> count;
  for (const tpRUN& run : Runs()) count[run.image] = 0;
  for (auto& entry : count) entry.second = Pids(entry.first).size();
  return count;
}

// The programs whose count differs, as "image before->now"; empty when none.
std::string Changes(const std::map<std::string, size_t>& before,
                    const std::map<std::string, size_t>& now) {
  std::map<std::string, std::pair<size_t, size_t>> both;
  for (const auto& entry : before) both[entry.first].first = entry.second;
  for (const auto& entry : now) both[entry.first].second = entry.second;
  std::string text;
  for (const auto& entry : both) {
    if (entry.second.first == entry.second.second) continue;
    text += entry.first + " " + std::to_string(entry.second.first) + "->" +
            std::to_string(entry.second.second) + " ";
  }
  return text;
}

TEST(Deployed, StopAllUnderTheUnitStopsTheSuiteForGood) {
  for (const tpWORLD& world : kWorlds) {
    SCOPED_TRACE(world.name);
    LayWorldOf(world, "--unit");
    Unit unit;
    ASSERT_TRUE(WaitFor([&] { return AllRunning(world.programs); }, 60)) << Log();
    // The stand-in restarts a daemon that ends, as the unit does.
    const int first = UnitMainPid();
    ASSERT_GT(first, 1);
    Kill(first);
    ASSERT_TRUE(WaitFor([&] { return UnitMainPid() != first && Alive(UnitMainPid()); }, 30));
    const int supervisor = UnitMainPid();

    Daemon stop({"-stop-all"});
    ASSERT_EQ(0, stop.Wait(120)) << stop.Output();
    EXPECT_EQ(std::string(kHeadings) + kHeadings, stop.Output());
    EXPECT_FALSE(Alive(supervisor));
    EXPECT_EQ("", StillRunning());
    std::string others;
    for (const auto& entry : Population()) {
      if (entry.second > 0) others += entry.first + " ";
    }
    EXPECT_EQ("", others) << "not on the stop list, still running";
    // Nothing comes back: looked at all along, and no start recorded at all.
    const std::map<std::string, size_t> starts = StartsOfStopped();
    const long long end = MonoMs() + 12000;
    std::string back;
    while (back.empty() && MonoMs() < end) {
      back = StillRunning();
      SleepMs(200);
    }
    EXPECT_EQ("", back) << "running again after the stop";
    EXPECT_EQ(starts, StartsOfStopped());
    std::vector<std::string> stops;
    for (const tpRUN& run : RunsOf("systemctl")) {
      if (run.Args() == "stop vorn-wd") stops.push_back(run.Args());
    }
    EXPECT_EQ(2u, stops.size()) << "the unit is stopped in each pass";

    // The way back: the unit starts the supervisor, which starts the suite.
    ASSERT_EQ(0, Shell(std::string(kSystemctl) + " start vorn-wd"));
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const std::string& image : world.programs) {
            if (Pids(image).empty()) return false;
          }
          // The unit's daemon, by its pid: under emulation its name shows
          // neither in its command line nor in its kernel name.
          return Alive(UnitMainPid());
        },
        60))
        << StillRunning();
  }
}

// Killed alone (as the unit's restart does) and started again five times, the
// daemon leaves every program running exactly as often as before.
TEST(Deployed, DaemonRestartsNeverDoubleAProgram) {
  for (const tpWORLD& world : kWorlds) {
    SCOPED_TRACE(world.name);
    LayWorldOf(world, "");
    auto daemon = std::make_unique<Daemon>(std::vector<std::string>{});
    ASSERT_TRUE(WaitFor([&] { return AllRunning(world.programs); }, 60)) << Log();
    // Every loop past its first pass: the population holds still for 3 s (an
    // emulated daemon of a cross build takes longer to get there).
    std::map<std::string, size_t> before = Population();
    for (const long long end = MonoMs() + 60000; MonoMs() < end;) {
      SleepMs(3000);
      const std::map<std::string, size_t> now = Population();
      if (now == before) break;
      before = now;
    }
    for (int restart = 1; restart <= 5; ++restart) {
      SCOPED_TRACE(restart);
      daemon->Kill();
      daemon = std::make_unique<Daemon>(std::vector<std::string>{});
      ASSERT_TRUE(WaitFor([&] { return Count(Log(), "INICIANDO....") == restart + 1; }, 30));
      SleepMs(3000);  // the run sequence and a few passes of every loop
      // A second copy runs until it is killed, so it never leaves the count;
      // a program caught between its end and its next start does.
      WaitFor([&] { return Changes(before, Population()).empty(); }, 15);
      EXPECT_EQ("", Changes(before, Population()));
    }
    EXPECT_NE(std::string::npos, Log().find("JA ESTA RODANDO: tembra2.exe"));
    if (world.document != nullptr) {
      EXPECT_NE(std::string::npos, Log().find("JA ESTA RODANDO: vorn-tembra-cs.exe"));
    }
  }
}

}  // namespace
}  // namespace e2e
