// The messaging connector: the session-start request byte for byte (defaults
// and settings), its one POST to a fake API on loopback, and a pass of the
// server supervisor (node kill-off, pauses, start script). Pauses are
// recorded and shortened; node is played by this binary. A server already
// running is left alone.
#include "supervisor/VORNWd_wpp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "supervisor/runVpn.h"
#include "tests/e2e/fake_wpp_server.h"
#include "tests/supervisor/vpn_test_util.h"
#include "utils/sSettings.h"

namespace VORN {
namespace {

using namespace vpn_test;

constexpr const char kScriptDir[] = "/vorn/app/vorn-cs/wppconnect-server";
constexpr const char kScript[] = "/vorn/app/vorn-cs/wppconnect-server/run.sh";
constexpr const char kScriptMarks[] = "/tmp/vorn-fakes/run.marks";
constexpr const char kDefaultToken[] =
    "$7j$29$Rk7pWq2mZx9TnB4vLc6HsJ0dFy3GeQ8aUo1iXw5rMt.Pn7Kb2VhYs";
constexpr const char kDefaultChatToken[] = "Hn4QzT8vKp2XcR6wLm0YdJ3s";
// Exact JSON expected from the default settings. The comparison is byte for byte, so key order,
// the spaces after colons and commas, the ids written as strings and the null webhook must all
// match.
constexpr const char kDefaultBody[] =
    "{\"chatWoot\": {\"account_id\": \"1\", \"baseURL\": \"http://127.0.0.1:3000\", "
    "\"enable\": true, \"inbox_id\": \"21\", \"token\": \"Hn4QzT8vKp2XcR6wLm0YdJ3s\"}, "
    "\"emitQrCode\": true, \"waitQrCode\": true, \"webhook\": null}";

// The settings must be written and reloaded so that the next WppSettings() call reads this text.
// The "mkdir -p" lets the write work whether or not the data directory already exists.
void WriteSettings(const std::string& text) {
  ASSERT_EQ(0, system("mkdir -p /var/vorn/.data"));
  WriteFile(sSettings::FilePath().str(), text);
  sSettings::Reload();
}

// Builds the session body from the current settings and serialises it, so that tests compare the
// exact bytes a request would carry.
std::string BodyText() { return u_json_dump(Json(WppSessionBody(WppSettings()))); }

class WppTest : public ::testing::Test {
 protected:
  // SetUp ends fakes left by an earlier test and opens a fresh log. It clears pauses before the
  // recorder starts, so Pauses() holds only this test's waits. Removing the settings file and
  // reloading puts every test back on the defaults.
  void SetUp() override {
    InstallFakes();
    EndFakes();
    StartLog();
    ClearPauses();
    // Each pause is recorded at its requested length but slept scaled down by kPauseDivisor. So
    // the 180000 ms session wait is checked without holding the test for three minutes.
    pause_.emplace(vorn_test::PauseSleep::kScaled, kPauseDivisor);
    unlink(sSettings::FilePath().c_str());
    sSettings::Reload();
  }
  void TearDown() override {
    pause_.reset();
    EndFakes();
  }
  // The recorder is optional so that SetUp can build it after ClearPauses and TearDown can end it
  // before the fakes.
  std::optional<vorn_test::RecordingPause> pause_;
};

TEST_F(WppTest, DefaultRequestByteForByte) {
  EXPECT_EQ(kDefaultBody, BodyText());
  const u_string authorization = WppAuthorization(WppSettings());
  EXPECT_EQ(std::string("Bearer ") + kDefaultToken, authorization.str());
  // The header is "Bearer " (7 characters) plus the token, so subtracting 7 leaves the token's own
  // length, 60.
  EXPECT_EQ(60u, authorization.length() - 7);
}

TEST_F(WppTest, SettingsReplaceTheDefaults) {
  struct Case {
    const char* name;
    std::string ini;
    std::string body;
    std::string authorization;
  };
  // A token of only spaces or an empty inbox_id falls back to the default. Keys count only under
  // the exact section [wpp], not [cipher] or [wpp2]. A quote and backslash in chatwoot_token come
  // out as \" and \\. An inbox_id of 0021 keeps its leading zeros because it stays a string.
  const Case cases[] = {
      {"every key",
       "[wpp]\ntoken=T0k3n\nchatwoot_token=cw-9\ninbox_id=4\naccount_id=77\n"
       "chatwoot_url=http://10.1.2.3:3000\n",
       "{\"chatWoot\": {\"account_id\": \"77\", \"baseURL\": \"http://10.1.2.3:3000\", "
       "\"enable\": true, \"inbox_id\": \"4\", \"token\": \"cw-9\"}, \"emitQrCode\": true, "
       "\"waitQrCode\": true, \"webhook\": null}",
       "Bearer T0k3n"},
      {"blank values keep the defaults", "[wpp]\ntoken=  \ninbox_id=\n", kDefaultBody,
       std::string("Bearer ") + kDefaultToken},
      {"other sections are not read", "[cipher]\ntoken=x\n[wpp2]\ninbox_id=9\n", kDefaultBody,
       std::string("Bearer ") + kDefaultToken},
      {"texts are escaped, never spliced", "[wpp]\nchatwoot_token=a\"b\\c\ninbox_id=0021\n",
       "{\"chatWoot\": {\"account_id\": \"1\", \"baseURL\": \"http://127.0.0.1:3000\", "
       "\"enable\": true, \"inbox_id\": \"0021\", \"token\": \"a\\\"b\\\\c\"}, "
       "\"emitQrCode\": true, \"waitQrCode\": true, \"webhook\": null}",
       std::string("Bearer ") + kDefaultToken},
  };
  // SCOPED_TRACE names the failing case, since all cases share one test and one settings file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.ini);
    EXPECT_EQ(c.body, BodyText());
    EXPECT_EQ(c.authorization, WppAuthorization(WppSettings()).str());
  }
}

// wpp_start_session first waits 180000 ms, recorded as the first pause, and then sends one POST.
// Any later pauses are the client's connect waits, each under a second.
TEST_F(WppTest, SessionStartIsOnePostAfterThreeMinutes) {
  fake_wpp::FakeApiServer api;
  ASSERT_TRUE(api.ok());
  wpp_start_session();
  const std::vector<int> pauses = Pauses();  // then only the client's short connect waits
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(180000, pauses[0]);
  for (size_t i = 1; i < pauses.size(); ++i) EXPECT_LT(pauses[i], 1000);
  ASSERT_EQ(1u, api.Count());
  const fake_wpp::tpREQUEST request = api.Requests()[0];
  // The request line must match exactly, including the HTTP/1.0 version.
  EXPECT_EQ("POST /api/3387905566/start-session HTTP/1.0", request.RequestLine());
  EXPECT_EQ(std::string("Bearer ") + kDefaultToken, request.Header("Authorization"));
  EXPECT_EQ("127.0.0.1", request.Header("Host"));  // the client never sends the port
  // Content-Length must equal the body's byte count, which is strlen of the default body here.
  EXPECT_EQ(std::to_string(strlen(kDefaultBody)), request.Header("Content-Length"));
  EXPECT_EQ(kDefaultBody, request.body);
  // Neither the bearer token nor the chat token may appear in the log, whatever the session code
  // writes about the request.
  const std::string log = LogText();
  EXPECT_EQ(std::string::npos, log.find(kDefaultToken));
  EXPECT_EQ(std::string::npos, log.find(kDefaultChatToken));
}

// Both tokens set here contain "secret". So one search of the log covers both of them, while the
// request must still carry each one.
TEST_F(WppTest, SessionStartUsesTheSettingsAndLogsNoToken) {
  WriteSettings("[wpp]\ntoken=zz-secret-token\nchatwoot_token=cw-secret\n");
  fake_wpp::FakeApiServer api;
  ASSERT_TRUE(api.ok());
  WppSendSession();
  ASSERT_EQ(1u, api.Count());
  const fake_wpp::tpREQUEST request = api.Requests()[0];
  EXPECT_EQ("Bearer zz-secret-token", request.Header("Authorization"));
  EXPECT_NE(std::string::npos, request.body.find("\"token\": \"cw-secret\""));
  EXPECT_EQ(std::string::npos, LogText().find("secret"));
}

// No fake API listens in this test. The call runs on its own thread so that failing to return
// shows up as WaitFor failing.
TEST_F(WppTest, SessionStartWithoutServerEnds) {
  std::atomic<bool> done{false};
  std::thread session([&] {
    wpp_start_session();
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  session.join();
  EXPECT_EQ(std::string::npos, LogText().find(kDefaultToken));
}

TEST_F(WppTest, ServerPassKillsEveryNodeThenRunsTheScript) {
  // This node process is not the messaging server's. The pass must still kill it, because the
  // kill-off covers every node process.
  const int stray = StartFake("node", {"/home/someone/app.js"});
  ASSERT_EQ(0, system((std::string("mkdir -p ") + kScriptDir).c_str()));
  // The script appends the output of pidof node at the moment it runs. So "nodes:" followed by
  // nothing means no node process was alive when the script started.
  WriteFile(kScript,
            std::string("#!/bin/sh\necho \"nodes:$(pidof node)\" >> ") + kScriptMarks + "\n");
  chmod(kScript, 0755);
  WppServerPass("VORN::wpp_server");
  // The killed fake is this process's child. Reaping it keeps it from lingering as a zombie that
  // Alive could still report.
  vorn_test::Reap(stray);
  EXPECT_FALSE(Alive(stray));
  EXPECT_EQ("nodes:\n", ReadFile(kScriptMarks));  // no node left when the script ran
  // A pass that starts the script records two 5000 ms pauses. Compare the single one when the
  // server is found already running.
  EXPECT_EQ((std::vector<int>{5000, 5000}), Pauses());
  const std::string log = LogText();
  // The log must show the kill-off, then the script's start, then its stop, in that order.
  const size_t kill_at = log.find("KILL ALL NODE");
  const size_t start_at = log.find(std::string("Start: ") + kScript);
  const size_t stop_at = log.find(std::string("Stopped: ") + kScript);
  ASSERT_NE(std::string::npos, kill_at);
  ASSERT_NE(std::string::npos, start_at);
  ASSERT_NE(std::string::npos, stop_at);
  EXPECT_LT(kill_at, start_at);
  EXPECT_LT(start_at, stop_at);
}

// A messaging server already running (left by an earlier life of the daemon)
// is found again and left alone, node processes and all: no kill-off, no
// second start.
TEST_F(WppTest, RunningServerIsLeftAlone) {
  struct Case {
    const char* name;
    bool node_on_server_file;  // else the start script's shell
  };
  const Case cases[] = {{"node on the server's file", true}, {"the start script", false}};
  ASSERT_EQ(0, system((std::string("mkdir -p ") + kScriptDir).c_str()));
  // The script notes each run; run by hand with "hand", it stays, as the
  // server does. A start by the pass would note "run" alone and end.
  WriteFile(kScript, std::string("#!/bin/sh\necho \"run $*\" >> ") + kScriptMarks +
                         "\n[ \"$1\" = hand ] && sleep 1000\n");
  chmod(kScript, 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no fakes, no recorded pauses and no marks file, so counts and marks
    // belong to that case alone.
    EndFakes();
    ClearPauses();
    unlink(kScriptMarks);
    const int stray = StartFake("node", {"/home/someone/app.js"});
    pid_t server = 0;
    if (c.node_on_server_file) {
      server = StartFake("node", {std::string(kScriptDir) + "/dist/server.js"});
    } else {
      // In this case the server is the script's own shell, run with "hand" so it sleeps. Waiting
      // for its mark ensures the shell is running before the pass looks.
      server = vorn_test::StartChild("/bin/sh", {kScript, "hand"}, "sh");
      ASSERT_TRUE(WaitFor([] { return Exists(kScriptMarks); }));
    }
    const std::string probe = std::string("JA ESTA RODANDO: ") + kScript;
    // The log builds up over the cases, so counting the probe line before and after the pass
    // isolates the one line this case adds.
    const int probes = Count(LogText(), probe);
    WppServerPass("VORN::wpp_server");
    EXPECT_EQ(1, Count(LogText(), probe) - probes);
    EXPECT_EQ(std::vector<int>{5000}, Pauses());
    EXPECT_TRUE(Alive(stray));
    EXPECT_TRUE(Alive(server));
    // A start by the pass runs the script with no arguments, which writes "run " and a newline.
    // The hand run writes "run hand" instead.
    EXPECT_EQ(0, Count(ReadFile(kScriptMarks), "run \n")) << "not started a second time";
    EXPECT_EQ(0, Count(LogText(), "KILL ALL NODE"));
    // The server is killed and reaped so the next case begins without it. The stray node is left
    // for EndFakes at the top of the loop.
    vorn_test::KillAndReap(server);
  }
}

}  // namespace
}  // namespace VORN
