// vorn-test-labels: tsan
// The VPN client manager and its helpers (tunnel file names and commands,
// the device id of a document): the certificate from the document, the tunnel's
// life from start to the monitor's stop, the clean-up of the system client,
// the wait for an earlier tunnel, and a document that keeps changing. Pauses
// are shortened 200 times; openvpn and systemctl are played by this binary.
#include "supervisor/runVpn.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "tests/supervisor/vpn_test_util.h"
#include "utils/u_debug.h"

namespace VORN {
namespace {

using namespace vpn_test;

// The document the CloudConfig provider reads. Tests rewrite it to steer the manager and its
// monitor.
constexpr const char kDocPath[] = "/tmp/vorn-fakes/cloud-config.json";
// Tunnel files are written here. One test expects this directory to have mode 0700 and each file
// mode 0600.
constexpr const char kVpnDir[] = "/var/vorn/.data/.vpn/";
constexpr const char kSystemClient[] = "/etc/openvpn/client.conf";
// Marker placed in every certificate, so tests can check that no certificate text reaches the log
// or the trace.
constexpr const char kSecret[] = "PRIVATE-KEY-7f3a9c";

// Different tags give different remote and key lines, so certificates with different tags never
// compare equal.
std::string Certificate(const std::string& tag) {
  return "client\ndev tun\nremote vpn." + tag + ".example 1194\n<key>\n" + kSecret + "-" + tag +
         "\n</key>\n";
}

// A negative id leaves out "services" entirely, giving a document with a valid device and no VPN
// entry.
std::string Doc(int dev, int id, const std::string& cert) {
  nlohmann::json doc = {{"dev", {{"id", dev}}}};
  if (id >= 0) doc["services"] = {{{"type", "vpn"}, {"id", id}, {"vpn_certfile", cert}}};
  return doc.dump();
}

// Device 5 with no VPN entry: the certificate is withdrawn while the device id stays valid.
std::string Withdrawn() { return Doc(5, -1, ""); }

std::string TunnelFile(int id) { return std::string(kVpnDir) + "cfg-" + std::to_string(id); }

// The arguments an openvpn fake carries for entry id. TunnelPid and the stray fakes use exactly
// this string.
std::string TunnelArgs(int id) { return "--config " + TunnelFile(id); }

// Counts recorded pauses of exactly ms. For example, the monitor's looks are each a 60000 ms
// pause.
int CountPauses(int ms) {
  const std::vector<int> pauses = Pauses();
  return static_cast<int>(std::count(pauses.begin(), pauses.end(), ms));
}

// Skips names starting with a dot, such as "." and "..". A leftover temporary like
// cfg-7.tmp.writing would still be listed.
std::vector<std::string> TunnelFiles() {
  std::vector<std::string> names;
  DIR* d = opendir(kVpnDir);
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// A manager pass on a thread of its own.
class Pass {
 public:
  // The thread starts in the constructor. done_ is declared before thread_, so it is already
  // initialised when the thread may set it.
  explicit Pass(runVpn& vpn)
      : thread_([this, &vpn] {
          vpn.ManagerPass();
          done_ = true;
        }) {}
  // A pass a failed test left running is ended by withdrawing the certificate
  // and, should no monitor be left to see that, by ending its tunnel.
  ~Pass() {
    // A pass already joined by Finish leaves nothing to do.
    if (!thread_.joinable()) return;
    if (!done_) ReplaceFile(kDocPath, Withdrawn());
    while (!WaitFor([this] { return Done(); }, std::chrono::seconds(5))) EndFakes();
    thread_.join();
  }
  bool Done() const { return done_; }
  // True when the pass ended within the bound (then joined).
  bool Finish(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    // On timeout this returns false without joining, and the destructor later takes care of the
    // thread.
    if (!WaitFor([this] { return Done(); }, bound)) return false;
    thread_.join();
    return true;
  }

 private:
  // Atomic because the pass thread sets it while the test thread reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class RunVpnTest : public ::testing::Test {
 protected:
  // kSlowStart is removed so fake openvpn starts quickly. The document begins withdrawn so that no
  // tunnel starts before a test sets one. The provider and manager are then built on that
  // document.
  void SetUp() override {
    InstallFakes();
    EndFakes();
    unlink(kSlowStart);
    StartLog();
    ClearPauses();
    pause_.emplace(vorn_test::PauseSleep::kScaled, kPauseDivisor);
    unlink(kSystemClient);
    ReplaceFile(kDocPath, Withdrawn());
    provider_ = std::make_unique<CloudConfig>(kDocPath);
    vpn_ = std::make_unique<runVpn>(*provider_);
  }
  void TearDown() override {
    ReplaceFile(kDocPath, Withdrawn());  // lets a monitor still watching end the tunnel
    vpn_.reset();
    pause_.reset();
    EndFakes();
    // Some tests set trace to 1. Resetting it keeps later tests from printing trace lines.
    g_debug.trace = 0;
  }

  void SetDoc(const std::string& text) { ReplaceFile(kDocPath, text); }

  // Waits for the one tunnel on entry id; its pid, or 0.
  int TunnelPid(int id) {
    // Scans running openvpn fakes for arguments equal to TunnelArgs(id). If several match, the
    // last one wins; if WaitFor's bound passes with none, the result is 0.
    int pid = 0;
    WaitFor([&] {
      for (const tpSTART& s : Running("openvpn")) {
        if (s.args == TunnelArgs(id)) pid = s.pid;
      }
      return pid != 0;
    });
    return pid;
  }

  // Withdraws the certificate and waits for the pass to end.
  void EndTunnel(Pass& pass) {
    // After the withdrawal the pass must end within Finish's default 20 s, leaving no openvpn and
    // no monitor.
    SetDoc(Withdrawn());
    ASSERT_TRUE(pass.Finish());
    EXPECT_TRUE(Running("openvpn").empty());
    EXPECT_EQ(0, vpn_->MonitorsRunning());
  }

  std::optional<vorn_test::RecordingPause> pause_;
  std::unique_ptr<CloudConfig> provider_;
  std::unique_ptr<runVpn> vpn_;
};

TEST_F(RunVpnTest, GetCertFromDocuments) {
  struct Case {
    const char* name;
    std::string text;  // empty: no document file
    std::string cert;
    int id;
    bool dev_id_error;
  };
  const std::string vpn7 = R"({"type": "vpn", "id": 7, "vpn_certfile": "C7"})";
  // A device id of 0, a missing device or a non-integer device id logs "DEV ID Invalido". So do a
  // string entry id, a numeric certificate, non-array services and unparsable JSON. A VPN entry
  // with id 0 gives no certificate and logs nothing. Only the first "vpn" entry counts, and
  // entries of other types are skipped.
  const Case cases[] = {
      {"no document", "", "", 0, true},
      {"device without VPN entry", R"({"dev": {"id": 5}})", "", 0, false},
      {"device and VPN entry", R"({"dev": {"id": 5}, "services": [)" + vpn7 + "]}", "C7", 7, false},
      {"device id 0", R"({"dev": {"id": 0}, "services": [)" + vpn7 + "]}", "", 0, true},
      {"no device", R"({"services": [)" + vpn7 + "]}", "", 0, true},
      {"first VPN entry wins",
       R"({"dev": {"id": 5}, "services": [{"type": "web", "id": 1}, )" + vpn7 +
           R"(, {"type": "vpn", "id": 8, "vpn_certfile": "C8"}]})",
       "C7", 7, false},
      {"VPN entry with id 0",
       R"({"dev": {"id": 5}, "services": [{"type": "vpn", "id": 0, "vpn_certfile": "C"}]})", "", 0,
       false},
      {"id as a string",
       R"({"dev": {"id": 5}, "services": [{"type": "vpn", "id": "7", "vpn_certfile": "C"}]})", "",
       0, true},
      {"certificate as a number",
       R"({"dev": {"id": 5}, "services": [{"type": "vpn", "id": 7, "vpn_certfile": 12}]})", "", 0,
       true},
      {"services not an array", R"({"dev": {"id": 5}, "services": {"type": "vpn"}})", "", 0, true},
      {"device id as a string", R"({"dev": {"id": "5"}, "services": [)" + vpn7 + "]}", "", 0, true},
      {"not JSON", R"({"dev": {"id": 5}, "services": [)", "", 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file name, so "no document" really finds no file rather than an
    // earlier case's file.
    const std::string path = "/tmp/vorn-fakes/doc-" + std::to_string(++n) + ".json";
    if (!c.text.empty()) WriteFile(path, c.text);
    CloudConfig provider(path);
    runVpn vpn(provider);
    StartLog();
    // Both outputs start at values no case expects. So the checks show getCert overwrote them,
    // even when there is no file or no valid JSON.
    Json document = "stale";
    int id = -1;
    const u_string cert = vpn.getCert(document, id);
    EXPECT_EQ(c.cert, cert.str());
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.dev_id_error ? 1 : 0, Count(LogText(), "DEV ID Invalido"));
    EXPECT_TRUE(document.is_object());  // the provider's document replaces the old value
  }
}

TEST_F(RunVpnTest, TunnelRunsOnItsPrivateFileUntilCertificateIsWithdrawn) {
  // Trace is switched on so trace lines reach stdout, which is captured for the checks at the end.
  g_debug.trace = 1;
  testing::internal::CaptureStdout();
  const std::string cert = Certificate("a");
  SetDoc(Doc(5, 7, cert));
  Pass pass(*vpn_);
  ASSERT_NE(0, TunnelPid(7));
  EXPECT_EQ(cert, ReadFile(TunnelFile(7)));
  struct stat st;
  ASSERT_EQ(0, stat(TunnelFile(7).c_str(), &st));
  // Only the owner may read the certificate file: mode 0600, inside a 0700 directory.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(kVpnDir, &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(1, vpn_->MonitorsRunning());
  EXPECT_FALSE(vpn_->Stopping());
  // Unchanged: the monitor looks (each look a 60 s pause) and leaves it alone.
  ASSERT_TRUE(WaitFor([] { return CountPauses(60000) >= 3; }));
  EXPECT_FALSE(pass.Done());
  // The monitor's looks restart nothing: there is still exactly one openvpn start.
  EXPECT_EQ(1u, Starts("openvpn").size());

  EndTunnel(pass);
  EXPECT_TRUE(vpn_->Stopping());
  EXPECT_FALSE(Exists(TunnelFile(7)));
  EXPECT_TRUE(TunnelFiles().empty());

  // Without a certificate the next pass only traces and waits 30 s.
  ClearPauses();
  Pass idle(*vpn_);
  ASSERT_TRUE(idle.Finish());
  EXPECT_EQ(std::vector<int>{30000}, Pauses());
  EXPECT_EQ(1u, Starts("openvpn").size());

  const std::string trace = testing::internal::GetCapturedStdout();
  // Count matches substrings, so the one "INVALIDO ou DESATIVADO" line is one of the two
  // "INVALIDO" hits counted next.
  EXPECT_EQ(1, Count(trace, "ERRO. CERTIFICADO INVALIDO ou DESATIVADO"));
  EXPECT_EQ(2, Count(trace, "ERRO. CERTIFICADO INVALIDO"));
  EXPECT_EQ(std::string::npos, trace.find(kSecret));
  EXPECT_EQ(std::string::npos, LogText().find(kSecret));
}

// A changed certificate ends the old tunnel and starts over; the device's own
// server, another openvpn, runs on through the stop and the new start.
TEST_F(RunVpnTest, ChangedCertificateEndsTheOldTunnelAndSparesTheServer) {
  g_debug.trace = 1;
  testing::internal::CaptureStdout();
  // This server's arguments differ from every TunnelArgs value. It stands for an openvpn the
  // manager must never stop.
  const int server = StartFake("openvpn", {"--config", "/etc/openvpn/server.conf"});
  SetDoc(Doc(5, 7, Certificate("a")));
  auto first = std::make_unique<Pass>(*vpn_);
  const int old_pid = TunnelPid(7);
  ASSERT_NE(0, old_pid);

  // A new entry id with certificate b counts as a change. The monitor ends tunnel 7, removes
  // cfg-7, and the first pass returns.
  SetDoc(Doc(5, 8, Certificate("b")));
  ASSERT_TRUE(first->Finish());
  EXPECT_FALSE(Alive(old_pid));
  EXPECT_FALSE(Exists(TunnelFile(7)));
  EXPECT_EQ(0, vpn_->MonitorsRunning());
  EXPECT_TRUE(Alive(server));

  // A tunnel of the former certificate that appears before the next pass is
  // ended too; the server still runs.
  const int stray = StartFake("openvpn", {"--config", TunnelFile(7)});
  Pass second(*vpn_);
  ASSERT_NE(0, TunnelPid(8));
  EXPECT_TRUE(WaitFor([&] { return !Alive(stray); }));
  EXPECT_TRUE(Alive(server));
  EXPECT_EQ(Certificate("b"), ReadFile(TunnelFile(8)));
  SetDoc(Withdrawn());
  ASSERT_TRUE(second.Finish());
  EXPECT_TRUE(Alive(server)) << "a withdrawn certificate stops the tunnel only";
  // The server is killed here, and the test waits until no openvpn is left before TearDown.
  kill(server, SIGKILL);
  EXPECT_TRUE(WaitFor([] { return Running("openvpn").empty(); }));

  const std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, Count(trace, "ERRO. CERTIFICADO ALTERADO"));
  EXPECT_EQ(std::string::npos, trace.find(kSecret));
  EXPECT_EQ(std::string::npos, LogText().find(kSecret));
}

// After a stop, the same certificate returns. The manager treats nothing as stale and kills no
// openvpn, such as this server fake.
TEST_F(RunVpnTest, SameCertificateAfterRestartKillsNothing) {
  SetDoc(Doc(5, 7, Certificate("a")));
  auto first = std::make_unique<Pass>(*vpn_);
  ASSERT_NE(0, TunnelPid(7));
  EndTunnel(*first);
  // The certificate returns unchanged: an openvpn running meanwhile stays.
  const int server = StartFake("openvpn", {"--config", "/etc/openvpn/server.conf"});
  SetDoc(Doc(5, 7, Certificate("a")));
  Pass second(*vpn_);
  ASSERT_NE(0, TunnelPid(7));
  EXPECT_TRUE(Alive(server));
  kill(server, SIGKILL);
  EndTunnel(second);
}

TEST_F(RunVpnTest, DeviceIdZeroLeavesTheTunnelRunning) {
  SetDoc(Doc(5, 7, Certificate("a")));
  Pass pass(*vpn_);
  const int pid = TunnelPid(7);
  ASSERT_NE(0, pid);
  SetDoc(Doc(0, 7, Certificate("b")));
  // Three log lines mean at least three looks. Each look refuses the document with device id 0,
  // and so never acts on certificate b.
  ASSERT_TRUE(WaitFor([] { return Count(LogText(), "DEV ID Invalido") >= 3; }));
  EXPECT_TRUE(Alive(pid));
  EXPECT_FALSE(vpn_->Stopping());
  EXPECT_FALSE(pass.Done());
  EXPECT_EQ(1u, Starts("openvpn").size());
  EndTunnel(pass);
}

// Removal needs byte-equal content. Here the same size with the first byte changed, an added
// newline, or an empty file all stay.
TEST_F(RunVpnTest, SystemClientRemovedOnlyWhenItHoldsTheCertificate) {
  struct Case {
    const char* name;
    std::string content;
    bool removed;
  };
  const std::string cert = Certificate("a");
  std::string same_size = cert;
  // Changing 'c' to 'C' keeps the length and changes the content, so a size check alone would not
  // be enough.
  same_size[0] = 'C';
  const Case cases[] = {
      {"exactly the certificate", cert, true},
      {"same size, other text", same_size, false},
      {"the certificate and more", cert + "\n", false},
      {"empty", "", false},
  };
  // The result is ignored because the directory may already exist.
  mkdir("/etc/openvpn", 0755);
  SetDoc(Doc(5, 7, cert));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fakes are ended per case so Starts() lists only this case's starts.
    EndFakes();
    WriteFile(kSystemClient, c.content);
    Pass pass(*vpn_);
    ASSERT_NE(0, TunnelPid(7));
    EXPECT_EQ(!c.removed, Exists(kSystemClient));
    const std::vector<tpSTART> starts = Starts();
    if (c.removed) {
      // When the system client is removed, "systemctl stop openvpn" comes first and the tunnel's
      // openvpn second, two starts in all.
      ASSERT_EQ(2u, starts.size());
      EXPECT_EQ("systemctl", starts[0].image);  // stopped before the tunnel starts
      EXPECT_EQ("stop openvpn", starts[0].args);
    } else {
      EXPECT_EQ(1u, starts.size());
      EXPECT_EQ(c.content, ReadFile(kSystemClient));
    }
    EndTunnel(pass);
    // EndTunnel leaves the document withdrawn, so the certificate is set again for the next case.
    SetDoc(Doc(5, 7, cert));
  }
}

TEST_F(RunVpnTest, WaitsWhileTheSameTunnelRunsFromAnEarlierLife) {
  const int stray = StartFake("openvpn", {"--config", TunnelFile(7)});
  SetDoc(Doc(5, 7, Certificate("a")));
  Pass pass(*vpn_);
  // The stray has the same arguments as the tunnel. While it runs, each look logs "JA ESTA
  // RODANDO" and starts nothing.
  ASSERT_TRUE(WaitFor([] { return Count(LogText(), "JA ESTA RODANDO") >= 3; }));
  EXPECT_EQ(1u, Starts("openvpn").size());
  vorn_test::KillAndReap(stray);
  ASSERT_TRUE(WaitFor([] { return Running("openvpn").size() == 1; }));
  // The stray counts as the first start, so the manager's own launch after it ends makes two.
  EXPECT_EQ(2u, Starts("openvpn").size());
  EndTunnel(pass);
}

TEST_F(RunVpnTest, StopDuringTheWaitStartsNoUnwatchedTunnel) {
  const int stray = StartFake("openvpn", {"--config", TunnelFile(7)});
  SetDoc(Doc(5, 7, Certificate("a")));
  Pass pass(*vpn_);
  ASSERT_TRUE(WaitFor([] { return Count(LogText(), "JA ESTA RODANDO") >= 1; }));
  // Only the stray has ever started as openvpn, so it is the one ended by the stop.
  SetDoc(Withdrawn());  // the monitor stops the tunnel: that command's processes are killed
  ASSERT_TRUE(pass.Finish());
  // The stray is this test's child, killed by the monitor, so it is reaped here.
  vorn_test::Reap(stray);
  EXPECT_EQ(1u, Starts("openvpn").size());
  EXPECT_TRUE(Running("openvpn").empty());
  EXPECT_FALSE(Exists(TunnelFile(7)));
}

TEST_F(RunVpnTest, TunnelEndingOnItsOwnIsStartedAgain) {
  SetDoc(Doc(5, 7, Certificate("a")));
  Pass pass(*vpn_);
  const int pid = TunnelPid(7);
  ASSERT_NE(0, pid);
  // A tunnel that dies while the certificate is unchanged is relaunched from the same file.
  // Stopping() stays false throughout.
  kill(pid, SIGKILL);
  ASSERT_TRUE(
      WaitFor([] { return Starts("openvpn").size() == 2 && Running("openvpn").size() == 1; }));
  EXPECT_FALSE(vpn_->Stopping());
  EXPECT_EQ(Certificate("a"), ReadFile(TunnelFile(7)));
  EndTunnel(pass);
}

// The monitor stops the tunnel while the manager is relaunching it (openvpn
// had ended on its own) and the new one is not yet openvpn: it must not
// survive as a tunnel nobody watches.
TEST_F(RunVpnTest, TunnelRelaunchedDuringTheStopIsKilledToo) {
  SetDoc(Doc(5, 7, Certificate("a")));
  Pass pass(*vpn_);
  const int pid = TunnelPid(7);
  ASSERT_NE(0, pid);
  // With kSlowStart present, the relaunched fake is slow to become openvpn. Together with the
  // withdrawal and the kill, this makes the relaunch and the stop overlap.
  WriteFile(kSlowStart, "");
  SetDoc(Withdrawn());
  kill(pid, SIGKILL);
  ASSERT_TRUE(pass.Finish(std::chrono::seconds(10)));
  EXPECT_TRUE(WaitFor([] { return Running("openvpn").empty(); }));
  EXPECT_EQ(0, vpn_->MonitorsRunning());
  // Removed so later tests start quickly, although SetUp also removes it.
  unlink(kSlowStart);
}

TEST_F(RunVpnTest, TunnelFileThatCannotBeWrittenStartsNoTunnel) {
  // A directory in the temporary file's place cannot be replaced.
  ASSERT_EQ(0, system("mkdir -p /var/vorn/.data/.vpn/cfg-7.tmp.writing/x"));
  SetDoc(Doc(5, 7, Certificate("a")));
  Pass pass(*vpn_);
  ASSERT_TRUE(pass.Finish());
  EXPECT_TRUE(Starts("openvpn").empty());
  EXPECT_EQ(0, vpn_->MonitorsRunning());
  // A failed write leaves no tunnel and no monitor, and the pass waits 30000 ms as it does without
  // a certificate. The log names the file but not its content.
  EXPECT_EQ(std::vector<int>{30000}, Pauses());
  EXPECT_NE(std::string::npos, LogText().find("nao gravado: /var/vorn/.data/.vpn/cfg-7"));
  EXPECT_EQ(std::string::npos, LogText().find(kSecret));
}

TEST_F(RunVpnTest, HugeCertificateIsWrittenExactly) {
  std::string cert;
  // Over 800000 bytes of lines, each with a two-byte UTF-8 character, a tab and a newline. The
  // tunnel file must match it byte for byte.
  for (int i = 0; cert.size() < 800000; ++i) cert += "line " + std::to_string(i) + " \xC3\xA9\t\n";
  SetDoc(Doc(5, 7, cert));
  Pass pass(*vpn_);
  ASSERT_NE(0, TunnelPid(7));
  EXPECT_EQ(cert, ReadFile(TunnelFile(7)));
  // A document over the provider's limit is refused: the tunnel carries on.
  SetDoc(Doc(5, 7, cert + std::string(300000, 'x')));
  // The refused document does not stop the tunnel. The monitor goes on looking, with three 60 s
  // pauses, and the pass is still running.
  ASSERT_TRUE(WaitFor([] { return CountPauses(60000) >= 3; }));
  EXPECT_FALSE(pass.Done());
  EndTunnel(pass);
}

TEST_F(RunVpnTest, FlippingDocumentNeverRunsTwoMonitorsOrTwoTunnels) {
  // Seven documents in turn: a certificate, another entry, a withdrawal, device id 0, truncated
  // JSON, a string id, and a third certificate.
  const std::string docs[] = {
      Doc(5, 7, Certificate("a")),
      Doc(5, 8, Certificate("b")),
      Withdrawn(),
      Doc(0, 7, "x"),
      "{\"dev\": ",
      R"({"dev": {"id": 5}, "services": [{"type": "vpn", "id": "7"}]})",
      Doc(5, 7, Certificate("c")),
  };
  std::atomic<bool> quit{false};
  std::atomic<bool> manager_done{false};
  std::thread manager([&] {
    while (!quit) vpn_->ManagerPass();
    manager_done = true;
  });
  std::thread flipper([&] {
    for (int i = 0; !quit; ++i) {
      SetDoc(docs[i % (sizeof docs / sizeof docs[0])]);
      // For i % 3 of 0, 1 and 2 the gaps are 40, 110 and 180 ms, so flips land at varying points
      // of a pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + 70 * (i % 3)));
    }
  });
  int most_monitors = 0;
  size_t most_tunnels = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  // For 6 s the main thread samples every 3 ms, keeping the highest number of monitors and tunnels
  // seen.
  while (std::chrono::steady_clock::now() < end) {
    most_monitors = std::max(most_monitors, vpn_->MonitorsRunning());
    most_tunnels = std::max(most_tunnels, Running("openvpn").size());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  quit = true;
  flipper.join();
  // The flipper is joined first, so Withdrawn is the document's final content and the manager's
  // current pass can end.
  SetDoc(Withdrawn());
  ASSERT_TRUE(WaitFor([&] { return manager_done.load(); }));
  manager.join();
  EXPECT_LE(most_monitors, 1);
  EXPECT_LE(most_tunnels, 1u);
  EXPECT_GE(Starts("openvpn").size(), 2u);  // the flips did restart the tunnel
  EXPECT_EQ(0, vpn_->MonitorsRunning());
  EXPECT_TRUE(Running("openvpn").empty());
  EXPECT_TRUE(TunnelFiles().empty());
  EXPECT_EQ(std::string::npos, LogText().find(kSecret));
}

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
  // The id is printed in decimal with its sign, so -3 gives "cfg--3". An empty directory gives the
  // bare name.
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
  // Slashes, underscores, plus and minus pass unquoted. A space or ";" makes the path
  // single-quoted, and an embedded quote becomes '\''. An empty path gives ''.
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
    // Only an integer within int range at dev.id counts. Values beyond the range, strings,
    // fractions, null, a missing id, wrong container types and a non-object root all give 0.
    EXPECT_EQ(c.id, VpnDocumentDeviceId(nlohmann::json::parse(c.json))) << c.json;
  }
}

TEST_F(RunVpnTest, SystemClientCleanUp) {
  mkdir("/etc/openvpn", 0755);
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
    // The file is removed, with one "systemctl stop openvpn", only when its content equals the
    // certificate exactly. A missing file, a changed byte, a prefix, a doubled copy or an empty
    // file run no systemctl.
    VpnRemoveSystemClient(cert);
    EXPECT_EQ(c.present && !c.removed, Exists(kSystemClient));
    const std::vector<tpSTART> stops = Starts("systemctl");
    ASSERT_EQ(c.removed ? 1u : 0u, stops.size());
    if (c.removed) {
      EXPECT_EQ("stop openvpn", stops[0].args);
    }
  }
}

}  // namespace
}  // namespace VORN
