// vorn-test-labels: e2e
// The normal mode end to end: the run sequence starts every catalogued service
// with its exact command line, working directory and thread name, in order,
// paced; the initialisation script runs once per boot.
#include "tests/e2e/e2e_world.h"

namespace e2e {
namespace {

struct tpEXPECTED {
  const char* image;
  const char* args;
};

// Without the front proxy: one instance of everything, no "-port".
const tpEXPECTED kExpected[] = {
    {"vorn-devices.exe", ""},
    {"vorn-devices2.exe", ""},
    {"halvo.exe", ""},
    {"olvex.exe", ""},
    {"quasel.exe", ""},
    {"zupa-bridge.exe", ""},
    {"vorn-hwbridge.exe", ""},
    {"ardex-messenger.exe", ""},
    {"vorn-internet.exe", ""},
    {"fendrolpr.exe", ""},
    {"vorn-cs.exe", ""},
    {"vorn-monitor.exe", ""},
    {"olvex-cloud.exe", ""},
    {"vorn-messenger.exe", ""},
    {"vorn-zupaup.exe", ""},
    {"ardex-server.exe", ""},
    {"ardex-fcgi.exe", ""},
    {"vorn-network.exe", "-main"},
    {"tembra.exe", ""},
    {"fendro.exe", ""},
    {"wine", "c:/vorn/app/brisal/bin/tembra2.exe"},
    {"vorn-nginx", ""},
    {"vorn-php-fpm", "-y /var/vorn/.etc/php/7.4/fpm/php-fpm.conf"},
    {"asterisk", "-C /var/vorn/.etc/asterisk/asterisk.conf"},
    {"vorn-wpp", ""},
    {"vorn-zupa-telegram.exe", ""},
    {"vorn-wpp-ctw.exe", ""},
    {"zupa-track-email.exe", ""},
};

const char* const kThreadNames[] = {
    "vorn-devices", "vorn-devices2",   "halvo",       "olvex",     "quasel",   "zupa-bridge",
    "hwbridge",     "amessenger",      "qinternet",   "fendrolpr", "vorncs",   "vornmonitor",
    "olvxcloud",    "vornmess",        "vorn-zupaup", "aserver",   "afcgi",    "qnetwork",
    "tembra",       "TEMBRACS",        "tembra2",     "fendro",    "nginx",    "php",
    "Asterisk",     "LogClean",        "OpenVpnS",    "vpn",       "vorn-wpp", "zupatelegram",
    "qorwppctw",    "zupa-track-emai",
};

// The programs whose first start follows the run sequence's order directly
// (the others start after preparations of their own threads).
const char* const kStartOrder[] = {
    "vorn-devices2.exe",   "olvex.exe",         "quasel.exe",       "zupa-bridge.exe",
    "vorn-cs.exe",         "ardex-fcgi.exe",    "vorn-monitor.exe", "olvex-cloud.exe",
    "vorn-messenger.exe",  "tembra.exe",        "halvo.exe",        "ardex-server.exe",
    "ardex-messenger.exe", "vorn-hwbridge.exe", "fendro.exe",       "fendrolpr.exe",
    "vorn-internet.exe",   "vorn-network.exe",  "vorn-zupaup.exe",  "vorn-devices.exe",
};

std::vector<std::string> ExpectedImages() {
  std::vector<std::string> images;
  for (const tpEXPECTED& e : kExpected) images.push_back(e.image);
  return images;
}

// The product binary on real periods: the whole sequence, its order and pacing.
TEST(RunSequence, StartsTheWholeSuiteInOrderWithRealPacing) {
  LayWorld("--init-script", /*product_binary=*/true);
  Daemon daemon({}, /*divisor=*/1);
  ASSERT_TRUE(WaitFor([] { return AllRunning(ExpectedImages()); }, 60)) << Log();
  ASSERT_TRUE(WaitFor([&] { return daemon.HasThread("zupa-track-emai"); }, 20));

  for (const tpEXPECTED& e : kExpected) {
    SCOPED_TRACE(e.image);
    const std::vector<tpRUN> runs = RunsOf(e.image);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(e.args, runs.front().Args());
    EXPECT_EQ(1u, Pids(e.image).size()) << "never two copies";
  }
  for (const char* name : kThreadNames) EXPECT_TRUE(daemon.HasThread(name)) << name;

  long long previous = 0;
  for (const char* image : kStartOrder) {
    const long long first = FirstRun(image).mono_ms;
    EXPECT_GT(first, previous) << image << " started out of order";
    previous = first;
  }
  // 19 paces of 150 ms and the network launcher's 500 ms lie between the first
  // and the last of them; the sleeps guarantee the lower bound.
  EXPECT_GE(FirstRun("vorn-devices.exe").mono_ms - FirstRun("vorn-devices2.exe").mono_ms, 3000);

  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("INFO  ")) << "record layout";
  for (const char* text :
       {"Build Date: ", "INICIANDO....", "Init. Log file: /var/vorn/log//vorn-wd.log",
        "VORN-WD - Iniciado. ConfigFile: /var/vorn/.data/ardex-config.ini",
        "Executando: /var/vorn/bin/init.sh"}) {
    EXPECT_NE(std::string::npos, log.find(text)) << text;
  }
  const size_t date = log.find("Build Date: ");
  ASSERT_NE(std::string::npos, date);
  const std::string line = log.substr(date, log.find('\n', date) - date);
  EXPECT_TRUE(Shaped(line, "Build Date: ??? ?# #### ##:##:##")) << line;
}

TEST(RunSequence, CommandsWorkingDirectoriesAndEnvironment) {
  LayWorld("");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning(ExpectedImages()); }, 60)) << Log();

  const tpRUN nginx = FirstRun("vorn-nginx");
  EXPECT_EQ("/opt/Dravona/app/nginx/sbin", nginx.cwd);
  const tpRUN asterisk = FirstRun("asterisk");
  EXPECT_EQ("/opt/Dravona/app/asterisk/lib", asterisk.Env("LD_LIBRARY_PATH"));
  const tpRUN wine = FirstRun("wine");
  EXPECT_EQ("-all", wine.Env("WINEDEBUG"));
  EXPECT_EQ("/vorn/app/win", wine.Env("WINEPREFIX"));

  // The system tools: sleep targets masked once, the distribution's nginx
  // service stopped and disabled.
  std::vector<std::string> systemctl;
  for (const tpRUN& run : RunsOf("systemctl")) systemctl.push_back(run.Args());
  const std::vector<std::string> expected = {
      "mask sleep.target suspend.target hibernate.target hybrid-sleep.target", "stop nginx",
      "disable nginx", "stop vorn-nginx", "disable vorn-nginx"};
  EXPECT_EQ(expected, systemctl);
  EXPECT_EQ(0u, StartsOf("openvpn")) << "no server configuration, no cloud document";
  EXPECT_EQ(0u, StartsOf("vorn-haproxy"));
  EXPECT_EQ(0u, StartsOf("vorn-ardex-server-cs.exe"));
  EXPECT_EQ(0u, StartsOf("vorn-fendro-cs.exe"));
  EXPECT_EQ(0u, StartsOf("vorn-tembra-cs.exe"));

  // nginx's working directories in the temporary directory.
  struct stat st;
  EXPECT_EQ(0, stat("/var/vorn/.data//tmp/temp", &st));
  EXPECT_EQ(0, stat("/var/vorn/.data//tmp/logs", &st));
  EXPECT_EQ(0, stat("/var/log/nginx", &st));

  // The wine environment is inherited by every program started afterwards.
  const long long wine_start = wine.mono_ms;
  for (int pid : Pids("olvex.exe")) Kill(pid);
  ASSERT_TRUE(WaitFor([&] { return LastRun("olvex.exe").mono_ms > wine_start; }, 30));
  const tpRUN later = LastRun("olvex.exe");
  EXPECT_EQ("-all", later.Env("WINEDEBUG"));
  EXPECT_EQ("/vorn/app/win", later.Env("WINEPREFIX"));
}

TEST(RunSequence, InitScriptRunsOncePerBoot) {
  LayWorld("--init-script");
  const std::string runs = std::string(kFakeRoot) + "/init.runs";
  {
    Daemon daemon({});
    ASSERT_TRUE(WaitFor([] { return Exists("/run/lock/vorninit"); }, 30));
    const std::string marker = ReadFile("/run/lock/vorninit");
    EXPECT_TRUE(Shaped(marker, "Executado: /var/vorn/bin/init.sh em: ##############")) << marker;
    EXPECT_EQ(1, Count(ReadFile(runs), "init "));
  }
  // A second start of the daemon while the marker exists: not again.
  {
    Daemon daemon({});
    ASSERT_TRUE(WaitFor([] { return Count(Log(), "INICIANDO....") == 2; }, 30));
    ASSERT_TRUE(WaitFor([] { return Count(Log(), "VORN-WD - Iniciado") == 2; }, 30));
    SleepMs(300);
    EXPECT_EQ(1, Count(ReadFile(runs), "init "));
    EXPECT_EQ(1, Count(Log(), "Executando: /var/vorn/bin/init.sh"));
  }
}

TEST(RunSequence, MissingInitScriptWritesNoMarkerAndALaterOneRuns) {
  LayWorld("");
  {
    Daemon daemon({});
    ASSERT_TRUE(WaitFor([] { return !Pids("olvex.exe").empty(); }, 30));
    EXPECT_FALSE(Exists("/run/lock/vorninit"));
  }
  LayWorld("--init-script");
  Daemon daemon({});
  EXPECT_TRUE(WaitFor([] { return Exists("/run/lock/vorninit"); }, 30));
  EXPECT_EQ(1, Count(ReadFile(std::string(kFakeRoot) + "/init.runs"), "init "));
}

}  // namespace
}  // namespace e2e
