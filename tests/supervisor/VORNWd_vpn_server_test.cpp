// The VPN server supervisor: the server's three situations, the server told
// apart from the client tunnel. openvpn is played by this binary.
#include "supervisor/VORNWd_vpn_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/supervisor/vpn_test_util.h"

namespace VORN {
namespace {

using namespace vpn_test;

constexpr const char kServerConfig[] = "/etc/openvpn/server.conf";
constexpr const char kServerArgs[] = "--config /etc/openvpn/server.conf";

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
  }
  void TearDown() override {
    pause_.reset();
    EndFakes();
  }
  std::optional<vorn_test::RecordingPause> pause_;
};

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
