// vorn-test-labels: serial e2e
// The VPN monitor's minute and the session request's three minutes on the
// real clock (no pause divided), in one scenario of about three and a half
// minutes: a changed certificate is acted on within about 70 s, and the one
// session-start request arrives about 180 s after the daemon started.
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_world.h"
#include "tests/e2e/fake_wpp_server.h"

namespace e2e {
namespace {

constexpr const char kDoc[] = "/var/vorn/.data/cloud-config.json";
constexpr const char kTunnelArgs[] = "--config /var/vorn/.data/.vpn/cfg-7";
constexpr const char kTunnelFile[] = "/var/vorn/.data/.vpn/cfg-7";
constexpr const char kScript[] = "/vorn/app/vorn-cs/wppconnect-server/run.sh";

std::string Doc(const std::string& cert) {
  return nlohmann::json({{"dev", {{"id", 5}}},
                         {"services", {{{"type", "vpn"}, {"id", 7}, {"vpn_certfile", cert}}}}})
      .dump();
}

void SetDoc(const std::string& text) {
  WriteFile(std::string(kDoc) + ".new", text);
  rename((std::string(kDoc) + ".new").c_str(), kDoc);
}

TEST(RealPeriods, CertificateChangeAndSessionStart) {
  LayWorld("");
  ASSERT_EQ(0, Shell(std::string("install -D -m 0755 ") + VORN_FAKE_BINARY +
                     " /opt/wpp-node/node && mkdir -p /vorn/app/vorn-cs/wppconnect-server"));
  WriteFile(kScript, "#!/bin/sh\nexec /opt/wpp-node/node server.js\n");
  ASSERT_EQ(0, Shell(std::string("chmod 0755 ") + kScript));
  SetDoc(Doc("client\nremote one.example 1194\n"));
  fake_wpp::FakeApiServer api;
  ASSERT_TRUE(api.ok());

  const long long started = MonoMs();
  Daemon daemon({}, 1);
  ASSERT_TRUE(WaitFor([] { return Pids("openvpn", kTunnelArgs).size() == 1; }, 60));
  const int first = Pids("openvpn", kTunnelArgs).front();

  // The monitor looks once a minute: the change is acted on within about 70 s.
  const long long changed = MonoMs();
  SetDoc(Doc("client\nremote two.example 1194\n"));
  ASSERT_TRUE(WaitFor(
      [&] {
        return !Alive(first) && Pids("openvpn", kTunnelArgs).size() == 1 &&
               ReadFile(kTunnelFile) == "client\nremote two.example 1194\n";
      },
      75))
      << "changed " << (MonoMs() - changed) << " ms ago";

  // The session request: once, about 180 s after the start.
  ASSERT_TRUE(WaitFor([&] { return api.Count() >= 1; }, 240));
  const long long arrived = MonoMs() - started;
  EXPECT_GE(arrived, 180000);  // never early
  SleepMs(10000);
  EXPECT_EQ(1u, api.Count());
  EXPECT_EQ("POST /api/3387905566/start-session HTTP/1.0", api.Requests()[0].RequestLine());
  EXPECT_TRUE(daemon.Running());
}

}  // namespace
}  // namespace e2e
