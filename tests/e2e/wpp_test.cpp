// vorn-test-labels: e2e
// The messaging connector end to end, pauses divided by 10 (the session
// request comes 18 s after the start): the four program loops, the server
// with its node kill-off, found again and kept across a restart of the
// daemon, and the one session-start request to a fake API on loopback, with
// the built-in values and with the settings file's.
#include "tests/e2e/e2e_world.h"
#include "tests/e2e/fake_wpp_server.h"

namespace e2e {
namespace {

constexpr const char kScriptDir[] = "/vorn/app/vorn-cs/wppconnect-server";
constexpr const char kScript[] = "/vorn/app/vorn-cs/wppconnect-server/run.sh";
constexpr const char kNodeDir[] = "/opt/wpp-node";                // a node the script runs
constexpr const char kStrayNode[] = "/usr/local/lib/stray/node";  // a node of someone else
constexpr const char kSettings[] = "/var/vorn/.data/vorn-wd.ini";
constexpr const char kDefaultToken[] =
    "$7j$29$Rk7pWq2mZx9TnB4vLc6HsJ0dFy3GeQ8aUo1iXw5rMt.Pn7Kb2VhYs";
constexpr const char kDefaultChatToken[] = "Hn4QzT8vKp2XcR6wLm0YdJ3s";
constexpr const char kDefaultBody[] =
    "{\"chatWoot\": {\"account_id\": \"1\", \"baseURL\": \"http://127.0.0.1:3000\", "
    "\"enable\": true, \"inbox_id\": \"21\", \"token\": \"Hn4QzT8vKp2XcR6wLm0YdJ3s\"}, "
    "\"emitQrCode\": true, \"waitQrCode\": true, \"webhook\": null}";
constexpr long long kSessionDelayMs = 180000 / kDivisor;

// The group's programs: image and the thread name the daemon shows.
const std::pair<const char*, const char*> kPrograms[] = {
    {"vorn-wpp", "vorn-wpp"},
    {"vorn-zupa-telegram.exe", "zupatelegram"},
    {"vorn-wpp-ctw.exe", "qorwppctw"},
    {"zupa-track-email.exe", "zupa-track-emai"},
};

void Install(const std::string& path) {
  ASSERT_EQ(0, Shell(std::string("install -D -m 0755 ") + VORN_FAKE_BINARY + " " + path));
}

// The world (with the group's programs) and, when asked, the server's start
// script (which runs a node of its own in the foreground).
void LayMessagingWorld(bool script) {
  LayWorld("");
  Install(kStrayNode);
  if (!script) return;
  Install(std::string(kNodeDir) + "/node");
  ASSERT_EQ(0, Shell(std::string("mkdir -p ") + kScriptDir));
  WriteFile(kScript,
            std::string("#!/bin/sh\nexec ") + kNodeDir + "/node " + kScriptDir + "/server.js\n");
  ASSERT_EQ(0, Shell(std::string("chmod 0755 ") + kScript));
}

int StartStrayNode() {
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    execl(kStrayNode, kStrayNode, "/home/someone/app.js", nullptr);
    _exit(127);
  }
  WaitFor([] { return StartsOf("node") == 1; }, 10);
  return pid;
}

void ExpectFourLoops(const Daemon& daemon) {
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.first);
    const std::vector<tpRUN> runs = RunsOf(program.first);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(std::string(kCloud) + program.first, runs.front().argv[0]);
    EXPECT_EQ("", runs.front().Args());
    EXPECT_TRUE(daemon.HasThread(program.second));
    EXPECT_NE(std::string::npos, Log().find(std::string("Start: ") + kCloud + program.first));
  }
}

// Each program started (its start recorded) and running.
bool FourLoopsRunning() {
  for (const auto& program : kPrograms) {
    if (StartsOf(program.first) == 0 || Pids(program.first).empty()) return false;
  }
  return true;
}

TEST(Wpp, SessionStartedOnceAfterTheServerKilledEveryNode) {
  LayMessagingWorld(true);
  fake_wpp::FakeApiServer api;
  ASSERT_TRUE(api.ok());
  const int stray = StartStrayNode();
  const long long started = MonoMs();
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return FourLoopsRunning(); }, 30)) << Log();
  ExpectFourLoops(daemon);

  // The server: every node killed (the stray one too), then the script's.
  ASSERT_TRUE(WaitFor(
      [] { return Pids("node", "/vorn/app/vorn-cs/wppconnect-server/server.js").size() == 1; },
      30));
  EXPECT_TRUE(WaitFor(
      [&] {
        waitpid(stray, nullptr, WNOHANG);
        return !Alive(stray);
      },
      10));
  EXPECT_TRUE(daemon.HasThread("wppconn"));
  const std::string log = Log();
  EXPECT_LT(log.find("KILL ALL NODE"), log.find(std::string("Start: ") + kScript));

  // One request, about 180 s (here 18 s) after the start.
  ASSERT_TRUE(WaitFor([&] { return api.Count() >= 1; }, 120));
  const long long arrived = MonoMs();
  EXPECT_GE(arrived - started, kSessionDelayMs - 1000);
  const fake_wpp::tpREQUEST request = api.Requests()[0];
  EXPECT_EQ("POST /api/3387905566/start-session HTTP/1.0", request.RequestLine());
  EXPECT_EQ(std::string("Bearer ") + kDefaultToken, request.Header("Authorization"));
  EXPECT_EQ(kDefaultBody, request.body);
  // Never again: not later, nor after the server's restart.
  ControlImage("node", "exit 0");
  ASSERT_TRUE(WaitFor([] { return Count(Log(), "KILL ALL NODE") >= 2; }, 30));
  ClearControl("node");
  SleepMs(static_cast<int>(kSessionDelayMs / 2));
  EXPECT_EQ(1u, api.Count());
  EXPECT_EQ(std::string::npos, Log().find(kDefaultToken));
  EXPECT_EQ(std::string::npos, Log().find(kDefaultChatToken));
}

// The daemon killed (as its unit's restart does) and started again while the
// messaging server runs: the server is found again and kept, its pid
// unchanged, and no node is killed; only once it ends is every node killed
// and the server started again.
TEST(Wpp, ServerKeptAcrossARestartOfTheDaemon) {
  LayMessagingWorld(true);
  const char kServerArgs[] = "/vorn/app/vorn-cs/wppconnect-server/server.js";
  const std::string kProbe = std::string("JA ESTA RODANDO: ") + kScript;
  int server = 0;
  {
    Daemon first({});
    ASSERT_TRUE(WaitFor(
        [] { return Pids("node", "/vorn/app/vorn-cs/wppconnect-server/server.js").size() == 1; },
        30));
    server = Pids("node", kServerArgs).front();
    first.Kill();
  }
  const int stray = StartStrayNode();  // someone else's node, started meanwhile
  const int killoffs = Count(Log(), "KILL ALL NODE");
  Daemon second({});
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), kProbe) >= 3; }, 30)) << Log();
  EXPECT_EQ(std::vector<int>{server}, Pids("node", kServerArgs));
  EXPECT_TRUE(Alive(stray));
  EXPECT_EQ(killoffs, Count(Log(), "KILL ALL NODE"));
  EXPECT_EQ(2u, StartsOf("node"));  // the server's and the stray one

  // The server ends: now every node goes, and the server is started again.
  Kill(server);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<int> now = Pids("node", kServerArgs);
        return now.size() == 1 && now.front() != server;
      },
      60))
      << Log();
  EXPECT_EQ(killoffs + 1, Count(Log(), "KILL ALL NODE"));
  EXPECT_TRUE(WaitFor(
      [&] {
        waitpid(stray, nullptr, WNOHANG);
        return !Alive(stray);
      },
      10));
}

TEST(Wpp, SettingsReplaceTheTokensAndAddresses) {
  LayMessagingWorld(true);
  WriteFile(kSettings,
            "[wpp]\ntoken=deploy-bearer-3\nchatwoot_token=deploy-chat-4\ninbox_id=5\n"
            "account_id=6\nchatwoot_url=http://192.0.2.7:3000\n");
  fake_wpp::FakeApiServer api;
  ASSERT_TRUE(api.ok());
  Daemon daemon({"-debug"});
  ASSERT_TRUE(WaitFor([&] { return api.Count() >= 1; }, 120));
  const fake_wpp::tpREQUEST request = api.Requests()[0];
  EXPECT_EQ("Bearer deploy-bearer-3", request.Header("Authorization"));
  EXPECT_EQ(
      "{\"chatWoot\": {\"account_id\": \"6\", \"baseURL\": \"http://192.0.2.7:3000\", "
      "\"enable\": true, \"inbox_id\": \"5\", \"token\": \"deploy-chat-4\"}, "
      "\"emitQrCode\": true, \"waitQrCode\": true, \"webhook\": null}",
      request.body);
  EXPECT_EQ(std::string::npos, Log().find("deploy-"));
  EXPECT_EQ(std::string::npos, daemon.Output().find("deploy-"));
}

TEST(Wpp, WithoutStartScriptOnlyTheFourLoopsRun) {
  LayMessagingWorld(false);
  fake_wpp::FakeApiServer api;
  ASSERT_TRUE(api.ok());
  const int stray = StartStrayNode();
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return FourLoopsRunning(); }, 30)) << Log();
  ExpectFourLoops(daemon);
  // Past the session's time: no request, no node killed, no server thread.
  SleepMs(static_cast<int>(kSessionDelayMs + 5000));
  EXPECT_EQ(0u, api.Count());
  EXPECT_TRUE(Alive(stray));
  EXPECT_FALSE(daemon.HasThread("wppconn"));
  EXPECT_EQ(0, Count(Log(), "KILL ALL NODE"));
  // A program of the group that ends is started again.
  Kill(Pids("vorn-wpp-ctw.exe").front());
  EXPECT_TRUE(WaitFor([] { return StartsOf("vorn-wpp-ctw.exe") == 2; }, 30));
  EXPECT_NE(std::string::npos, Log().find(std::string("Stopped: ") + kCloud + "vorn-wpp-ctw.exe"));
}

// "vorn-wpp" lies inside "vorn-wpp-ctw.exe", yet they are two programs: with
// the chat connector running (here started by hand, before the daemon), the
// messaging program is started, and once killed it runs again within one
// pass of its loop ("Stopped:", a 100 ms pause, "Start:", the check, the run),
// never taken for the connector.
TEST(Wpp, MessagingProgramKeptBesideTheChatConnector) {
  LayMessagingWorld(false);
  const int ctw = StartByHand(std::string(kCloud) + "vorn-wpp-ctw.exe");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return Pids("vorn-wpp").size() == 1; }, 30)) << Log();
  EXPECT_EQ(std::vector<int>{ctw}, Pids("vorn-wpp-ctw.exe"));  // found, not started again
  EXPECT_EQ(1u, StartsOf("vorn-wpp-ctw.exe"));                 // the start by hand

  Kill(Pids("vorn-wpp").front());
  ASSERT_TRUE(WaitFor([] { return StartsOf("vorn-wpp") == 2 && Pids("vorn-wpp").size() == 1; }, 30))
      << Log();
  // The pass after the end started it: no pass found it "running".
  const std::string log = Log();
  EXPECT_EQ(Count(log, "JA ESTA RODANDO: vorn-wpp-ctw.exe"),
            Count(log, "JA ESTA RODANDO: vorn-wpp"))
      << "the messaging program was taken for the connector";
  EXPECT_EQ(std::vector<int>{ctw}, Pids("vorn-wpp-ctw.exe"));
}

}  // namespace
}  // namespace e2e
