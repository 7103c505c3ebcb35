// VPN helpers and the VPN server supervisor: tunnel file names and commands,
// the device id of a document, the system client clean-up, and the server's
// three situations, the server told apart from the client tunnel. openvpn and
// systemctl are played by this binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>

#include "supervisor/runVpn.h"
#include "tests/supervisor/vpn_test_util.h"

namespace VORN {
namespace {

using namespace vpn_test;

constexpr const char kServerConfig[] = "/etc/openvpn/server.conf";
constexpr const char kSystemClient[] = "/etc/openvpn/client.conf";
constexpr const char kServerArgs[] = "--config /etc/openvpn/server.conf";

TEST(VpnNames, TunnelFileName) {
  struct Case {
    const char* dir;
    int id;
    const char* name;
  };
  const Case cases[] = {
      {"/var/vorn/.data/.vpn/", 7, "/var/vorn/.data/.vpn/cfg-7"},
      {"/var/vorn/.data/.vpn/", 0, "/var/vorn/.data/.vpn/cfg-0"},
      {"/var/vorn/.data/.vpn/", -3, "/var/vorn/.data/.vpn/cfg--3"},
      {"/var/vorn/.data/.vpn/", INT_MAX, "/var/vorn/.data/.vpn/cfg-2147483647"},
      {"", 12, "cfg-12"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, VpnConfigFileName(c.dir, c.id).str()) << c.id;
}

TEST(VpnNames, TunnelCommandQuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* path;
    const char* command;
  };
  const Case cases[] = {
      {"/var/vorn/.data/.vpn/cfg-7", "openvpn --config /var/vorn/.data/.vpn/cfg-7"},
      {"/data/vpn_1/cfg+2", "openvpn --config /data/vpn_1/cfg+2"},
      {"/tmp/a b/cfg-1", "openvpn --config '/tmp/a b/cfg-1'"},
      {"/tmp/x;reboot", "openvpn --config '/tmp/x;reboot'"},
      {"/tmp/it's", "openvpn --config '/tmp/it'\\''s'"},
      {"", "openvpn --config ''"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.command, VpnTunnelCommand(c.path).str()) << c.path;
}

TEST(VpnNames, DeviceIdOfADocument) {
  struct Case {
    const char* json;
    int id;
  };
  const Case cases[] = {
      {R"({"dev": {"id": 5}})", 5},
      {R"({"dev": {"id": 2147483647}})", 2147483647},
      {R"({"dev": {"id": -4}})", -4},
      {R"({"dev": {"id": 2147483648}})", 0},
      {R"({"dev": {"id": -2147483649}})", 0},
      {R"({"dev": {"id": "5"}})", 0},
      {R"({"dev": {"id": 5.5}})", 0},
      {R"({"dev": {"id": null}})", 0},
      {R"({"dev": {}})", 0},
      {R"({"dev": [5]})", 0},
      {R"({"dev": 5})", 0},
      {R"({})", 0},
      {R"([{"dev": {"id": 5}}])", 0},
      {R"(null)", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.id, VpnDocumentDeviceId(nlohmann::json::parse(c.json))) << c.json;
  }
}

class VpnSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakes();
    EndFakes();
    StartLog();
    ClearPauses();
    pause_.emplace(vorn_test::PauseSleep::kScaled, kPauseDivisor);
    mkdir("/etc/openvpn", 0755);
    unlink(kServerConfig);
    unlink(kSystemClient);
  }
  void TearDown() override {
    pause_.reset();
    EndFakes();
  }
  std::optional<vorn_test::RecordingPause> pause_;
};

TEST_F(VpnSystemTest, SystemClientCleanUp) {
  struct Case {
    const char* name;
    bool present;
    std::string content;
    bool removed;
  };
  const std::string cert = "client\nremote a.example 1194\n";
  const Case cases[] = {
      {"missing", false, "", false},
      {"exactly the certificate", true, cert, true},
      {"one byte changed", true, "client\nremote b.example 1194\n", false},
      {"a prefix", true, cert.substr(0, 10), false},
      {"longer", true, cert + cert, false},
      {"empty", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndFakes();
    unlink(kSystemClient);
    if (c.present) WriteFile(kSystemClient, c.content);
    VpnRemoveSystemClient(cert);
    EXPECT_EQ(c.present && !c.removed, Exists(kSystemClient));
    const std::vector<tpSTART> stops = Starts("systemctl");
    ASSERT_EQ(c.removed ? 1u : 0u, stops.size());
    if (c.removed) {
      EXPECT_EQ("stop openvpn", stops[0].args);
    }
  }
}

TEST_F(VpnSystemTest, ServerWithoutConfigurationWaits) {
  VpnServerPass("VORN::VORNWd::tkVpnServer");
  EXPECT_EQ(std::vector<int>{5000}, Pauses());
  EXPECT_TRUE(Starts().empty());
  EXPECT_NE(std::string::npos,
            LogText().find("/etc/openvpn/server.conf - O arquivo n\xC3\xA3o existe"));
}

// However long the started server takes before the process table shows it
// (here 3 s under another name, longer than any settle wait), the passes
// right behind the start never start a second one; its output is discarded.
// A start is followed by the pass pause too, so a server that fails at once
// is not started again in a tight loop.
TEST_F(VpnSystemTest, ServerStartedOnceWhenNoOpenvpnRuns) {
  WriteFile(kServerConfig, "port 1194\n");
  WriteFile(kSlowStart, "3000");
  testing::internal::CaptureStdout();
  VpnServerPass("VORN::VORNWd::tkVpnServer");
  EXPECT_EQ(std::vector<int>{5000}, Pauses());
  for (int i = 0; i < 20; ++i) VpnServerPass("VORN::VORNWd::tkVpnServer");
  ASSERT_TRUE(WaitFor([] { return Running("openvpn").size() == 1; }));
  unlink(kSlowStart);
  VpnServerPass("VORN::VORNWd::tkVpnServer");
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(kServerArgs, Starts("openvpn")[0].args);
  EXPECT_EQ(1u, Starts("openvpn").size());
  EXPECT_EQ(22u, Pauses().size());
  const std::string log = LogText();
  EXPECT_EQ(1, Count(log, "Executando OPENVPN"));
  EXPECT_EQ(21, Count(log, "OPENVPN esta sendo executado"));
  EXPECT_EQ(std::string::npos, output.find(kOpenvpnSays));
}

// The server is told apart from the client tunnel by its own command: a
// tunnel neither stops the server's start nor passes for it; a server of an
// earlier life of the daemon is found again; a server that ends is started
// again.
TEST_F(VpnSystemTest, ServerIsFoundByItsOwnCommand) {
  struct Case {
    const char* name;
    std::vector<std::string> running;  // arguments of openvpn processes already there
    bool started;
  };
  const Case cases[] = {
      {"nothing runs", {}, true},
      {"the client tunnel runs", {"--config /var/vorn/.data/.vpn/cfg-7"}, true},
      {"a server from an earlier life", {kServerArgs}, false},
      {"both", {"--config /var/vorn/.data/.vpn/cfg-7", kServerArgs}, false},
  };
  WriteFile(kServerConfig, "port 1194\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndFakes();
    for (const std::string& args : c.running) {
      StartFake("openvpn", {args.substr(0, args.find(' ')), args.substr(args.find(' ') + 1)});
    }
    const int starts = Count(LogText(), "Executando OPENVPN");
    VpnServerPass("VORN::VORNWd::tkVpnServer");
    VpnServerPass("VORN::VORNWd::tkVpnServer");
    EXPECT_EQ(c.started ? 1 : 0, Count(LogText(), "Executando OPENVPN") - starts);
    ASSERT_TRUE(WaitFor([&] { return Running("openvpn").size() == c.running.size() + c.started; }));
    std::vector<tpSTART> servers;
    for (const tpSTART& s : Running("openvpn")) {
      if (s.args == kServerArgs) servers.push_back(s);
    }
    ASSERT_EQ(1u, servers.size());
    // Killed from outside, it is started again at the next pass.
    kill(servers[0].pid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !Alive(servers[0].pid); }));
    VpnServerPass("VORN::VORNWd::tkVpnServer");
    EXPECT_EQ(c.started ? 2 : 1, Count(LogText(), "Executando OPENVPN") - starts);
    ASSERT_TRUE(WaitFor([] {  // shown, so that the next case ends it by pid
      for (const tpSTART& s : Running("openvpn")) {
        if (s.args == kServerArgs) return true;
      }
      return false;
    }));
  }
}

}  // namespace
}  // namespace VORN
