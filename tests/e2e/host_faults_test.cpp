// vorn-test-labels: e2e
// Host faults that must never stop supervision, each bounded in time, inside
// the sandbox: FIFOs and a planted link at the paths the daemon opens, a disk
// full of old logs, a large cloud document and an endless settings file, the
// signals of its unit, and a process limit that refuses fork.
#include <sys/mount.h>
#include <sys/resource.h>

#include "tests/e2e/e2e_world.h"

namespace e2e {
namespace {

constexpr const char kLogDir[] = "/var/vorn/log";
constexpr const char kDocument[] = "/var/vorn/.data/cloud-config.json";
constexpr const char kSettings[] = "/var/vorn/.data/vorn-wd.ini";
constexpr const char kDevicesStart[] = "Start: /opt/Dravona/app/bin/vorn-devices.exe\n";
constexpr const char kDevicesStopped[] = "Stopped: /opt/Dravona/app/bin/vorn-devices.exe\n";
constexpr const char kDropped[] = "records dropped (the log file could not be written)";

// Programs watched in every scenario: common loops of both directories, one
// with its own records.
const std::vector<std::string> kWatched = {"olvex.exe", "vorn-devices.exe", "halvo.exe",
                                           "vorn-cs.exe"};

bool IsRegular(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Kills every watched program and waits (up to seconds) until each has a new
// recorded start: supervision goes on.
void KillAndExpectBack(const std::vector<std::string>& images, double seconds = 15) {
  for (const std::string& image : images) {
    SCOPED_TRACE(image);
    const size_t starts = StartsOf(image);
    const std::vector<int> pids = Pids(image);
    ASSERT_FALSE(pids.empty());
    for (int pid : pids) Kill(pid);
    EXPECT_TRUE(WaitFor([&] { return StartsOf(image) > starts && !Pids(image).empty(); }, seconds))
        << image << " not started again";
  }
}

// A FIFO at the log, at the cloud document and at a program's path for 10 s
// (and a link to another file at the log before that): every killed program
// comes back meanwhile, nothing is written through the link, and afterwards
// the log is a regular file again that tells how many records were lost.
TEST(HostFaults, PathsThatBlockOrPointElsewhere) {
  LayWorld("");
  const std::string log = kLogFile;
  const std::string victim = "/tmp/passwd-copy";
  ASSERT_EQ(0, Shell("cp /etc/passwd " + victim + " && mkdir -p /var/vorn/log && ln -sf " + victim +
                     " " + log));
  const std::string before = ReadFile(victim);
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning(kWatched); }, 30));
  KillAndExpectBack({"olvex.exe"});
  EXPECT_EQ(before, ReadFile(victim)) << "records written through the planted link";
  EXPECT_TRUE(IsLink(log)) << "the link is left as it was";

  ASSERT_EQ(0, unlink(log.c_str()));
  KillAndExpectBack({"olvex.exe"});
  ASSERT_TRUE(
      WaitFor([&] { return IsRegular(log) && Log().find(kDropped) != std::string::npos; }, 10));

  // FIFOs at the log, the document and one program (kept aside meanwhile).
  const std::string program = std::string(kApp) + "quasel.exe";
  ASSERT_EQ(0, Shell("rm -f " + log + " " + kDocument + " && mkfifo " + log + " " + kDocument +
                     " && mv " + program + " /tmp/quasel.exe && mkfifo -m 0644 " + program));
  const long long fifo_start = MonoMs();
  KillAndExpectBack(kWatched);
  SleepMs(static_cast<int>(std::max(0LL, 10000 - (MonoMs() - fifo_start))));
  KillAndExpectBack(kWatched);
  EXPECT_TRUE(daemon.Running());

  ASSERT_EQ(0, Shell("rm -f " + log + " " + kDocument + " " + program + " && mv /tmp/quasel.exe " +
                     program));
  KillAndExpectBack(kWatched);
  EXPECT_TRUE(WaitFor([] { return !Pids("quasel.exe").empty(); }, 15));
  EXPECT_TRUE(IsRegular(log));
  EXPECT_NE(std::string::npos, Log().find(kDropped));
}

// The log's file system full of old rolled logs, the current file far from
// its limit: records are written again (the oldest rolled file gives way).
TEST(HostFaults, DiskFullOfOldLogs) {
  LayWorld("");
  ASSERT_EQ(0, Shell(std::string("mkdir -p ") + kLogDir +
                     " && mount -t tmpfs -o size=512k vorn-log " + kLogDir));
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning(kWatched); }, 30));
  // Rolled files of earlier runs fill every byte left (the oldest, the
  // highest-numbered, takes the rest).
  for (int i = 1; i <= 4; ++i) {
    Shell(std::string("head -c ") + (i < 4 ? "50000" : "1000000") + " /dev/zero | tr '\\0' 'r' > " +
          kLogDir + "/vorn-wd." + std::to_string(i) + ".log 2>/dev/null");
  }
  ASSERT_NE(0, Shell(std::string("echo x > ") + kLogDir + "/probe 2>/dev/null")) << "not full";
  // The launchers' probes fill what is left of the current file's last page.
  SleepMs(2000);
  const int stopped = Count(Log(), kDevicesStopped);
  KillAndExpectBack({"vorn-devices.exe"});
  EXPECT_TRUE(WaitFor([&] { return Count(Log(), kDevicesStopped) > stopped; }, 15))
      << "nothing written to the full disk";
  EXPECT_FALSE(Exists(std::string(kLogDir) + "/vorn-wd.4.log"))
      << "the oldest rolled file goes first";
  EXPECT_TRUE(daemon.Running());
  daemon.Kill();
  Shell(std::string("umount -l ") + kLogDir);
}

// A valid 1 MiB document of ~349,000 empty entries and a settings file that
// never ends: memory stays within a few MB of a quiet daemon's, and the
// settings are refused with a warning.
TEST(HostFaults, LargeDocumentAndEndlessSettingsKeepMemoryBounded) {
  LayWorld("");
  std::string doc = R"({"services":[)";
  while (doc.size() + 3 + 3 < 1024 * 1024) doc += "{},";
  doc += "{}]}";
  WriteFile(kDocument, doc);
  ASSERT_EQ(0, Shell(std::string("ln -sf /dev/urandom ") + kSettings));
  // The messaging server's script, whose presence brings the session request.
  ASSERT_EQ(0,
            Shell(std::string("install -D -m 0755 ") + VORN_FAKE_BINARY + " /opt/wpp-node/node"));
  ASSERT_EQ(0, Shell("mkdir -p /vorn/app/vorn-cs/wppconnect-server"));
  WriteFile("/vorn/app/vorn-cs/wppconnect-server/run.sh",
            "#!/bin/sh\nexec /opt/wpp-node/node /vorn/app/vorn-cs/wppconnect-server/server.js\n");
  ASSERT_EQ(0, Shell("chmod 0755 /vorn/app/vorn-cs/wppconnect-server/run.sh"));
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning(kWatched); }, 30));
  // The settings are first read with the messaging session request (18 s in).
  EXPECT_TRUE(WaitFor(
      [] { return Log().find("Arquivo de configuracao nao lido") != std::string::npos; }, 60))
      << "the settings file is still being read";
  long worst = 0;
  for (int i = 0; i < 10; ++i) {
    worst = std::max(worst, daemon.RssKb());
    SleepMs(300);
  }
  printf("[ memory ] VmRSS %ld KiB with the large document and the endless settings file\n", worst);
  EXPECT_LT(worst, 48 * 1024) << "KiB resident";
  EXPECT_EQ(std::string::npos, Log().find("Configuracao da nuvem rejeitada"));
  KillAndExpectBack({"olvex.exe"});
}

// SIGHUP and SIGUSR1 are logged and ignored; SIGTERM (the unit's stop) is
// logged once and ends the daemon with status 0, its programs still running.
TEST(HostFaults, Signals) {
  LayWorld("");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning(kWatched); }, 30));
  for (int sig : {SIGHUP, SIGUSR1}) {
    const char* name = sig == SIGHUP ? "SIGHUP recebido e ignorado" : "SIGUSR1 recebido e ignorado";
    SCOPED_TRACE(name);
    kill(daemon.pid(), sig);
    EXPECT_TRUE(WaitFor([&] { return Count(Log(), name) == 1; }, 10));
    EXPECT_TRUE(daemon.Running());
  }
  KillAndExpectBack({"olvex.exe"});
  kill(daemon.pid(), SIGTERM);
  const int status = daemon.Wait(15);
  ASSERT_NE(-1, status) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(1,
            Count(Log(),
                  "SIGTERM recebido: vorn-wd encerra, os programas que iniciou continuam rodando"));
  for (const std::string& image : kWatched) EXPECT_FALSE(Pids(image).empty()) << image;
}

// The daemon run as an ordinary user whose process limit is then cut to
// nothing (root is exempt from such limits): a killed program is not
// claimed started again and again, the reason is logged once, and the
// program is back as soon as the limit is lifted.
TEST(HostFaults, ProcessLimitRefusesFork) {
  LayWorld("");
  constexpr uid_t kUser = kOrdinaryUser;
  OpenWorldToUsers();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("/tmp/vorn-wd.user.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (!BecomeUser(kUser)) _exit(126);
    putenv(const_cast<char*>(kDaemonPathEnv));
    putenv(const_cast<char*>("VORN_TEST_PAUSE_DIVISOR=10"));
    execl(kDaemonPath, kDaemonPath, nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ASSERT_TRUE(WaitFor([] { return AllRunning(kWatched); }, 30))
      << ReadFile("/tmp/vorn-wd.user.out");

  ASSERT_TRUE(SetProcessLimitAs(kUser, pid, 0));
  const std::string text = Log();
  const int starts = Count(text, kDevicesStart);
  const int stops = Count(text, kDevicesStopped);
  const size_t runs = StartsOf("vorn-devices.exe");
  for (int p : Pids("vorn-devices.exe")) Kill(p);
  const std::string refused =
      "Falha ao iniciar /opt/Dravona/app/bin/vorn-devices.exe: Resource temporarily unavailable";
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), refused) == 1; }, 15));
  SleepMs(3000);  // thirty retries of the test build
  {
    const std::string during = Log();
    EXPECT_EQ(1, Count(during, refused)) << "said once for the whole run of failures";
    EXPECT_EQ(starts + 1, Count(during, kDevicesStart)) << "starts claimed that never happened";
    EXPECT_EQ(stops + 1, Count(during, kDevicesStopped));
    EXPECT_EQ(std::string::npos, during.find("fd: 0\n")) << "a failure without its reason";
    EXPECT_EQ(runs, StartsOf("vorn-devices.exe"));
  }
  ASSERT_TRUE(SetProcessLimitAs(kUser, pid, RLIM_INFINITY));
  EXPECT_TRUE(WaitFor([&] { return StartsOf("vorn-devices.exe") > runs; }, 15));
  EXPECT_EQ(1, Count(Log(), refused));
  EXPECT_EQ(starts + 1, Count(Log(), kDevicesStart));
}

}  // namespace
}  // namespace e2e
