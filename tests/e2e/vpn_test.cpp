// vorn-test-labels: e2e
// VPN management end to end, pauses divided by 10 (the monitor looks every
// 6 s, the manager retries every 3 s): the tunnel on its private file, a
// changed and a withdrawn certificate, a document without device id, the
// system client clean-up, the server kept apart from the tunnel, and
// documents that are wrong, huge or keep changing.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_world.h"

namespace e2e {
namespace {

constexpr const char kDoc[] = "/var/vorn/.data/cloud-config.json";
constexpr const char kVpnDir[] = "/var/vorn/.data/.vpn/";
constexpr const char kSystemClient[] = "/etc/openvpn/client.conf";
constexpr const char kServerConfig[] = "/etc/openvpn/server.conf";
constexpr const char kServerArgs[] = "--config /etc/openvpn/server.conf";
constexpr const char kSecret[] = "PRIVATE-KEY-51d0e2";

std::string Certificate(const std::string& tag) {
  return "client\ndev tun\nproto udp\nremote vpn." + tag + ".example 1194\n<key>\n" + kSecret +
         "-" + tag + "\n</key>\n";
}

// A document with a device id and, when id >= 0, a VPN entry.
std::string Doc(int dev, int id, const std::string& cert) {
  nlohmann::json doc = {{"dev", {{"id", dev}}}, {"deploy", {{"ardex_in_cloud", false}}}};
  nlohmann::json services = nlohmann::json::array();
  services.push_back({{"type", "web"}, {"id", 3}});
  if (id >= 0) services.push_back({{"type", "vpn"}, {"id", id}, {"vpn_certfile", cert}});
  doc["services"] = services;
  return doc.dump();
}

std::string Withdrawn() { return Doc(5, -1, ""); }

void SetDoc(const std::string& text) {
  WriteFile(std::string(kDoc) + ".new", text);
  rename((std::string(kDoc) + ".new").c_str(), kDoc);
}

std::string TunnelFile(int id) { return std::string(kVpnDir) + "cfg-" + std::to_string(id); }

// The live openvpn processes with these arguments.
std::vector<int> Tunnels(const std::string& args) { return Pids("openvpn", args.c_str()); }

std::vector<int> TunnelsOn(int id) { return Tunnels("--config " + TunnelFile(id)); }

int VpnThreads(const Daemon& daemon) {
  const std::vector<std::string> names = daemon.ThreadNames();
  return static_cast<int>(std::count(names.begin(), names.end(), "vpn"));
}

// Traces of the manager's "no certificate" wait (not the monitor's longer text).
int CertificateWaits(const std::string& output) {
  return Count(output, "ERRO. CERTIFICADO INVALIDO") -
         Count(output, "ERRO. CERTIFICADO INVALIDO ou DESATIVADO");
}

int FileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(Vpn, TunnelFollowsTheCertificate) {
  LayWorld("");
  SetDoc(Doc(5, 7, Certificate("a")));
  Daemon daemon({"-vpn-teste", "-debug"});
  ASSERT_TRUE(WaitFor([] { return TunnelsOn(7).size() == 1; }, 30)) << Log();
  EXPECT_EQ(Certificate("a"), ReadFile(TunnelFile(7)));
  EXPECT_EQ(0600, FileMode(TunnelFile(7)));
  EXPECT_EQ(0700, FileMode(kVpnDir));
  EXPECT_TRUE(daemon.HasThread("vpn"));
  const int first = TunnelsOn(7).front();

  // Changed: the old tunnel ends, the new text is in place, a new one runs.
  SetDoc(Doc(5, 7, Certificate("b")));
  ASSERT_TRUE(WaitFor([&] { return !Alive(first) && TunnelsOn(7).size() == 1; }, 30));
  EXPECT_EQ(Certificate("b"), ReadFile(TunnelFile(7)));
  EXPECT_EQ(0600, FileMode(TunnelFile(7)));
  EXPECT_EQ(1, Count(daemon.Output(), "ERRO. CERTIFICADO ALTERADO"));

  // Withdrawn: the tunnel stops, its file goes, the manager waits.
  SetDoc(Withdrawn());
  ASSERT_TRUE(WaitFor([] { return Pids("openvpn").empty(); }, 30));
  ASSERT_TRUE(WaitFor([&] { return CertificateWaits(daemon.Output()) >= 3; }, 30));
  EXPECT_FALSE(Exists(TunnelFile(7)));
  EXPECT_EQ(1, Count(daemon.Output(), "ERRO. CERTIFICADO INVALIDO ou DESATIVADO"));
  EXPECT_EQ(2u, StartsOf("openvpn"));
  EXPECT_LE(VpnThreads(daemon), 1);  // the monitor has ended

  // A certificate under another entry brings the tunnel back on its own file.
  SetDoc(Doc(5, 9, Certificate("c")));
  ASSERT_TRUE(WaitFor([] { return TunnelsOn(9).size() == 1; }, 30));
  EXPECT_EQ(Certificate("c"), ReadFile(TunnelFile(9)));

  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(std::string::npos, daemon.Output().find(kSecret));
  EXPECT_EQ(std::string::npos, Log().find(kSecret));
}

TEST(Vpn, DeviceIdZeroLeavesTheTunnelRunning) {
  LayWorld("");
  SetDoc(Doc(5, 7, Certificate("a")));
  Daemon daemon({"-vpn-teste", "-debug"});
  ASSERT_TRUE(WaitFor([] { return TunnelsOn(7).size() == 1; }, 30));
  const int tunnel = TunnelsOn(7).front();
  SetDoc(Doc(0, 7, Certificate("b")));
  ASSERT_TRUE(WaitFor([&] { return Count(daemon.Output(), "DEV ID Invalido") >= 4; }, 60));
  EXPECT_TRUE(Alive(tunnel));
  EXPECT_EQ(1u, StartsOf("openvpn"));
  EXPECT_EQ(Certificate("a"), ReadFile(TunnelFile(7)));
  EXPECT_NE(std::string::npos, Log().find("DEV ID Invalido"));
}

TEST(Vpn, SystemClientRemovedOnlyWhenItHoldsTheCertificate) {
  struct Case {
    const char* name;
    std::string content;
    bool removed;
  };
  const Case cases[] = {
      {"exactly the certificate", Certificate("a"), true},
      {"another configuration", Certificate("other"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayWorld("");
    ASSERT_EQ(0, Shell("mkdir -p /etc/openvpn"));
    WriteFile(kSystemClient, c.content);
    SetDoc(Doc(5, 7, Certificate("a")));
    Daemon daemon({"-vpn-teste"});
    ASSERT_TRUE(WaitFor([] { return TunnelsOn(7).size() == 1 && StartsOf("openvpn") == 1; }, 30));
    const std::vector<tpRUN> stops = RunsOf("systemctl");
    if (c.removed) {
      EXPECT_FALSE(Exists(kSystemClient));
      ASSERT_EQ(1u, stops.size());
      EXPECT_EQ("stop openvpn", stops[0].Args());
      EXPECT_LT(stops[0].mono_ms, RunsOf("openvpn").front().mono_ms);
    } else {
      EXPECT_EQ(c.content, ReadFile(kSystemClient));
      EXPECT_TRUE(stops.empty());
    }
  }
}

// The server and the client tunnel are two openvpn processes kept apart: the
// tunnel does not keep the server from starting, and the tunnel's changes and
// stops leave the server running.
TEST(Vpn, ServerRunsBesideTheTunnel) {
  LayWorld("");
  SetDoc(Doc(5, 7, Certificate("a")));
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return TunnelsOn(7).size() == 1; }, 30));
  ASSERT_TRUE(WaitFor(
      [] { return Count(Log(), "/etc/openvpn/server.conf - O arquivo n\xC3\xA3o existe") >= 2; },
      30));
  EXPECT_TRUE(daemon.HasThread("OpenVpnS"));

  // The server configuration appears while the tunnel runs: the server starts.
  ASSERT_EQ(0, Shell("mkdir -p /etc/openvpn"));
  WriteFile(kServerConfig, "port 1194\n");
  ASSERT_TRUE(WaitFor([] { return Tunnels(kServerArgs).size() == 1; }, 30));
  const int server = Tunnels(kServerArgs).front();

  // A changed certificate: a new tunnel, the same server.
  SetDoc(Doc(5, 8, Certificate("b")));
  ASSERT_TRUE(WaitFor([] { return TunnelsOn(8).size() == 1 && TunnelsOn(7).empty(); }, 60));
  // The certificate withdrawn: no tunnel, the same server.
  SetDoc(Withdrawn());
  ASSERT_TRUE(WaitFor([] { return TunnelsOn(8).empty(); }, 60));
  ASSERT_TRUE(WaitFor([] { return Count(Log(), "OPENVPN esta sendo executado") >= 4; }, 30));
  EXPECT_EQ(std::vector<int>{server}, Tunnels(kServerArgs));
  EXPECT_EQ(1, Count(Log(), "Executando OPENVPN"));

  // Killed while no tunnel runs either, it is started again, once.
  Kill(server);
  ASSERT_TRUE(WaitFor(
      [] { return Count(Log(), "Executando OPENVPN") == 2 && Tunnels(kServerArgs).size() == 1; },
      30));
  SetDoc(Doc(5, 9, Certificate("c")));
  ASSERT_TRUE(WaitFor([] { return TunnelsOn(9).size() == 1; }, 60));
  EXPECT_EQ(1u, Tunnels(kServerArgs).size());
  EXPECT_EQ(2, Count(Log(), "Executando OPENVPN"));
}

TEST(Vpn, ServerStartedWhenNoTunnelIsConfigured) {
  LayWorld("");
  ASSERT_EQ(0, Shell("mkdir -p /etc/openvpn"));
  WriteFile(kServerConfig, "port 1194\n");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return Tunnels(kServerArgs).size() == 1; }, 30));
  ASSERT_TRUE(WaitFor([] { return Count(Log(), "OPENVPN esta sendo executado") >= 3; }, 30));
  EXPECT_EQ(1u, StartsOf("openvpn"));
  // Killed from outside, it is started again.
  Kill(Tunnels(kServerArgs).front());
  ASSERT_TRUE(
      WaitFor([] { return StartsOf("openvpn") == 2 && Tunnels(kServerArgs).size() == 1; }, 30));
}

TEST(Vpn, BadHugeAndFlippingDocuments) {
  LayWorld("");
  // Wrong member types from the start: treated as no document.
  SetDoc(R"({"dev": {"id": 5}, "services": [{"type": "vpn", "id": "7", "vpn_certfile": 12}]})");
  Daemon daemon({"-vpn-teste", "-debug"});
  ASSERT_TRUE(WaitFor([&] { return Count(daemon.Output(), "DEV ID Invalido") >= 2; }, 30));
  EXPECT_EQ(0u, StartsOf("openvpn"));

  // A huge certificate within the document limit is written exactly.
  std::string huge;
  for (int i = 0; huge.size() < 700000; ++i) huge += "# line " + std::to_string(i) + "\n";
  SetDoc(Doc(5, 7, huge));
  ASSERT_TRUE(WaitFor([] { return TunnelsOn(7).size() == 1; }, 30));
  EXPECT_EQ(huge, ReadFile(TunnelFile(7)));

  // Documents that change every second or so.
  const std::string docs[] = {
      Doc(5, 7, Certificate("a")),
      Doc(5, 8, Certificate("b")),
      Withdrawn(),
      R"({"dev": {"id": 5}, "services": {"type": "vpn"}})",
      Doc(0, 7, Certificate("a")),
      "{\"dev\": {",
      Doc(5, 7, huge + std::string(400000, 'x')),
      Doc(5, 7, Certificate("c")),
  };
  int most_threads = 0;
  size_t most_tunnels = 0;
  const long long end = MonoMs() + 40000;
  for (int i = 0; MonoMs() < end; ++i) {
    SetDoc(docs[i % (sizeof docs / sizeof docs[0])]);
    const long long next = MonoMs() + 700 + 500 * (i % 3);
    while (MonoMs() < next) {
      most_threads = std::max(most_threads, VpnThreads(daemon));
      most_tunnels = std::max(most_tunnels, Pids("openvpn").size());
      SleepMs(20);
    }
  }
  SetDoc(Withdrawn());
  ASSERT_TRUE(WaitFor([] { return Pids("openvpn").empty(); }, 30));
  ASSERT_TRUE(WaitFor([&] { return VpnThreads(daemon) == 1; }, 30));
  EXPECT_TRUE(daemon.Running());
  EXPECT_LE(most_threads, 2) << "the manager and at most one monitor";
  EXPECT_LE(most_tunnels, 1u);
  EXPECT_GE(StartsOf("openvpn"), 2u);  // the flips did restart the tunnel
  EXPECT_TRUE(WaitFor([] { return !Exists(TunnelFile(7)) && !Exists(TunnelFile(8)); }, 10));
  EXPECT_EQ(std::string::npos, daemon.Output().find(kSecret));
  EXPECT_EQ(std::string::npos, Log().find(kSecret));
}

}  // namespace
}  // namespace e2e
