// vorn-test-labels: e2e
// The web front stack and the telephony server end to end: nginx and php-fpm
// probed and started with their commands and clean-up, the distribution's
// nginx put out of the way, asterisk from either installation with its message
// log reset, and the wine companion's missing-file waits.
#include <sys/stat.h>

#include "tests/e2e/e2e_world.h"

namespace e2e {
namespace {

constexpr const char kMessages[] = "/var/vorn/log/asterisk/messages";

TEST(FrontStack, RunningServersAreProbedNotRestarted) {
  LayWorld("");
  WriteFile(kMessages, "old messages\n");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning({"vorn-nginx", "vorn-php-fpm", "asterisk"}); }, 30));
  EXPECT_EQ("", ReadFile(kMessages)) << "the message log is reset before asterisk starts";
  // Probes every 8 s (nginx) and 5.5 s (php-fpm, asterisk): 0.8 and 0.55 s here.
  ASSERT_TRUE(WaitFor(
      [] {
        const std::string log = Log();
        return Count(log, "JA ESTA RODANDO: nginx") >= 3 &&
               Count(log, "JA ESTA RODANDO: vorn-php-fpm") >= 3 &&
               Count(log, "JA ESTA RODANDO: ASTERISK") >= 3;
      },
      30));
  EXPECT_EQ(1u, StartsOf("vorn-nginx"));
  EXPECT_EQ(1u, StartsOf("vorn-php-fpm"));
  EXPECT_EQ(1u, StartsOf("asterisk"));
  const std::string log = Log();
  EXPECT_EQ(1, Count(log, "NGINX NAO ESTA RODANDO"));
  EXPECT_EQ(1, Count(log, "EXECUTANDO: /opt/Dravona/app/nginx/sbin/vorn-nginx"));
  EXPECT_EQ(1, Count(log,
                     "EXECUTANDO: /opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm -y "
                     "/var/vorn/.etc/php/7.4/fpm/php-fpm.conf"));
  // No distribution nginx ran: nothing was killed, and kill printed nothing.
  EXPECT_EQ(std::string::npos, daemon.Output().find("kill: ")) << daemon.Output();

  // A server that dies is started again, with its clean-up first.
  WriteFile(kMessages, "more\n");
  for (int pid : Pids("asterisk")) Kill(pid);
  for (int pid : Pids("vorn-nginx")) Kill(pid);
  ASSERT_TRUE(WaitFor([] { return StartsOf("asterisk") == 2 && StartsOf("vorn-nginx") == 2; }, 30));
  EXPECT_EQ("", ReadFile(kMessages));
}

TEST(FrontStack, DistributionNginxIsKilledAndDisabled) {
  LayWorld("");
  ASSERT_EQ(0, Shell(std::string("install -D -m 0755 ") + VORN_FAKE_BINARY + " /usr/sbin/nginx"));
  const int distribution = StartByHand("/usr/sbin/nginx");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return !Pids("vorn-nginx").empty(); }, 30));
  EXPECT_TRUE(WaitFor(
      [&] {
        waitpid(distribution, nullptr, WNOHANG);
        return !Alive(distribution);
      },
      10));
  struct stat st;
  ASSERT_EQ(0, stat("/usr/sbin/nginx", &st));
  EXPECT_EQ(0u, st.st_mode & 0111) << "no longer executable";
  EXPECT_EQ("/opt/Dravona/app/nginx/sbin", FirstRun("vorn-nginx").cwd);
}

TEST(FrontStack, AsteriskAlreadyRunningIsLeftAlone) {
  LayWorld("");
  WriteFile(kMessages, "kept\n");
  StartByHand("/opt/Dravona/app/asterisk/sbin/asterisk");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return Count(Log(), "JA ESTA RODANDO: ASTERISK") >= 2; }, 30));
  EXPECT_EQ("kept\n", ReadFile(kMessages));
  EXPECT_EQ(1u, StartsOf("asterisk"));
}

TEST(FrontStack, Asterisk16TreeIsPreferred) {
  LayWorld("--asterisk16");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return !Pids("asterisk").empty(); }, 30));
  const tpRUN run = FirstRun("asterisk");
  EXPECT_EQ("/vorn/app/asterisk16.2.1/sbin/asterisk", run.argv[0]);
  EXPECT_EQ("-C /vorn/app/asterisk16.2.1/etc/asterisk/asterisk.conf", run.Args());
  EXPECT_EQ("/vorn/app/asterisk16.2.1/lib", run.Env("LD_LIBRARY_PATH"));
}

TEST(FrontStack, MissingServersAreReportedAndTheirDirectoriesStillMade) {
  LayWorld("--omit vorn-nginx --omit vorn-php-fpm --omit asterisk --omit wine");
  Daemon daemon({"-debug"});
  ASSERT_TRUE(WaitFor(
      [] {
        const std::string log = Log();
        return Count(log, "NGINX NAO EXISTE") >= 2 &&
               Count(log, "/opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm NAO EXISTE") >= 2 &&
               Count(log, "ASTERISK NAO EXISTE") >= 2;
      },
      60))
      << Log();
  struct stat st;
  EXPECT_EQ(0, stat("/var/vorn/.data//tmp/temp", &st));
  EXPECT_EQ(0, stat("/var/vorn/.data//tmp/logs", &st));
  // The wine companion: a trace every 30 s (3 s here), wine never started.
  EXPECT_TRUE(WaitFor([&] { return Count(daemon.Output(), "WINE n\xC3\xA3o existe") >= 2; }, 30));
  EXPECT_EQ(0u, StartsOf("wine"));
}

TEST(FrontStack, EmptyCompanionFileKeepsWineStopped) {
  LayWorld("");
  WriteFile("/vorn/app/win/drive_c/vorn/app/brisal/bin/tembra2.exe", "");
  Daemon daemon({"-debug"});
  EXPECT_TRUE(
      WaitFor([&] { return Count(daemon.Output(), "tembra2 n\xC3\xA3o existe") >= 2; }, 30));
  EXPECT_EQ(0u, StartsOf("wine"));
  // Once the file is there, wine runs it on the next pass.
  WriteFile("/vorn/app/win/drive_c/vorn/app/brisal/bin/tembra2.exe", "MZ");
  EXPECT_TRUE(WaitFor([] { return !Pids("wine").empty(); }, 30));
}

}  // namespace
}  // namespace e2e
