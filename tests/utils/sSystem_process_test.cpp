// Process table: the finders against real processes with crafted argv,
// comm and titles, the executable test and KillAll. Each test runs in its own
// PID namespace, so only the test's own processes are in /proc.
// vorn-test-labels: tsan
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/utils/sSystem_test_util.h"
#include "utils/sSystem.h"

using VORN::sSystem;
using vorn_test::Helper;

namespace {

struct FindCase {
  const char* name;
  const char* args;   // null: name-only rule
  bool found;
};

// Runs every case against one helper and reports the mismatches by row.
void ExpectFinds(const Helper& helper, const std::vector<FindCase>& cases) {
  for (const FindCase& c : cases) {
    int pid = sSystem::FindProcess(c.name, c.args);
    SCOPED_TRACE(std::string("name=") + c.name + " args=" + (c.args ? c.args : "(null)"));
    if (c.found) {
      EXPECT_EQ(pid, helper.pid());
    } else {
      EXPECT_EQ(pid, 0);
    }
  }
}

TEST(FindProcess, MatchesCmdlineBaseNameAndJoinedArguments) {
  Helper helper({"/opt/x/bin/progmaster.exe", "-port", "9190", "-v"}, "unrelated");
  ASSERT_GT(helper.pid(), 0);
  ExpectFinds(helper, {
                          {"progmaster.exe", nullptr, true},
                          {"PROGMASTER.EXE", nullptr, true},   // any letter case
                          {"prog", nullptr, true},             // containment, not equality
                          {"master", nullptr, true},
                          {"bin", nullptr, false},             // directories are not the base name
                          {"9190", nullptr, false},            // arguments are not the first word
                          {"progmaster.exe", "-port 9190", true},
                          {"prog", "", false},                 // "prog " is not in the text
                          {"progmaster.exe", "", true},        // name followed by one space
                          {"master.exe", "-port 9190 -v", true},
                          {"progmaster.exe", "-port 9191", false},
                          {"progmaster.exe", "-PORT 9190", false},  // arguments are case-sensitive
                          {"PROGMASTER.EXE", "-port 9190", false},  // and so is the name with them
                          {"progmaster.exe", "-port  9190", false},
                      });
}

TEST(FindProcess, FirstWordOfArgv0AndItsBaseName) {
  Helper helper({"/usr/bin/node /srv/app/server.js", "--flag"}, "unrelated");
  ASSERT_GT(helper.pid(), 0);
  ExpectFinds(helper, {
                          {"node", nullptr, true},
                          {"server", nullptr, false},   // second word of argv[0]
                          {"node", "/srv/app/server.js --flag", true},
                      });
}

TEST(FindProcess, ProgramWithoutArgumentsOnlyByNameOrEmptyArgs) {
  Helper alone({"/opt/x/solo.exe"}, "unrelated");
  ASSERT_GT(alone.pid(), 0);
  EXPECT_EQ(sSystem::FindProcess("solo.exe", nullptr), alone.pid());
  EXPECT_EQ(sSystem::FindProcess("solo.exe", ""), 0);
}

TEST(FindProcess, KernelNameWhenCmdlineDoesNotMatch) {
  Helper helper({"/opt/x/other"}, "commonly.exe");
  ASSERT_GT(helper.pid(), 0);
  ExpectFinds(helper, {
                          {"commonly.exe", nullptr, true},
                          {"COMMONLY", nullptr, true},
                          {"commonly.exe", "", false},   // comm text is "commonly.exe\n"
                          {"other", nullptr, true},
                      });
}

TEST(FindProcess, SixteenCharacterNamesOnlyThroughCmdline) {
  // The kernel keeps 15 characters of the 16-character name.
  Helper via_cmdline({"/opt/x/abcdefghijklmnop"}, "abcdefghijklmnop");
  ASSERT_GT(via_cmdline.pid(), 0);
  EXPECT_EQ(sSystem::FindProcess("abcdefghijklmnop", nullptr), via_cmdline.pid());
  via_cmdline.Kill();

  Helper comm_only({"/opt/x/other"}, "abcdefghijklmnop");
  ASSERT_GT(comm_only.pid(), 0);
  EXPECT_EQ(sSystem::FindProcess("abcdefghijklmnop", nullptr), 0);
  EXPECT_EQ(sSystem::FindProcess("abcdefghijklmno", nullptr), comm_only.pid());
}

TEST(FindProcess, TitleRewrittenWithColonStillFoundByName) {
  Helper helper({"/usr/sbin/worker-daemon", "-c", "/etc/x.conf"}, "unrelated", "worker-daemon: master process");
  ASSERT_GT(helper.pid(), 0);
  ExpectFinds(helper, {
                          {"worker-daemon", nullptr, true},
                          {"master", nullptr, false},
                          {"worker-daemon", "master process", false},  // "worker-daemon:" has no space
                          {"worker-daemon:", "master process", true},
                      });
}

TEST(FindProcess, OnlyTheFirst1024BytesOfCmdlineAreLookedAt) {
  Helper helper({"/opt/x/longargs", std::string(1100, 'a'), "-tail"}, "unrelated");
  ASSERT_GT(helper.pid(), 0);
  EXPECT_EQ(sSystem::FindProcess("longargs", nullptr), helper.pid());
  EXPECT_EQ(sSystem::FindProcess("longargs", "-tail"), 0);
  EXPECT_EQ(sSystem::FindProcess("longargs", std::string(900, 'a').c_str()), helper.pid());
}

TEST(FindProcess, OversizedAndNullNamesMatchNothing) {
  std::string huge(512, 'x');
  Helper helper({"/opt/x/" + std::string(200, 'x')}, "unrelated");
  ASSERT_GT(helper.pid(), 0);
  EXPECT_EQ(sSystem::FindProcess(huge.c_str(), nullptr), 0);
  EXPECT_EQ(sSystem::FindProcess(huge.c_str(), "x"), 0);
  EXPECT_EQ(sSystem::FindProcess(std::string(200, 'x').c_str(), nullptr), helper.pid());
  EXPECT_EQ(sSystem::FindProcess(nullptr, nullptr), 0);
  EXPECT_EQ(sSystem::FindProcess(nullptr, "x"), 0);
}

TEST(FindProcess, FindsItself) {
  std::string exe(256, '\0');
  ssize_t n = readlink("/proc/self/exe", &exe[0], exe.size());
  ASSERT_GT(n, 0);
  exe.resize(static_cast<size_t>(n));
  std::string base = exe.substr(exe.rfind('/') + 1);
  EXPECT_EQ(sSystem::FindProcess(base.c_str(), nullptr), getpid());
}

TEST(FindProcess, ConcurrentScansAgree) {
  Helper a({"/opt/x/alpha.exe", "-port", "9190"}, "unrelated");
  Helper b({"/opt/x/beta.exe", "-port", "9191"}, "unrelated");
  ASSERT_GT(a.pid(), 0);
  ASSERT_GT(b.pid(), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (sSystem::FindProcess("alpha.exe", nullptr) != a.pid()) ++wrong;
        if (sSystem::FindProcess("beta.exe", "-port 9191") != b.pid()) ++wrong;
        if (sSystem::FindProcessByCommand("-port 9190") != a.pid()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FindProcessByCommand, IgnoresBlanksAndLetterCase) {
  Helper helper({"/opt/x/prog.exe", "-port", "9190", "--name=A\xE7\xE3o"}, "unrelated");
  ASSERT_GT(helper.pid(), 0);
  struct {
    const char* text;
    bool found;
  } cases[] = {
      {"-port 9190", true},
      {"  -PORT   9190 ", true},
      {"-port9190", true},
      {"prog.exe-port 9190", true},   // spaces vanish on both sides
      {"--name=acao", true},          // accents removed on both sides
      {"-port 9191", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sSystem::FindProcessByCommand(c.text), c.found ? helper.pid() : 0);
  }
  EXPECT_EQ(sSystem::FindProcessByCommand(nullptr), 0);
}

TEST(FindProcessByCommand, KernelNameWhenCmdlineDoesNotMatch) {
  Helper helper({"/opt/x/other"}, "openvpn-x");
  ASSERT_GT(helper.pid(), 0);
  EXPECT_EQ(sSystem::FindProcessByCommand("OPENVPN-X"), helper.pid());
}

// With /proc unreadable both finders answer -1 and say why on stderr.
TEST(ProcessTableDeathTest, UnreadableProcGivesMinusOne) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNS) != 0) _exit(10);
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (umount2("/proc", MNT_DETACH) != 0) _exit(11);
        if (chmod("/proc", 0) != 0) _exit(12);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(13);
        int by_name = sSystem::FindProcess("anything", nullptr);
        int with_args = sSystem::FindProcess("anything", "-x");
        int by_command = sSystem::FindProcessByCommand("anything");
        _exit(by_name == -1 && with_args == -1 && by_command == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "can't open /proc: Permission denied");
}

TEST(IsExecutable, OwnerExecuteBitOnly) {
  vorn_test::TempDir dir;
  struct {
    const char* name;
    mode_t mode;
    int expected;
  } cases[] = {
      {"plain", 0644, 0},
      {"owner", 0744, 1},
      {"group-other", 0655, 0},
      {"only-owner", 0100, 1},
  };
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    vorn_test::WriteFile(path, "#!/bin/sh\n", c.mode);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sSystem::IsExecutable(path.c_str()), c.expected);
  }
  EXPECT_EQ(sSystem::IsExecutable((dir / "missing").c_str()), 0);
  EXPECT_EQ(sSystem::IsExecutable(nullptr), 0);
  EXPECT_EQ(sSystem::IsExecutable(dir.path().c_str()), 1);  // a 0700 directory: stat only
}

TEST(KillAll, EndsEveryProcessOfTheNameEvenIfItIgnoresTerm) {
  Helper first({"/opt/x/victim"}, "victim");
  Helper stubborn({"/opt/x/victim", "-x"}, "victim", "", true);
  Helper other({"/opt/x/survivor"}, "survivor");
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(stubborn.pid(), 0);
  sSystem::KillAll("victim");
  EXPECT_TRUE(vorn_test::WaitFor([&] { return first.Gone() && stubborn.Gone(); }));
  EXPECT_TRUE(other.Alive());
}

TEST(KillAll, NameReachesTheShellAsOneWord) {
  vorn_test::TempDir dir;
  vorn_test::RecordingPause pause;
  vorn_test::LogCapture log(dir);
  std::string marker = dir / "injected";
  Helper other({"/opt/x/survivor"}, "survivor");
  sSystem::KillAll(("x; touch " + marker + " #").c_str());
  sSystem::KillAll(("$(touch " + marker + ")").c_str());
  sSystem::KillAll(("'`touch " + marker + "`'").c_str());
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_TRUE(other.Alive());

  // A name that would overflow the command is refused, not cut.
  sSystem::KillAll(std::string(400, 's').c_str());
  EXPECT_TRUE(log.Contains("Comando muito longo"));
  EXPECT_TRUE(other.Alive());
  sSystem::KillAll(nullptr);
}

}  // namespace
