// vorn-test-labels: e2e
// The operator modes end to end: "-stop-all" (twice, headings on standard
// output, status 0), the console menu with good and bad input, the VPN test
// mode, "-status", "-debug", and switches that only look like modes.
#include "tests/e2e/e2e_world.h"

namespace e2e {
namespace {

constexpr const char kHeadings[] =
    "Parando VORN-WD\nParando VORN-HALVO\nParando VORN-ARDEX-SERVER\n";

const std::vector<std::string> kSuite = {
    "olvex.exe",   "tembra.exe",       "halvo.exe",  "vorn-devices.exe",   "vorn-devices2.exe",
    "vorn-cs.exe", "ardex-server.exe", "fendro.exe", "vorn-messenger.exe", "vorn-monitor.exe"};

std::vector<size_t> SuiteStarts() {
  std::vector<size_t> starts;
  for (const std::string& image : kSuite) starts.push_back(StartsOf(image));
  return starts;
}

// The supervisor started by hand (no unit to stop) is still running when the
// stop comes: it is killed first, so nothing it would restart comes back.
TEST(Operator, StopAllKillsTheSuiteTwiceAndExitsZero) {
  LayWorld("");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning(kSuite); }, 30));

  Daemon stop({"-vpn-teste", "-stop-all"});
  ASSERT_EQ(0, stop.Wait(120));
  EXPECT_EQ(std::string(kHeadings) + kHeadings, stop.Output());
  const int status = daemon.Wait(10);
  ASSERT_NE(-1, status) << "the supervisor still runs";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  for (const std::string& image : kSuite) EXPECT_TRUE(Pids(image).empty()) << image;
  const std::vector<size_t> starts = SuiteStarts();
  SleepMs(2000);  // ample for the supervisor's 100 ms restarts, were it alive
  for (const std::string& image : kSuite) EXPECT_TRUE(Pids(image).empty()) << image;
  EXPECT_EQ(starts, SuiteStarts()) << "nothing of the suite started after the stop";

  std::vector<std::string> sc;
  for (const tpRUN& run : RunsOf("sc")) sc.push_back(run.Args());
  EXPECT_EQ(std::vector<std::string>({"stop vorn-wd", "stop vorn-wd"}), sc);
  size_t unit_stops = 0;
  for (const tpRUN& run : RunsOf("systemctl")) unit_stops += run.Args() == "stop vorn-wd";
  EXPECT_EQ(2u, unit_stops) << "the unit is stopped in each pass";
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("STOP ALL"));
  EXPECT_NE(std::string::npos,
            log.find("Supervisor ainda rodando, encerrado: " + std::to_string(daemon.pid())));
  EXPECT_EQ(1, Count(log, "INICIANDO....")) << "only the supervisor's own start";
}

// Processes of another user named like the supervisor are not supervisors:
// the stop kills root's supervisor and leaves theirs, and says so only of
// root's.
TEST(Operator, StopAllKillsOnlyRootsSupervisors) {
  LayWorld("");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning({"olvex.exe"}); }, 30));
  const std::vector<int> decoys = {
      StartAsNobody("exec -a vorn-wd sleep 300", "vorn-wd"),
      StartAsNobody(std::string("exec -a ") + kDaemonPath + " sleep 300", kDaemonPath),
      StartAsNobody("exec -a VORN-WD sleep 300", "VORN-WD"),
  };
  Daemon stop({"-stop-all"});
  ASSERT_EQ(0, stop.Wait(120));
  const int status = daemon.Wait(10);
  ASSERT_NE(-1, status) << "the supervisor still runs";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find("Supervisor ainda rodando, encerrado: " + std::to_string(daemon.pid())));
  for (int decoy : decoys) {
    EXPECT_TRUE(Alive(decoy)) << decoy;
    EXPECT_EQ(std::string::npos,
              log.find("Supervisor ainda rodando, encerrado: " + std::to_string(decoy) + " "));
    Kill(decoy);
    waitpid(decoy, nullptr, 0);
  }
}

// Started under the stop list's last name, the stop mode kills itself in its
// first pass, after all three headings.
TEST(Operator, StopAllUnderItsOwnImageNameEndsInTheFirstPass) {
  LayWorld("");
  ASSERT_EQ(0, Shell(std::string("cp ") + kDaemonPath + " /opt/Dravona/app/bin/vorn-wd.exe"));
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("/tmp/stop-self.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    putenv(const_cast<char*>(kDaemonPathEnv));
    execl("/opt/Dravona/app/bin/vorn-wd.exe", "/opt/Dravona/app/bin/vorn-wd.exe", "-stop-all",
          nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(kHeadings, ReadFile("/tmp/stop-self.out"));
}

TEST(Operator, LookAlikeSwitchesRunTheNormalMode) {
  for (const char* arg : {"-stop-allx", "-Stop-all", "-console2", "-statusx"}) {
    SCOPED_TRACE(arg);
    LayWorld("");
    Daemon daemon({arg});
    EXPECT_TRUE(WaitFor([] { return !Pids("olvex.exe").empty(); }, 30));
    EXPECT_EQ(-1, daemon.Wait(0.2));
    EXPECT_EQ(1, Count(Log(), "INICIANDO...."));
  }
}

std::string Menu() {
  return "\fDravona\n 1 - Olvex\n 2 - Quasel\n 3 - Halvo\n 4 - Ardex Server\n 5 - Tembra CLIENT\n"
         " 6 - Ardex WebServer CLIENT\n 7 - cTEMBRA CLOUD\n 8 - CLOUD WebServer\n";
}

TEST(Operator, ConsoleMenuStartsChosenServicesOnly) {
  LayWorld("--init-script");
  Daemon daemon({"-console"});
  ASSERT_TRUE(WaitFor([&] { return Count(daemon.Output(), Menu()) == 1; }, 10));
  // Entry 3 twice, then input that is no entry, then entry 8.
  daemon.Input("3\n3\n9\n0\nabc\n0x\n0xZZ\n\n99999999999999999999\n8\n");
  ASSERT_TRUE(WaitFor([&] { return Count(daemon.Output(), Menu()) == 11; }, 10));
  EXPECT_EQ(1, Count(daemon.Output(), "JA ESTA RODANDO\n"));
  ASSERT_TRUE(WaitFor([] { return AllRunning({"halvo.exe", "vorn-cs.exe"}); }, 30));
  SleepMs(500);
  EXPECT_EQ(1u, StartsOf("halvo.exe"));
  for (const char* other : {"olvex.exe", "quasel.exe", "ardex-server.exe", "tembra.exe",
                            "ardex-fcgi.exe", "vorn-devices.exe"}) {
    EXPECT_EQ(0u, StartsOf(other)) << other;
  }
  // The run sequence is not entered: no sleep-target mask, no init script.
  EXPECT_EQ(0u, StartsOf("systemctl"));
  EXPECT_FALSE(Exists("/run/lock/vorninit"));
  EXPECT_NE(std::string::npos, daemon.Output().find("INFO  ")) << "the log on the console";

  // Entries 5 and 4: the media thread and the access server.
  daemon.Input("5\n4\n");
  EXPECT_TRUE(WaitFor([] { return AllRunning({"tembra.exe", "ardex-server.exe"}); }, 30));

  // At the end of input the menu stops, the services go on, nothing spins.
  daemon.CloseInput();
  SleepMs(500);
  const size_t output = daemon.Output().size();
  SleepMs(1000);
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(Count(daemon.Output(), Menu()), 13);
  EXPECT_LT(daemon.Output().size(), output + 2000) << "no menu printed in a loop";
  for (int pid : Pids("halvo.exe")) Kill(pid);
  EXPECT_TRUE(WaitFor([] { return StartsOf("halvo.exe") == 2; }, 30));
}

// Only the VPN client manager: without a cloud document it waits, and nothing
// else is started (no menu either).
TEST(Operator, VpnTestModeStartsOnlyTheVpnManager) {
  LayWorld("");
  Daemon daemon({"-vpn-teste", "-console"});
  ASSERT_TRUE(WaitFor([&] { return daemon.HasThread("vpn"); }, 10));
  SleepMs(1500);
  EXPECT_TRUE(daemon.Running());
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(0, Count(daemon.Output(), "Dravona"));
  for (const char* other : {"OpenVpnS", "olvex", "vorn-devices", "nginx", "Asterisk"}) {
    EXPECT_FALSE(daemon.HasThread(other)) << other;
  }
}

// The interactive modes end when their terminal hangs up, as any terminal
// program does (the daemon's normal mode ignores SIGHUP: HostFaults.Signals).
TEST(Operator, InteractiveModesEndOnHangUp) {
  signal(SIGHUP, SIG_DFL);  // what the daemon inherits, as from a login shell
  const struct {
    std::vector<std::string> args;
    const char* ready_thread;  // null: ready once the menu shows
  } modes[] = {
      {{"-console"}, nullptr},
      {{"-vpn-teste"}, "vpn"},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.args.front());
    LayWorld("");
    Daemon daemon(mode.args);
    ASSERT_TRUE(WaitFor(
        [&] {
          return mode.ready_thread ? daemon.HasThread(mode.ready_thread)
                                   : Count(daemon.Output(), Menu()) == 1;
        },
        10));
    kill(daemon.pid(), SIGHUP);
    const int status = daemon.Wait(15);
    ASSERT_NE(-1, status) << "still running after the hang-up";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
  }
}

TEST(Operator, StatusReportsTheTableAndTouchesNothing) {
  LayWorld("");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning({"olvex.exe", "vorn-network.exe", "wine"}); }, 30));
  daemon.Kill();
  for (int pid : Pids("halvo.exe")) Kill(pid);
  SleepMs(200);
  const size_t starts = Runs().size();

  Daemon status({"-status"});
  ASSERT_EQ(0, status.Wait(30));
  const std::string out = status.Output();
  ASSERT_FALSE(Pids("olvex.exe").empty());
  const std::string olvex = std::to_string(Pids("olvex.exe").front());
  EXPECT_EQ(0u, out.find("PROGRAM ")) << out;
  EXPECT_EQ("running " + olvex, StatusRow(out, "olvex.exe")) << out;
  EXPECT_EQ("not running -", StatusRow(out, "halvo.exe")) << out;
  EXPECT_EQ(0u, StatusRow(out, "vorn-network.exe -main").find("running ")) << out;
  EXPECT_EQ("not running -", StatusRow(out, "ardex-fcgi.exe -port 9190")) << out;
  EXPECT_EQ("not running -", StatusRow(out, "vorn-wd")) << out;
  EXPECT_EQ(starts, Runs().size()) << "status starts nothing";
  EXPECT_EQ(1, Count(Log(), "Build Date")) << "status writes nothing to the log";
}

TEST(Operator, DebugSendsLogAndTraceToTheConsole) {
  LayWorld("");
  Daemon daemon({"-debug"});
  ASSERT_TRUE(WaitFor([] { return !Pids("vorn-devices.exe").empty(); }, 30));
  const std::string out = daemon.Output();
  EXPECT_NE(std::string::npos, out.find("INFO  ")) << out.substr(0, 2000);
  EXPECT_NE(std::string::npos, out.find("INICIANDO...."));
  EXPECT_NE(std::string::npos, out.find("[vorn-wd] ")) << "trace headers";
}

// The trace headers name the functions the traces tell of, as the log
// records do: the starters, thread bodies and loops, never a helper of
// theirs or a lambda.
TEST(Operator, TraceHeadersNameTheServicesFunctions) {
  LayWorld("");
  Daemon daemon({"-debug"});
  const std::vector<std::string> expected = {"olvex",    "qorcs",  "tkVpnServer", "wd_vorn_vpn",
                                             "vorn_wpp", "run_01", "Run"};
  const auto header = [](const std::string& name) { return "[vorn-wd] " + name + ":"; };
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string out = daemon.Output();
        for (const std::string& name : expected) {
          if (out.find(header(name)) == std::string::npos) return false;
        }
        return true;
      },
      60))
      << daemon.Output().substr(0, 4000);
  const std::string out = daemon.Output();
  for (const char* helper :
       {"StartVpnClientManager", "StartVpnServer", "ManagerPass", "MonitorPass", "TembraCsPass",
        "Tembra2Pass", "CleanerLoop", "StartMessagingConnector", "operator()", "StartLoop"}) {
    EXPECT_EQ(std::string::npos, out.find(header(helper))) << helper;
  }
}

}  // namespace
}  // namespace e2e
