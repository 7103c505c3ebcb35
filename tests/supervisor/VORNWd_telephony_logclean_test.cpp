// The telephony server's installation choice and passes, and the log
// cleaner's pass over its five files.
#include "supervisor/VORNWd_telephony_logclean.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/supervisor/supervisor_fixture.h"

namespace VORN {
namespace {

using testing_support::Count;
using testing_support::ReadFile;
using testing_support::Shell;
using testing_support::SupervisorTest;
using testing_support::TakePauses;
using testing_support::WriteFile;
using testing_support::WriteRecorder;

// The two candidate programs: k16 is chosen whenever its program file exists, and kProduct is
// reported otherwise, even when it is missing too.
constexpr const char kProduct[] = "/opt/Dravona/app/asterisk/sbin/asterisk";
constexpr const char k16[] = "/vorn/app/asterisk16.2.1/sbin/asterisk";
constexpr const char kMessages[] = "/var/vorn/log/asterisk/messages";

class AsteriskTest : public SupervisorTest {
 protected:
  // Both installation trees and the call record are removed first, so each test starts with no
  // program installed; the message log's directory is made because the pass empties kMessages.
  void SetUp() override {
    SupervisorTest::SetUp();
    Shell("rm -rf /opt/Dravona /vorn /tmp/asterisk.calls; mkdir -p /var/vorn/log/asterisk");
  }
};

TEST_F(AsteriskTest, InstallationIsChosenByThe16Tree) {
  const char* program = nullptr;
  const char* start = nullptr;
  AsteriskInstallation(&program, &start);
  EXPECT_STREQ(kProduct, program);
  EXPECT_STREQ(
      "LD_LIBRARY_PATH=/opt/Dravona/app/asterisk/lib /opt/Dravona/app/asterisk/sbin/asterisk -C "
      "/var/vorn/.etc/asterisk/asterisk.conf",
      start);
  // kProduct is installed too, yet the choice still falls to k16, so its presence alone decides.
  WriteRecorder(kProduct, "/tmp/asterisk.calls");
  WriteRecorder(k16, "/tmp/asterisk.calls");
  AsteriskInstallation(&program, &start);
  EXPECT_STREQ(k16, program);
  EXPECT_STREQ(
      "LD_LIBRARY_PATH=/vorn/app/asterisk16.2.1/lib /vorn/app/asterisk16.2.1/sbin/asterisk -C "
      "/vorn/app/asterisk16.2.1/etc/asterisk/asterisk.conf",
      start);
}

TEST_F(AsteriskTest, PassesResetTheMessageLogOnlyBeforeAStart) {
  const char* program = nullptr;
  const char* start = nullptr;
  // With neither tree present, program is kProduct, and the pass below finds it missing.
  AsteriskInstallation(&program, &start);
  // Missing.
  AsteriskPass(program, start, "VORN::VORNWd::tkAsterisk");
  // A missing program costs a 10000 wait, then the 500 pause that ends every pass.
  EXPECT_EQ(std::vector<int>({10000, 500}), TakePauses());
  EXPECT_EQ(1, Count(Log(), "INFO  "));
  EXPECT_EQ(1, Count(Log(), "ASTERISK NAO EXISTE"));
  // Absent: the message log is emptied, the server started.
  WriteRecorder(program, "/tmp/asterisk.calls");
  // Stale lines are written so that the emptying of the message log, done only before a start, can
  // be seen.
  WriteFile(kMessages, "old lines\n");
  AsteriskPass(program, start, "VORN::VORNWd::tkAsterisk");
  EXPECT_EQ(std::vector<int>({500}), TakePauses());
  EXPECT_EQ("", ReadFile(kMessages));
  EXPECT_NE(std::string::npos,
            ReadFile("/tmp/asterisk.calls").find(" -C /var/vorn/.etc/asterisk/asterisk.conf\n"));
  // Running: probed, the message log left alone.
  Shell("cp /bin/sleep /tmp/asterisk");
  const pid_t running = fork();
  if (running == 0) {
    execl("/tmp/asterisk", "/tmp/asterisk", "1000", nullptr);
    _exit(127);
  }
  // Up to 200 × 10 ms = 2 s is allowed for the child to show up; a pass made before then would see
  // the server absent and start it.
  for (int i = 0; i < 200 && sSystem::FindProcess("asterisk", nullptr) == 0; ++i) usleep(10000);
  WriteFile(kMessages, "kept\n");
  AsteriskPass(program, start, "VORN::VORNWd::tkAsterisk");
  // A running server costs a 5000 probe wait plus the 500 pass pause, and nothing is started.
  EXPECT_EQ(std::vector<int>({5000, 500}), TakePauses());
  EXPECT_EQ(1, Count(Log(), "JA ESTA RODANDO: ASTERISK"));
  EXPECT_EQ("kept\n", ReadFile(kMessages));
  // Killed and reaped, so no asterisk process is left for later tests.
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
}

TEST(CleanedLogFiles, TheFiveFilesInOrder) {
  size_t count = 0;
  const char* const* files = CleanedLogFiles(&count);
  // ASSERT, not EXPECT, so the loop below never indexes expected past its five entries.
  ASSERT_EQ(5u, count);
  const char* expected[] = {
      "/opt/Dravona/app/asterisk/var/log/asterisk/messages",
      "/var/vorn/log/asterisk/var/log/asterisk/messages",
      "/var/vorn/log/vorn-php7.4-fpm.log",
      "/var/vorn/log/nginx/access.log",
      "/var/vorn/log/nginx/error.log",
  };
  for (size_t i = 0; i < count; ++i) EXPECT_STREQ(expected[i], files[i]);
}

// lstat reports a symlink's own size rather than its target's; -1 stands for no file at all.
long SizeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST(CleanLogFiles, EmptiesOversizedAndMissingFilesOnly) {
  const std::string dir = "/tmp/clean-test";
  Shell("rm -rf " + dir + " && mkdir -p " + dir + "/d");
  // 2097152 = 2 MiB: at_limit holds exactly that and is kept, over holds one byte more and is
  // emptied, so only sizes above the limit count as oversized.
  constexpr long kLimit = 2097152;
  const std::string at_limit = dir + "/d/at-limit.log";
  const std::string over = dir + "/d/over.log";
  const std::string missing = dir + "/d/missing.log";
  const std::string no_dir = dir + "/gone/x.log";
  const std::string link = dir + "/d/link.log";
  const std::string target = dir + "/target";
  const std::string fifo = dir + "/d/fifo.log";
  WriteFile(at_limit, std::string(kLimit, 'a'));
  WriteFile(over, std::string(kLimit + 1, 'b'));
  WriteFile(target, std::string(kLimit + 1, 'c'));
  // The link's target is oversized, and the target keeping kLimit + 1 bytes shows the link is not
  // followed.
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  // A FIFO among the files must come through the pass still a FIFO.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));

  // A writer keeps the oversized file open, as a server does: it goes on
  // writing into the emptied file.
  const int writer = open(over.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  const char* files[] = {at_limit.c_str(), over.c_str(), missing.c_str(),
                         no_dir.c_str(),   link.c_str(), fifo.c_str()};
  CleanLogFiles(files, 6, kLimit);
  EXPECT_EQ(kLimit, SizeOf(at_limit));
  EXPECT_EQ(0, SizeOf(over));
  EXPECT_EQ(0, SizeOf(missing)) << "created empty";
  EXPECT_EQ(-1, SizeOf(no_dir)) << "its directory does not exist";
  EXPECT_EQ(kLimit + 1, SizeOf(target)) << "a link is not followed";
  struct stat st;
  ASSERT_EQ(0, lstat(fifo.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // With O_APPEND the writer's next write lands at the new end, offset 0, so the emptied file
  // holds exactly "next" rather than a hole followed by it.
  ASSERT_EQ(4, write(writer, "next", 4));
  close(writer);
  EXPECT_EQ("next", ReadFile(over));
}

}  // namespace
}  // namespace VORN
