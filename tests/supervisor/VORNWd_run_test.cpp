// The run sequence's helpers: the front-proxy test and the once-per-boot
// initialisation script with its marker.
#include "supervisor/VORNWd_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "tests/supervisor/supervisor_fixture.h"

namespace VORN {
namespace {

using testing_support::Count;
using testing_support::ReadFile;
using testing_support::Shell;
using testing_support::SupervisorTest;
using testing_support::WriteFile;

constexpr const char kConfig[] = "/var/vorn/.etc/haproxy/haproxy-ardex.conf";
constexpr const char kProgram[] = "/opt/Dravona/app/haproxy/bin/vorn-haproxy";
constexpr const char kScript[] = "/var/vorn/bin/init.sh";
constexpr const char kMarker[] = "/run/lock/vorninit";

// Both files are needed, and the answer follows the files at every call.
TEST(FrontProxy, ConfiguredOnlyWithConfigurationAndProgram) {
  Shell("mkdir -p /var/vorn/.etc/haproxy /opt/Dravona/app/haproxy/bin");
  struct Case {
    bool config, program, configured;
  } cases[] = {
      {false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.config << c.program);
    unlink(kConfig);
    unlink(kProgram);
    if (c.config) WriteFile(kConfig, "global\n");
    if (c.program) WriteFile(kProgram, "#!/bin/sh\n", 0755);
    EXPECT_EQ(c.configured, haproxy_configured());
  }
}

class InitScriptTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    Shell("rm -f /tmp/init.runs /run/lock/vorninit; mkdir -p /var/vorn/bin /run/lock");
    unlink(kScript);
  }
};

TEST_F(InitScriptTest, RunsOnceWhileTheMarkerExists) {
  RunInitScriptOnce("VORN::VORNWd::Run");
  EXPECT_NE(0, access(kMarker, F_OK)) << "no script, no marker";
  WriteFile(kScript, "#!/bin/sh\necho run >> /tmp/init.runs\nexit 7\n", 0755);
  RunInitScriptOnce("VORN::VORNWd::Run");
  RunInitScriptOnce("VORN::VORNWd::Run");
  EXPECT_EQ("run\n", ReadFile("/tmp/init.runs")) << "a failing script counts as run";
  const std::string marker = ReadFile(kMarker);
  EXPECT_TRUE(
      testing_support::Shaped(marker, "Executado: /var/vorn/bin/init.sh em: ##############"))
      << marker;
  EXPECT_EQ(1, Count(Log(), "Executando: /var/vorn/bin/init.sh"));
  unlink(kMarker);  // the directory emptied at boot: the script runs again
  RunInitScriptOnce("VORN::VORNWd::Run");
  EXPECT_EQ("run\nrun\n", ReadFile("/tmp/init.runs"));
}

TEST_F(InitScriptTest, MarkerThatCannotBeWrittenIsLogged) {
  WriteFile(kScript, "#!/bin/sh\nexit 0\n", 0755);
  Shell("mount -t tmpfs -o size=4k,mode=0555 none /run/lock && chmod 0555 /run/lock");
  // Root writes anyway unless the file system is read-only.
  Shell("mount -o remount,ro /run/lock");
  RunInitScriptOnce("VORN::VORNWd::Run");
  Shell("umount /run/lock");
  EXPECT_EQ(1, Count(Log(), "Marcador de execucao nao gravado: /run/lock/vorninit"));
}

// /run/lock is open to every user (1777 on the device; the sandbox's own is
// 0755, which would hide this): whatever another user put at the marker's
// path does not count as the script's run. The script runs, and root's
// marker replaces what was there, never written through.
TEST_F(InitScriptTest, MarkerRootDidNotWriteDoesNotCountAndIsReplaced) {
  WriteFile(kScript, "#!/bin/sh\necho run >> /tmp/init.runs\n", 0755);
  WriteFile("/tmp/root-file", "root's\n");
  Shell("chmod 1777 /run/lock");
  const struct {
    const char* what;
    const char* plant;  // run as user nobody
  } table[] = {
      {"a file of another user", "echo x > /run/lock/vorninit"},
      {"a link to a file of root's", "ln -s /tmp/root-file /run/lock/vorninit"},
      {"a FIFO", "mkfifo /run/lock/vorninit"},
      {"an empty directory", "mkdir /run/lock/vorninit"},
      {"a directory with content", "mkdir /run/lock/vorninit && touch /run/lock/vorninit/x"},
      {"a file, and a directory at the usual temporary name",
       "touch /run/lock/vorninit && mkdir /run/lock/vorninit.tmp.writing"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    Shell("rm -rf /run/lock/vorninit* /tmp/init.runs");
    ASSERT_EQ(0, Shell(std::string("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '") +
                       row.plant + "'"));
    RunInitScriptOnce("VORN::VORNWd::Run");
    EXPECT_EQ("run\n", ReadFile("/tmp/init.runs"));
    struct stat st {};
    ASSERT_EQ(0, lstat(kMarker, &st));
    ASSERT_TRUE(S_ISREG(st.st_mode));  // (a FIFO left there would hold the read below)
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_TRUE(testing_support::Shaped(ReadFile(kMarker),
                                        "Executado: /var/vorn/bin/init.sh em: ##############"));
    EXPECT_EQ("root's\n", ReadFile("/tmp/root-file"));
    RunInitScriptOnce("VORN::VORNWd::Run");  // root's own marker counts
    EXPECT_EQ("run\n", ReadFile("/tmp/init.runs"));
  }
  EXPECT_EQ(static_cast<int>(std::size(table)),
            Count(Log(), "Marcador nao gravado pelo root, substituido: /run/lock/vorninit"));
  Shell("rm -rf /run/lock/vorninit*");
}

}  // namespace
}  // namespace VORN
