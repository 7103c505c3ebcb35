// vorn-test-labels: e2e
// The real servers end to end, pauses divided by 10: the distribution's
// nginx, php-fpm and openvpn (unpacked into the build folder by
// scripts/fetch-real-servers.sh, copied to the product paths of the sandbox's
// world, each with a minimal configuration on loopback) instead of the fake
// program. Each is started once and then only probed; a master killed alone
// (its workers left running) is started again; a restart of the daemon keeps
// the servers it finds; a changed VPN certificate replaces the tunnel and
// leaves the VPN server running; "-stop-all" under the unit leaves nothing of
// the suite running, the servers included. Skipped, with the reason, where
// the packages could not be had.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_world.h"
#include "tests/e2e/unit_stand_in.h"

namespace e2e {
namespace {

#ifndef VORN_REAL_SERVERS_DIR
#define VORN_REAL_SERVERS_DIR ""
#endif

constexpr const char kReal[] = VORN_REAL_SERVERS_DIR;
constexpr const char kNginxProgram[] = "/opt/Dravona/app/nginx/sbin/vorn-nginx";
constexpr const char kPhpProgram[] = "/opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm";
constexpr const char kPhpConfig[] = "/var/vorn/.etc/php/7.4/fpm/php-fpm.conf";
constexpr const char kPhpLog[] = "/var/log/vorn-php-fpm.log";
constexpr const char kNginxLog[] = "/var/log/nginx/error.log";
// Process titles of masters and workers.
constexpr const char kNginxMaster[] =
    "nginx: master process /opt/Dravona/app/nginx/sbin/vorn-nginx";
constexpr const char kNginxWorker[] = "nginx: worker process";
constexpr const char kPhpMaster[] =
    "php-fpm: master process (/var/vorn/.etc/php/7.4/fpm/php-fpm.conf)";
constexpr const char kPhpWorker[] = "php-fpm: pool www";
constexpr const char kNginxStart[] = "EXECUTANDO: /opt/Dravona/app/nginx/sbin/vorn-nginx";
constexpr const char kPhpStart[] = "EXECUTANDO: /opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm";
constexpr int kNginxPort = 8080;
constexpr int kPhpPort = 9000;

constexpr const char kDoc[] = "/var/vorn/.data/cloud-config.json";
constexpr const char kVpnDir[] = "/var/vorn/.data/.vpn/";
constexpr const char kServerConfig[] = "/etc/openvpn/server.conf";
constexpr const char kServerArgs[] = "--config /etc/openvpn/server.conf";

// Empty when the unpacked servers are there; else why not.
std::string Unavailable() {
  const std::string root = std::string(kReal) + "/root";
  if (kReal[0] == '\0') return "built without the real servers' folder";
  for (const char* binary : {"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/sbin/openvpn"}) {
    if (access((root + binary).c_str(), X_OK) != 0) {
      const std::string why = ReadFile(std::string(kReal) + "/unavailable");
      return "real servers not fetched into " + std::string(kReal) + ": " +
             (why.empty() ? std::string("run scripts/fetch-real-servers.sh there\n") : why);
    }
  }
  return "";
}

// The unpacked program copied to a path of the world (the sandbox's overlay).
void Place(const std::string& unpacked, const std::string& path) {
  ASSERT_EQ(0, Shell("install -D -m 0755 " + std::string(kReal) + "/root" + unpacked + " " + path));
}

void InstallWebServers() {
  Place("/usr/sbin/nginx", kNginxProgram);
  Place("/usr/sbin/php-fpm8.2", kPhpProgram);
  ASSERT_EQ(
      0, Shell("mkdir -p /etc/nginx /var/lib/nginx /var/log/nginx && rm -f /etc/nginx/nginx.conf"));
  WriteFile("/etc/nginx/nginx.conf",
            "user nobody nogroup;\n"
            "worker_processes 2;\n"
            "pid /run/vorn-nginx.pid;\n"
            "error_log /var/log/nginx/error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  access_log off;\n"
            "  server { listen 127.0.0.1:8080; location / { return 200 \"vorn\\n\"; } }\n"
            "}\n");
  WriteFile(kPhpConfig,
            "[global]\n"
            "pid = /run/vorn-php-fpm.pid\n"
            "error_log = /var/log/vorn-php-fpm.log\n"
            "daemonize = yes\n"
            "[www]\n"
            "user = nobody\n"
            "group = nogroup\n"
            "listen = 127.0.0.1:9000\n"
            "pm = static\n"
            "pm.max_children = 2\n");
}

// openvpn first on the daemon's PATH, with the libraries it needs and this
// machine may lack.
void InstallOpenvpn() {
  Place("/usr/sbin/openvpn", "/usr/local/sbin/openvpn");
  ASSERT_EQ(0, Shell(std::string("for d in ") + kReal + "/root/lib/x86_64-linux-gnu " + kReal +
                     "/root/usr/lib/x86_64-linux-gnu; do [ -d $d ] || continue; "
                     "find $d -maxdepth 1 -name 'lib*.so*' -exec cp -a -n {} "
                     "/usr/lib/x86_64-linux-gnu/ \\;; done"));
  ASSERT_EQ(0, Shell("mkdir -p /etc/openvpn"));
  WriteFile(kServerConfig,
            "dev null\nproto udp\nlocal 127.0.0.1\nlport 1194\nifconfig-noexec\nroute-noexec\n"
            "verb 3\n");
}

// ---- The process table by titles ------------------------------------------------

// argv pieces joined by single spaces (empty pieces, a title's padding, left out).
std::string CommandLine(int pid) {
  std::string line;
  for (const std::string& piece : Cmdline(pid)) {
    if (piece.empty()) continue;
    if (!line.empty()) line += ' ';
    line += piece;
  }
  return line;
}

// Live processes whose command line begins with prefix.
std::vector<int> Titled(const std::string& prefix) {
  std::vector<int> found;
  for (int pid : AllPids()) {
    if (CommandLine(pid).compare(0, prefix.size(), prefix) == 0 && Alive(pid)) found.push_back(pid);
  }
  return found;
}

// The one process so titled; 0 when there is none or more than one.
int One(const std::string& prefix) {
  const std::vector<int> pids = Titled(prefix);
  return pids.size() == 1 ? pids.front() : 0;
}

// True when something answers on the loopback port; with request, when the
// reply holds expect.
bool Answers(int port, const std::string& request = "", const std::string& expect = "") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && !request.empty()) {
    ok = write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    std::string reply;
    char buf[512];
    ssize_t n;
    while (ok && (n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    ok = ok && reply.find(expect) != std::string::npos;
  }
  close(fd);
  return ok;
}

bool NginxServes() { return Answers(kNginxPort, "GET / HTTP/1.0\r\n\r\n", "vorn"); }

std::string Diagnostics() {
  return "\n--- log\n" + Log() + "\n--- nginx\n" + ReadFile(kNginxLog) + "\n--- php-fpm\n" +
         ReadFile(kPhpLog);
}

// ---- The VPN document ------------------------------------------------------------

// A client configuration for the tunnel: openvpn on loopback, no device.
std::string Tunnel(int port) {
  return "dev null\nproto udp\nremote 127.0.0.1 " + std::to_string(port) +
         "\nnobind\nifconfig-noexec\nroute-noexec\nverb 3\n";
}

void SetDoc(int id, const std::string& cert) {
  nlohmann::json doc = {{"dev", {{"id", 5}}}, {"deploy", {{"ardex_in_cloud", false}}}};
  doc["services"] = {{{"type", "vpn"}, {"id", id}, {"vpn_certfile", cert}}};
  WriteFile(std::string(kDoc) + ".new", doc.dump());
  rename((std::string(kDoc) + ".new").c_str(), kDoc);
}

std::vector<int> TunnelsOn(int id) {
  return Pids("openvpn",
              (std::string("--config ") + kVpnDir + "cfg-" + std::to_string(id)).c_str());
}

std::vector<int> VpnServers() { return Pids("openvpn", kServerArgs); }

// ---- Scenarios --------------------------------------------------------------------

// nginx and php-fpm: started once and probed; kept across a restart of the
// daemon; a master killed alone leaves its workers, and the server is started
// again, the workers cleared out.
TEST(RealServers, WebServersAreKeptByTheirMasters) {
  const std::string unavailable = Unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  LayWorld("");
  InstallWebServers();
  int nginx = 0;
  int php = 0;
  {
    Daemon first({});
    ASSERT_TRUE(WaitFor(
        [&] {
          nginx = One(kNginxMaster);
          php = One(kPhpMaster);
          return nginx != 0 && php != 0 && !Titled(kNginxWorker).empty() &&
                 !Titled(kPhpWorker).empty();
        },
        60))
        << Diagnostics();
    EXPECT_TRUE(WaitFor([] { return NginxServes() && Answers(kPhpPort); }, 30));
    ASSERT_TRUE(WaitFor(
        [] {
          const std::string log = Log();
          return Count(log, "JA ESTA RODANDO: nginx") >= 3 &&
                 Count(log, "JA ESTA RODANDO: vorn-php-fpm") >= 3;
        },
        30))
        << Diagnostics();
    EXPECT_EQ(nginx, One(kNginxMaster));
    EXPECT_EQ(php, One(kPhpMaster));
    EXPECT_EQ(1, Count(Log(), kNginxStart));
    EXPECT_EQ(1, Count(Log(), kPhpStart));
    // No distribution nginx ran: nothing to kill, and no complaint of kill's.
    EXPECT_EQ(std::string::npos, first.Output().find("kill: "));
    first.Kill();
  }

  // The daemon restarted: both servers found again and kept.
  const int nginx_probes = Count(Log(), "JA ESTA RODANDO: nginx");
  const int php_probes = Count(Log(), "JA ESTA RODANDO: vorn-php-fpm");
  Daemon second({});
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = Log();
        return Count(log, "JA ESTA RODANDO: nginx") >= nginx_probes + 3 &&
               Count(log, "JA ESTA RODANDO: vorn-php-fpm") >= php_probes + 3;
      },
      30))
      << Diagnostics();
  EXPECT_EQ(nginx, One(kNginxMaster));
  EXPECT_EQ(php, One(kPhpMaster));
  EXPECT_EQ(1, Count(Log(), kNginxStart));
  EXPECT_EQ(1, Count(Log(), kPhpStart));

  // Each master killed alone: its workers are left, yet the server is
  // started again and the orphaned workers go.
  struct Server {
    const char* name;
    int master;
    const char* master_title;
    const char* worker_title;
    const char* start;
  };
  const Server servers[] = {{"nginx", nginx, kNginxMaster, kNginxWorker, kNginxStart},
                            {"php-fpm", php, kPhpMaster, kPhpWorker, kPhpStart}};
  for (const Server& s : servers) {
    SCOPED_TRACE(s.name);
    const std::vector<int> workers = Titled(s.worker_title);
    ASSERT_FALSE(workers.empty());
    Kill(s.master);
    ASSERT_TRUE(WaitFor(
        [&] {
          const int master = One(s.master_title);
          return master != 0 && master != s.master;
        },
        60))
        << Diagnostics();
    for (int worker : workers) EXPECT_TRUE(WaitFor([&] { return !Alive(worker); }, 30)) << worker;
    EXPECT_EQ(2, Count(Log(), s.start));
  }
  EXPECT_TRUE(WaitFor([] { return NginxServes() && Answers(kPhpPort); }, 30)) << Diagnostics();
}

// openvpn: the server beside the client tunnel, started once with its output
// discarded; a changed certificate replaces the tunnel and leaves the server
// running; a restart of the daemon keeps the server; the server killed alone
// is started again and the tunnel is left alone.
TEST(RealServers, OpenvpnServerIsKeptApartFromTheTunnel) {
  const std::string unavailable = Unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  LayWorld("");
  InstallOpenvpn();
  SetDoc(7, Tunnel(1194));
  int server = 0;
  {
    Daemon first({});
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::vector<int> servers = VpnServers();
          server = servers.size() == 1 ? servers.front() : 0;
          return server != 0 && TunnelsOn(7).size() == 1;
        },
        60))
        << Log();
    ASSERT_TRUE(WaitFor([] { return Count(Log(), "OPENVPN esta sendo executado") >= 3; }, 30));
    EXPECT_EQ(1, Count(Log(), "Executando OPENVPN"));
    EXPECT_EQ(std::string::npos, first.Output().find("OpenVPN 2")) << first.Output();

    // The certificate changes while both run: a new tunnel, the same server.
    SetDoc(8, Tunnel(1195));
    ASSERT_TRUE(WaitFor([] { return TunnelsOn(8).size() == 1 && TunnelsOn(7).empty(); }, 60))
        << Log();
    EXPECT_EQ(std::vector<int>{server}, VpnServers());
    first.Kill();
  }

  // The daemon restarted: the server found again and kept.
  const int probes = Count(Log(), "OPENVPN esta sendo executado");
  Daemon second({});
  ASSERT_TRUE(
      WaitFor([&] { return Count(Log(), "OPENVPN esta sendo executado") >= probes + 3; }, 30));
  EXPECT_EQ(std::vector<int>{server}, VpnServers());
  EXPECT_EQ(1, Count(Log(), "Executando OPENVPN"));

  // The server killed alone: started again, once; the tunnel untouched.
  const std::vector<int> tunnel = TunnelsOn(8);
  ASSERT_EQ(1u, tunnel.size());
  Kill(server);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<int> servers = VpnServers();
        return servers.size() == 1 && servers.front() != server;
      },
      30))
      << Log();
  EXPECT_EQ(tunnel, TunnelsOn(8));
  EXPECT_EQ(2, Count(Log(), "Executando OPENVPN"));
}

// What of the suite still runs, by name; empty when nothing: every program of
// the table and every program the fake world recorded a start of, the real
// servers by their masters' and workers' titles, and any openvpn.
std::string SuiteStillRunning() {
  std::vector<std::string> images = SuiteImages();
  for (const tpRUN& run : Runs()) images.push_back(run.image);
  images.push_back("openvpn");
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  std::string names;
  for (const std::string& image : images) {
    if (!Pids(image).empty()) names += image + " ";
  }
  for (const char* title : {kNginxMaster, kNginxWorker, kPhpMaster, kPhpWorker}) {
    if (!Titled(title).empty()) names += std::string("\"") + title + "\" ";
  }
  return names;
}

// Under the unit, with the real servers and the rest of the suite running,
// "-stop-all" leaves nothing of the suite running: what its list does not
// name (the web servers, whatever their program is called, the VPN server and
// tunnel, the telephony server and the other programs) goes too, and nothing
// comes back.
TEST(RealServers, StopAllUnderTheUnitLeavesNothingOfTheSuite) {
  const std::string unavailable = Unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  LayWorld("--unit");
  InstallWebServers();
  InstallOpenvpn();
  SetDoc(7, Tunnel(1194));
  Unit unit;
  const std::vector<std::string> programs = {"asterisk",
                                             "vorn-network.exe",
                                             "zupa-bridge.exe",
                                             "vorn-zupaup.exe",
                                             "vorn-wpp",
                                             "olvex.exe",
                                             "vorn-devices.exe",
                                             "tembra.exe",
                                             "ardex-server.exe",
                                             "wine",
                                             "zupa-track-email.exe"};
  ASSERT_TRUE(WaitFor(
      [&] {
        return AllRunning(programs) && One(kNginxMaster) != 0 && !Titled(kNginxWorker).empty() &&
               One(kPhpMaster) != 0 && !Titled(kPhpWorker).empty() && VpnServers().size() == 1 &&
               TunnelsOn(7).size() == 1;
      },
      60))
      << Diagnostics();
  const int supervisor = UnitMainPid();
  ASSERT_GT(supervisor, 1);

  Daemon stop({"-stop-all"});
  ASSERT_EQ(0, stop.Wait(120)) << stop.Output();
  EXPECT_EQ(
      "Parando VORN-WD\nParando VORN-HALVO\nParando VORN-ARDEX-SERVER\n"
      "Parando VORN-WD\nParando VORN-HALVO\nParando VORN-ARDEX-SERVER\n",
      stop.Output());
  EXPECT_FALSE(Alive(supervisor));
  // Nothing of the suite 15 s after the stop, and nothing back meanwhile.
  const long long end = MonoMs() + 15000;
  EXPECT_TRUE(WaitFor([] { return SuiteStillRunning().empty(); }, 15)) << SuiteStillRunning();
  const size_t starts = Runs().size();
  while (MonoMs() < end) SleepMs(200);
  EXPECT_EQ("", SuiteStillRunning());
  EXPECT_EQ(starts, Runs().size()) << "nothing started after the stop";
  EXPECT_FALSE(NginxServes());
  EXPECT_FALSE(Answers(kPhpPort));
}

}  // namespace
}  // namespace e2e
