// vorn-test-labels: e2e
// Supervision end to end: restarts after a kill, a hand-started copy not
// doubled, a program installed later, crash loops without growth, a missing
// log directory, the front proxy's instance sets and the cloud switches.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "tests/e2e/e2e_world.h"

namespace e2e {
namespace {

constexpr std::uint64_t kGiB = 1073741824ULL;

// The kernel's total, as the daemon reads it.
std::uint64_t Memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string label;
  std::uint64_t kib = 0;
  meminfo >> label >> kib;
  return label == "MemTotal:" ? kib * 1024 : 0;
}

// The product binary on real periods: a killed program is back at once.
TEST(Supervision, KilledProgramsComeBackOnRealPeriods) {
  LayWorld("", /*product_binary=*/true);
  Daemon daemon({}, /*divisor=*/1);
  ASSERT_TRUE(WaitFor(
      [] {
        return AllRunning({"olvex.exe", "vorn-cs.exe", "vorn-devices.exe", "halvo.exe"});
      },
      30));
  for (const char* image : {"olvex.exe", "vorn-cs.exe", "vorn-devices.exe", "halvo.exe"}) {
    SCOPED_TRACE(image);
    const size_t starts = StartsOf(image);
    ASSERT_FALSE(Pids(image).empty());
    const int old_pid = Pids(image).front();
    const long long killed = MonoMs();
    Kill(old_pid);
    ASSERT_TRUE(WaitFor([&] { return StartsOf(image) > starts; }, 20));
    const tpRUN run = LastRun(image);
    EXPECT_NE(old_pid, run.pid);
    printf("[ restart ] %s back %lld ms after its kill\n", image, run.mono_ms - killed);
  }
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Stopped: /opt/Dravona/app/bin/vorn-devices.exe"));
  EXPECT_NE(std::string::npos, log.find("Stoped: /opt/Dravona/app/bin/halvo.exe"));
  EXPECT_EQ(2, Count(log, "Start: /opt/Dravona/app/bin/vorn-devices.exe\n"));
}

TEST(Supervision, HandStartedCopyIsNotDoubled) {
  LayWorld("");
  const int by_hand = StartByHand(std::string(kApp) + "olvex.exe");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return Count(Log(), "JA ESTA RODANDO: olvex.exe") >= 2; }, 30));
  EXPECT_EQ(1u, Pids("olvex.exe").size());
  EXPECT_EQ(1u, StartsOf("olvex.exe"));
  Kill(by_hand);
  waitpid(by_hand, nullptr, 0);
  ASSERT_TRUE(WaitFor([] { return StartsOf("olvex.exe") == 2; }, 30));
  EXPECT_EQ(1u, Pids("olvex.exe").size());
}

// The pids of a "-status" row, as its column lists them.
std::vector<int> StatusPids(const std::string& out, const std::string& label) {
  std::vector<int> pids;
  for (const vorn_test::tpSTATUS_COLUMNS& row : vorn_test::StatusRows(out)) {
    if (row.label != label) continue;
    std::istringstream in(row.pids);
    for (int pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

// Processes of another user that call themselves the suite's programs are
// not: a program killed while a decoy of its name (any letter case), of an
// instance's name and arguments, or of a probed server's command runs as
// nobody comes back at once, and "-status" shows the programs, not the decoys.
TEST(Supervision, OtherUsersDecoysAreNotTheSuitesPrograms) {
  LayWorld("--front-proxy");  // with the FastCGI instances
  Daemon daemon({});
  const auto instance_runs = [] {
    size_t n = 0;
    for (const tpRUN& run : RunsOf("ardex-fcgi.exe")) n += run.Args() == "-port 9190";
    return n;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        return AllRunning({"vorn-devices.exe", "vorn-nginx"}) && instance_runs() == 1 &&
               !Pids("ardex-fcgi.exe", "-port 9190").empty();
      },
      30));
  const int devices_decoy = StartAsNobody("exec -a VORN-DEVICES.EXE sleep 300", "VORN-DEVICES.EXE");
  const int instance_decoy =
      StartAsNobody("exec -a 'ardex-fcgi.exe -port 9190' sleep 300", "ardex-fcgi.exe -port 9190");
  const std::string nginx = "/opt/Dravona/app/nginx/sbin/vorn-nginx";
  const int nginx_decoy = StartAsNobody("exec -a " + nginx + " sleep 300", nginx);

  const size_t devices_starts = StartsOf("vorn-devices.exe");
  const size_t nginx_starts = StartsOf("vorn-nginx");
  for (int pid : Pids("vorn-devices.exe")) Kill(pid);
  for (int pid : Pids("ardex-fcgi.exe", "-port 9190")) Kill(pid);
  for (int pid : Pids("vorn-nginx")) {
    if (pid != nginx_decoy) Kill(pid);
  }
  EXPECT_TRUE(WaitFor([&] { return StartsOf("vorn-devices.exe") > devices_starts; }, 30))
      << "vorn-devices.exe not started again";
  EXPECT_TRUE(WaitFor([&] { return instance_runs() == 2; }, 30))
      << "ardex-fcgi.exe -port 9190 not started again";
  EXPECT_TRUE(WaitFor([&] { return StartsOf("vorn-nginx") > nginx_starts; }, 30))
      << "vorn-nginx not started again";
  ASSERT_TRUE(WaitFor(
      [] {
        return AllRunning({"vorn-devices.exe"}) && !Pids("ardex-fcgi.exe", "-port 9190").empty();
      },
      30));
  EXPECT_TRUE(Alive(devices_decoy));
  EXPECT_TRUE(Alive(instance_decoy));
  EXPECT_EQ(0, Count(Log(), "JA ESTA RODANDO: vorn-devices.exe"));

  Daemon status({"-status"});
  ASSERT_EQ(0, status.Wait(30)) << status.Output();
  const std::string out = status.Output();
  EXPECT_EQ(Pids("vorn-devices.exe"), StatusPids(out, "vorn-devices.exe")) << out;
  EXPECT_EQ(Pids("ardex-fcgi.exe", "-port 9190"), StatusPids(out, "ardex-fcgi.exe -port 9190"))
      << out;
  for (int decoy : {devices_decoy, instance_decoy, nginx_decoy}) Kill(decoy);
  for (int decoy : {devices_decoy, instance_decoy, nginx_decoy}) waitpid(decoy, nullptr, 0);
}

// A descriptor the daemon inherited open from whoever started it (a shell, a
// manager) reaches none of the programs it starts.
TEST(Supervision, ProgramsGetNoDescriptorTheDaemonInherited) {
  LayWorld("");
  const int inherited = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(inherited, 0);
  ASSERT_EQ(57, dup2(inherited, 57));
  Daemon daemon({});
  close(57);
  close(inherited);
  ASSERT_TRUE(Exists("/proc/" + std::to_string(daemon.pid()) + "/fd/57"));
  ASSERT_TRUE(WaitFor([] { return AllRunning({"vorn-devices.exe", "olvex.exe"}); }, 30));
  for (const char* image : {"vorn-devices.exe", "olvex.exe"}) {
    for (int pid : Pids(image)) {
      EXPECT_FALSE(Exists("/proc/" + std::to_string(pid) + "/fd/57")) << image;
    }
  }
}

TEST(Supervision, ProgramsMissingAtStartArePickedUpLater) {
  LayWorld("--omit quasel.exe --omit vorn-zupaup.exe");
  // A program file that is there but not executable.
  ASSERT_EQ(0, chmod((std::string(kApp) + "zupa-bridge.exe").c_str(), 0644));
  Daemon daemon({});
  ASSERT_TRUE(WaitFor(
      [] {
        const std::string log = Log();
        return Count(log, "/opt/Dravona/app/bin/quasel.exe N\xC3\xA3o existe") >= 2 &&
               Count(log, "Nao existe: /opt/Dravona/app/update/bin/vorn-zupaup.exe") >= 2 &&
               Count(
                   log,
                   "/opt/Dravona/app/bin/zupa-bridge.exe N\xC3\xA3o \xC3\xA9 execut\xC3\xA1vel") >=
                   2;
      },
      60))
      << Log();
  EXPECT_NE(std::string::npos, Log().find("WARN  "));
  EXPECT_TRUE(Pids("quasel.exe").empty());

  ASSERT_EQ(0,
            Shell(std::string("install -m 0755 ") + VORN_FAKE_BINARY + " " + kApp + "quasel.exe"));
  ASSERT_EQ(0, Shell(std::string("install -D -m 0755 ") + VORN_FAKE_BINARY +
                     " /opt/Dravona/app/update/bin/vorn-zupaup.exe"));
  ASSERT_EQ(0, chmod((std::string(kApp) + "zupa-bridge.exe").c_str(), 0755));
  // Within the 30-second retry (3 s in the test build), without a restart.
  EXPECT_TRUE(WaitFor(
      [] {
        return AllRunning({"quasel.exe", "vorn-zupaup.exe", "zupa-bridge.exe"});
      },
      30));
  EXPECT_TRUE(daemon.Running());
}

// AddressSanitizer keeps freed memory in quarantine, so there the resident
// set follows what the daemon allocates (its status file is written once a
// second during a crash loop), not what it keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssGrowthBoundKb = 8192;
#else
constexpr long kRssGrowthBoundKb = 1024;
#endif

// A program that exits at once is restarted for ever, about every 100 ms,
// with no log lines of its own and no growth of the daemon.
TEST(Supervision, CrashLoopRunsForEverWithoutGrowth) {
  LayWorld("", /*product_binary=*/true);
  Daemon daemon({}, /*divisor=*/1);
  ASSERT_TRUE(WaitFor(
      [&] { return daemon.HasThread("vorn-devices") && !Pids("vorn-devices.exe").empty(); }, 30));
  SleepMs(1000);  // past the run sequence
  const int threads = daemon.Threads();
  const int fds = daemon.Descriptors();
  const int proc_files = daemon.ProcFiles();
  const long rss = daemon.RssKb();
  const int log_lines = Count(Log(), "\n");

  ControlImage("olvex.exe", "exit 1");
  const size_t before = StartsOf("olvex.exe");
  SleepMs(6000);
  const size_t restarts = StartsOf("olvex.exe") - before;
  printf("[ crash loop ] %zu restarts in 6 s\n", restarts);
  EXPECT_GE(restarts, 5u);
  EXPECT_LE(restarts, 70u) << "restarts are paced by the 100 ms pause";
  EXPECT_EQ(threads, daemon.Threads());
  EXPECT_EQ(fds, daemon.Descriptors());
  // The kept /proc files follow the processes: at most the crashing
  // program's shell and process read by a walk (two files each) and its
  // process held (three) more than before, whatever the number of restarts.
  EXPECT_LE(daemon.ProcFiles(), proc_files + 2 * 2 + 3);
  EXPECT_LT(daemon.RssKb() - rss, kRssGrowthBoundKb) << "resident set grew";
  // Only the periodic records of the web and telephony probes came meanwhile.
  const std::string log = Log();
  EXPECT_EQ(std::string::npos, log.find("olvex"));
  EXPECT_LT(Count(log, "\n") - log_lines, 20);

  ClearControl("olvex.exe");
  EXPECT_TRUE(WaitFor([] { return !Pids("olvex.exe").empty(); }, 10));
}

TEST(Supervision, MissingLogDirectoryStopsNothing) {
  LayWorld("");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning({"olvex.exe", "vorn-devices.exe"}); }, 30));
  ASSERT_EQ(0, Shell("rm -rf /var/vorn/log"));
  const size_t starts = StartsOf("vorn-devices.exe");
  for (int pid : Pids("vorn-devices.exe")) Kill(pid);
  EXPECT_TRUE(WaitFor([&] { return StartsOf("vorn-devices.exe") > starts; }, 30));
  EXPECT_TRUE(daemon.Running());
  // The log comes back with its directory on the next record.
  EXPECT_TRUE(WaitFor(
      [] {
        return Log().find("Start: /opt/Dravona/app/bin/vorn-devices.exe") != std::string::npos;
      },
      30));
}

// Front proxy on: haproxy runs with its configuration, and the FastCGI and
// media instance sets follow this machine's memory.
TEST(Supervision, FrontProxyInstanceSetsFollowMemory) {
  LayWorld("--front-proxy");
  Daemon daemon({});
  const std::uint64_t memory = Memory();
  std::vector<std::string> fcgi = {"-port 9190"};
  if (memory > 1 * kGiB) fcgi.push_back("-port 9191");
  if (memory > 4 * kGiB) fcgi.push_back("-port 9192");
  if (memory > 8 * kGiB) fcgi.push_back("-port 9193");
  std::vector<std::string> media = {"-port 59002"};
  if (memory > 4 * kGiB) media.push_back("-port 59003 -only-detect");
  if (memory > 8 * kGiB) media.push_back("-port 59004 -only-detect");
  if (memory > 16 * kGiB) media.push_back("-port 59005 -only-detect");

  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& a : fcgi)
          if (Pids("ardex-fcgi.exe", a.c_str()).empty()) return false;
        for (const std::string& a : media)
          if (Pids("tembra.exe", a.c_str()).empty()) return false;
        return !Pids("vorn-haproxy").empty();
      },
      60))
      << Log();
  EXPECT_EQ("-f /var/vorn/.etc/haproxy/haproxy-ardex.conf", FirstRun("vorn-haproxy").Args());
  SleepMs(1000);
  EXPECT_EQ(fcgi.size(), Pids("ardex-fcgi.exe").size());
  EXPECT_EQ(media.size(), Pids("tembra.exe").size());
  EXPECT_TRUE(Pids("ardex-fcgi.exe", "").empty()) << "no instance without a port";

  // An instance killed from outside comes back with the same arguments.
  ASSERT_FALSE(Pids("ardex-fcgi.exe", "-port 9190").empty());
  const int pid = Pids("ardex-fcgi.exe", "-port 9190").front();
  Kill(pid);
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::vector<int> now = Pids("ardex-fcgi.exe", "-port 9190");
        return now.size() == 1 && now.front() != pid;
      },
      30));
}

TEST(Supervision, CloudDeploymentRunsTheCloudPrograms) {
  LayWorld("");
  // A cloud access server left running is killed once when the thread starts.
  const int stray = StartByHand(std::string(kCloud) + "vorn-ardex-server-cs.exe");
  WriteFile("/var/vorn/.data/cloud-config.json",
            R"({"dev": {"id": 5}, "deploy": {"ardex_in_cloud": true, "tembra_in_cloud": true,
                "fendro_in_cloud": true}})");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor(
      [] {
        return AllRunning(
                   {"vorn-ardex-server-cs.exe", "vorn-tembra-cs.exe", "vorn-fendro-cs.exe"}) &&
               StartsOf("vorn-ardex-server-cs.exe") >= 2;
      },
      60))
      << Log();
  waitpid(stray, nullptr, WNOHANG);
  EXPECT_FALSE(Alive(stray));
  EXPECT_NE(std::string::npos, Log().find("ARDEX SERVER CLOUD"));
  EXPECT_TRUE(daemon.HasThread("vorn-fendro-cs"));
  SleepMs(500);
  EXPECT_EQ(0u, StartsOf("ardex-server.exe"));
  EXPECT_EQ(0u, StartsOf("tembra.exe"));
  EXPECT_EQ(0u, StartsOf("fendro.exe"));
  EXPECT_EQ("", FirstRun("vorn-tembra-cs.exe").Args());
}

TEST(Supervision, CloudMediaInFrontProxyModeIsOneLauncherInstance) {
  LayWorld("--front-proxy");
  WriteFile("/var/vorn/.data/cloud-config.json", R"({"deploy": {"tembra_in_cloud": true}})");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return !Pids("vorn-tembra-cs.exe", "-port 59002").empty(); }, 60));
  EXPECT_EQ(0u, StartsOf("tembra.exe"));
}

// The video switch turning true during a run of the local program: the cloud
// program starts only after the local one ends, and the local one never again.
TEST(Supervision, VideoSwitchTakesEffectWhenTheLocalProgramEnds) {
  LayWorld("");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return !Pids("fendro.exe").empty(); }, 30));
  WriteFile("/var/vorn/.data/cloud-config.json", R"({"deploy": {"fendro_in_cloud": true}})");
  SleepMs(1000);
  EXPECT_EQ(1u, Pids("fendro.exe").size()) << "the running local program is not killed";
  EXPECT_EQ(0u, StartsOf("vorn-fendro-cs.exe"));
  for (int pid : Pids("fendro.exe")) Kill(pid);
  ASSERT_TRUE(WaitFor([] { return !Pids("vorn-fendro-cs.exe").empty(); }, 30));
  SleepMs(500);
  EXPECT_EQ(1u, StartsOf("fendro.exe"));
  EXPECT_TRUE(daemon.HasThread("vorn-fendro-cs"));
}

// A malformed cloud document is logged and changes nothing.
TEST(Supervision, MalformedCloudDocumentIsLoggedAndIgnored) {
  LayWorld("");
  WriteFile("/var/vorn/.data/cloud-config.json", "{\"deploy\": {\"ardex_in_cloud\": tru");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor(
      [] {
        return AllRunning({"ardex-server.exe", "fendro.exe", "tembra.exe"});
      },
      30));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("ERROR"));
  EXPECT_NE(std::string::npos, log.find("Configuracao da nuvem rejeitada"));
  EXPECT_EQ(0u, StartsOf("vorn-ardex-server-cs.exe"));
  EXPECT_EQ(1, Count(log, "Configuracao da nuvem rejeitada")) << "once per version of the file";
}

}  // namespace
}  // namespace e2e
