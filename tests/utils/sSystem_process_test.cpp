// Process table: the finders against real processes with crafted argv,
// comm and titles, the executable test and KillAll. Each test runs in its own
// PID namespace, so only the test's own processes are in /proc.
// vorn-test-labels: tsan
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "tests/utils/sSystem_test_util.h"
#include "utils/sSystem.h"

using VORN::sSystem;
using vorn_test::Helper;

namespace {

struct FindCase {
  const char* name;
  const char* args;  // null: name-only rule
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
                          {"PROGMASTER.EXE", nullptr, true},  // any letter case
                          {"prog", nullptr, false},           // the whole base name, not a part
                          {"master", nullptr, false},
                          {"progmaster", nullptr, false},
                          {"bin", nullptr, false},   // directories are not the base name
                          {"9190", nullptr, false},  // arguments are not the first word
                          {"progmaster.exe", "-port 9190", true},
                          {"prog", "", false},           // "prog " is not in the text
                          {"progmaster.exe", "", true},  // name followed by one space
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
                          {"server", nullptr, false},  // second word of argv[0]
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
                          {"COMMONLY.EXE", nullptr, true},
                          {"COMMONLY", nullptr, false},  // followed by '.', a longer name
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
  Helper helper({"/usr/sbin/worker-daemon", "-c", "/etc/x.conf"}, "unrelated",
                "worker-daemon: master process");
  ASSERT_GT(helper.pid(), 0);
  ExpectFinds(helper,
              {
                  {"worker-daemon", nullptr, true},
                  {"master", nullptr, false},
                  {"worker-daemon", "master process", false},  // "worker-daemon:" has no space
                  {"worker-daemon:", "master process", true},
              });
}

// Where cmdline and the kernel name tell different stories, either one is
// enough: a walk that skipped one of them for processes that look unrelated
// would miss these. Each row is one process; every finder must agree.
struct DifferCase {
  const char* what;
  std::vector<std::string> argv;
  const char* comm;
  const char* title;  // "": cmdline stays argv
  std::vector<FindCase> finds;
  std::vector<std::pair<const char*, bool>> commands;  // FindProcessByCommand
};

TEST(FindProcess, EitherCmdlineOrKernelNameWhereTheyDiffer) {
  const DifferCase cases[] = {
      {"argv[0] chosen by the caller (exec -a)",
       {"alias-name", "-x"},
       "real.exe",
       "",
       {{"real.exe", nullptr, true},
        {"alias-name", nullptr, true},
        {"real.exe", "-x", false},  // the arguments are in cmdline only
        {"alias-name", "-x", true}},
       {{"real.exe", true}, {"alias-name -x", true}}},
      {"started through a link: comm is the link's name",
       {"./short-link", "--serve"},
       "short-link",
       "",
       {{"short-link", nullptr, true}, {"target.bin", nullptr, false}},
       {{"short-link--serve", true}}},
      {"title rewritten, kernel name kept",
       {"/usr/sbin/websrv", "-g"},
       "websrv",
       "worker process",
       {{"websrv", nullptr, true},  // by comm only
        {"worker", nullptr, true},
        {"websrv", "-g", false}},
       {{"worker process", true}, {"/usr/sbin/websrv -g", false}}},
      {"title rewritten with the name and a colon",
       {"/usr/sbin/websrv", "-g", "/etc/websrv.conf"},
       "unrelated",
       "websrv: master process",  // fits in the room of argv
       {{"websrv", nullptr, true}, {"websrv:", "master process", true}},
       {{"master process", true}}},
      {"a shell wrapper: the program is in its arguments",
       {"wrapsh", "-c", "exec wrapped.exe -p 1"},
       "wrapsh",
       "",
       {{"wrapped.exe", nullptr, false}, {"wrapsh", nullptr, true}, {"wrapped.exe", "-p 1", true}},
       {{"wrapped.exe -p 1", true}}},
      {"under a user-mode emulator: argv[0] is the emulator",
       {"/usr/bin/qemu-arm", "/opt/x/board.exe", "-p"},
       "board.exe",
       "",
       {{"board.exe", nullptr, true},  // by comm only
        {"qemu-arm", nullptr, true},
        {"board.exe", "-p", true},
        {"board.exe", "", true}},
       {{"/opt/x/board.exe -p", true}, {"board.exe", true}}},
      {"kernel name with a colon",
       {"/opt/x/other"},
       "srv: worker",
       "",
       {{"srv", nullptr, true}, {"worker", nullptr, false}},
       {{"srv:worker", true}}},
  };
  for (const DifferCase& c : cases) {
    SCOPED_TRACE(c.what);
    Helper helper(c.argv, c.comm, c.title);
    ASSERT_GT(helper.pid(), 0);
    ExpectFinds(helper, c.finds);
    for (const FindCase& f : c.finds) {
      std::vector<int> pids;
      const std::vector<int> want = f.found ? std::vector<int>{helper.pid()} : std::vector<int>{};
      EXPECT_EQ(static_cast<int>(want.size()), sSystem::FindProcesses(f.name, f.args, &pids));
      EXPECT_EQ(want, pids) << f.name;
    }
    for (const auto& command : c.commands) {
      EXPECT_EQ(command.second ? helper.pid() : 0, sSystem::FindProcessByCommand(command.first))
          << command.first;
    }
  }
}

// Up to count children of the test that pause until killed.
std::vector<pid_t> Sleepers(int count) {
  std::vector<pid_t> sleepers;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    if (pid > 0) sleepers.push_back(pid);
  }
  return sleepers;
}

// /proc read in more than one batch of directory entries: a process listed
// after many others (the newest pid comes last) is still found.
TEST(FindProcess, FoundBehindManyProcesses) {
  std::vector<pid_t> sleepers = Sleepers(300);
  Helper last({"/opt/x/last-one.exe"}, "unrelated");
  EXPECT_GT(last.pid(), 0);
  EXPECT_EQ(sSystem::FindProcess("last-one.exe", nullptr), last.pid());
  std::vector<int> pids;
  EXPECT_EQ(1, sSystem::FindProcesses("last-one.exe", nullptr, &pids));
  std::vector<VORN::tpPROCESS> table;
  EXPECT_GE(sSystem::ListProcesses(&table), 301);
  for (pid_t pid : sleepers) vorn_test::KillAndReap(pid);
}

// A listed process as the reader would record it.
VORN::tpPROCESS Record(const std::string& cmdline, const std::string& comm) {
  VORN::tpPROCESS process;
  process.pid = 1;
  process.cmdline = cmdline;
  process.comm = comm;
  process.comm_read = true;
  process.root = true;
  return process;
}

// The command rule's reduction as the text chain states it, for reference.
std::string ReducedAsStated(std::string text) {
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  VORN::u_string u(text);
  u.blank_invalid().trim().collapse_blanks().replace_all(" ", "").remove_accents().to_upper();
  return u.str();
}

// The command rule reduces a process's bytes without building the text: for
// every byte value, alone and between others (blanks, NULs, accents, line
// ends around it), it agrees with the chain of reductions it stands for.
TEST(ProcessHasCommand, EveryByteReducedAsTheTextChain) {
  const std::vector<std::string> around = {
      "", "a", "a \t", "\xE7\xE3", std::string("x\0y", 3), "\r\n", "A\xC3\xA7\xC3\xA3o"};
  for (int c = 0; c < 256; ++c) {
    const std::string byte(1, static_cast<char>(c));
    for (const std::string& before : around) {
      const std::string cmdline = before + byte + "-tail" + before;
      const std::string texts[] = {byte, before + byte, byte + "-T", before + byte + "-tail",
                                   "nothing"};
      for (const std::string& text : texts) {
        // The text is a C string: it ends at its first NUL.
        const std::string wanted = ReducedAsStated(text.c_str());
        const bool expected =
            !wanted.empty() && ReducedAsStated(cmdline).find(wanted) != std::string::npos;
        if (sSystem::ProcessHasCommand(Record(cmdline, ""), text.c_str()) != expected) {
          ADD_FAILURE() << "byte " << c << " before \"" << before << "\" text \"" << text << "\"";
        }
      }
    }
  }
}

std::string CommOf(const std::string& image) { return image.substr(0, 15) + "\n"; }

// Every name the supervisor searches for or kills: the common-loop services,
// the programs with loops of their own, the messaging group, the servers, and
// the stop list.
const char* const kCatalogue[] = {
    "vorn-devices.exe",
    "vorn-devices2.exe",
    "halvo.exe",
    "olvex.exe",
    "quasel.exe",
    "zupa-bridge.exe",
    "vorn-hwbridge.exe",
    "ardex-messenger.exe",
    "vorn-internet.exe",
    "fendrolpr.exe",
    "vorn-cs.exe",
    "vorn-monitor.exe",
    "olvex-cloud.exe",
    "vorn-messenger.exe",
    "ardex-server.exe",
    "vorn-ardex-server-cs.exe",
    "ardex-fcgi.exe",
    "vorn-network.exe",
    "vorn-zupaup.exe",
    "tembra.exe",
    "vorn-tembra-cs.exe",
    "tembra2.exe",
    "fendro.exe",
    "vorn-fendro-cs.exe",
    "vorn-wpp",
    "vorn-zupa-telegram.exe",
    "vorn-wpp-ctw.exe",
    "zupa-track-email.exe",
    "vorn-haproxy",
    "vorn-nginx",
    "vorn-php-fpm",
    "nginx",
    "asterisk",
    "openvpn",
    "node",
    "wine",
    "vorn-wd",
    "vorn-wd.exe",
    "vorn-cphp-cgi.exe",
    "vorn-Cpi-cgi.exe",
    "nginx.exe",
    "vorn-nginx.exe",
    "iisexpress.exe",
    "nuvrimon2.exe",
    "pelkost.exe",
    "ardex-ws.exe",
    "cloud.exe",
    "ardex-tasks.exe",
    "vorn-selvio-c.exe",
    "vorn-video-stream.exe",
    "fendroqr.exe",
    "fendrofacial.exe",
    "fendroanalytic.exe",
    "vorn-video.exe",
    "vorn-erp-server.exe",
    "mattermost",
};

// Each catalogued program is found under its own name only: a name inside a
// longer one ("vorn-wpp" in "vorn-wpp-ctw.exe", "nginx" in "vorn-nginx",
// "cloud.exe" in "olvex-cloud.exe", "vorn-wd" in "vorn-wd.exe") is another
// program, whether the table shows its path or only its kernel name.
TEST(ProcessName, EveryCataloguedNameFindsOnlyItsOwnProgram) {
  for (const char* image : kCatalogue) {
    const std::string dir = "/opt/Dravona/app/vorn-cs/bin/";
    const VORN::tpPROCESS by_path = Record(dir + image + std::string(1, '\0'), CommOf(image));
    const VORN::tpPROCESS kernel_only = Record("", CommOf(image));
    for (const char* name : kCatalogue) {
      SCOPED_TRACE(std::string("process ") + image + ", name " + name);
      const bool same = std::string(name) == image;
      EXPECT_EQ(same, sSystem::ProcessHasName(by_path, name, nullptr));
      EXPECT_EQ(same && std::strlen(name) <= 15,
                sSystem::ProcessHasName(kernel_only, name, nullptr));
    }
  }
}

// What the name test keeps: letter case, titles rewritten to "name: ...",
// Windows paths of wine programs, the kernel name with its line end, kernel
// threads, and the first word of a title with blanks.
TEST(ProcessName, KeptForms) {
  const std::string nul(1, '\0');
  struct {
    const char* what;
    std::string cmdline;
    std::string comm;
    const char* name;
    bool found;
  } cases[] = {
      {"letter case", "/opt/x/VORN-WPP" + nul, "VORN-WPP\n", "vorn-wpp", true},
      {"title", "nginx: master process /opt/Dravona/app/nginx/sbin/vorn-nginx" + nul,
       "vorn-nginx\n", "nginx", true},
      {"title, kernel name", "nginx: worker process" + nul, "vorn-nginx\n", "vorn-nginx", true},
      {"title, part of the name", "php-fpm: master process (/etc/php-fpm.conf)" + nul, "x\n", "fpm",
       false},
      {"Windows path", "C:\\vorn\\app\\brisal\\bin\\tembra2.exe" + nul, "x\n", "TEMBRA2.EXE", true},
      {"Windows path, other program", "C:\\vorn\\app\\brisal\\bin\\tembra2.exe" + nul, "x\n",
       "tembra.exe", false},
      {"forward-slash drive path", "c:/vorn/app/brisal/bin/tembra2.exe" + nul, "x\n", "tembra2.exe",
       true},
      {"program run by wine is an argument",
       "/vorn/app/linux/bin/wine" + nul + "c:/vorn/app/brisal/bin/tembra2.exe" + nul, "wine\n",
       "tembra2.exe", false},
      {"kernel name with line end", "/bin/sh" + nul + "/opt/x/script.exe" + nul, "script.exe\n",
       "script.exe", true},
      {"kernel thread", "", "kthreadd\n", "kthreadd", true},
      {"first word of a title", "/usr/bin/node /srv/app/server.js" + nul, "x\n", "node", true},
      {"second word of a title", "/usr/bin/node /srv/app/server.js" + nul, "x\n", "server.js",
       false},
      {"directory", "/opt/vorn-wpp/bin/other" + nul, "x\n", "vorn-wpp", false},
      {"name with an extension", "/opt/x/asterisk.old" + nul, "x\n", "asterisk", false},
      {"16 characters, kernel name cut", "/opt/x/other" + nul, "abcdefghijklmno\n",
       "abcdefghijklmnop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.found, sSystem::ProcessHasName(Record(c.cmdline, c.comm), c.name, nullptr));
  }
}

// The fault as the supervisor met it: with the chat connector running, the
// messaging program is not running until it is started, and then both are
// found, each under its own name.
TEST(FindProcess, OverlappingNamesAreTwoPrograms) {
  Helper ctw({"/opt/Dravona/app/vorn-cs/bin/vorn-wpp-ctw.exe"}, "vorn-wpp-ctw.exe");
  ASSERT_GT(ctw.pid(), 0);
  EXPECT_EQ(sSystem::FindProcess("vorn-wpp", nullptr), 0);
  Helper wpp({"/opt/Dravona/app/vorn-cs/bin/vorn-wpp"}, "vorn-wpp");
  ASSERT_GT(wpp.pid(), 0);
  EXPECT_EQ(sSystem::FindProcess("vorn-wpp", nullptr), wpp.pid());
  EXPECT_EQ(sSystem::FindProcess("vorn-wpp-ctw.exe", nullptr), ctw.pid());
}

// The listing and the pid list apply the finders' rules: for each query the
// listed processes that the rule accepts are exactly the processes found.
TEST(ProcessList, AgreesWithTheFinders) {
  Helper a({"/opt/x/alpha.exe", "-port", "9190"}, "unrelated");
  Helper a2({"/opt/x/alpha.exe", "-port", "9191"}, "unrelated");
  Helper b({"/opt/x/other"}, "alpha.exe");  // only its kernel name matches
  Helper c({"/opt/x/alpha.exe-x"}, "alpha.exe-x");
  Helper d({"/usr/sbin/daemon-x", "-c", "/etc/x.conf"}, "unrelated", "daemon-x: master process");
  for (const Helper* h : {&a, &a2, &b, &c, &d}) ASSERT_GT(h->pid(), 0);
  std::vector<VORN::tpPROCESS> table;
  ASSERT_GT(sSystem::ListProcesses(&table), 4);
  ASSERT_EQ(table.size(), static_cast<size_t>(sSystem::ListProcesses(&table)));
  struct {
    const char* name;
    const char* args;
    std::vector<pid_t> pids;
  } queries[] = {
      {"alpha.exe", nullptr, {a.pid(), a2.pid(), b.pid()}},
      {"alpha.exe", "-port 9191", {a2.pid()}},
      {"alpha.exe", "", {a.pid(), a2.pid()}},
      {"daemon-x", nullptr, {d.pid()}},
      {"alpha", nullptr, {}},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(std::string(q.name) + " " + (q.args ? q.args : "(null)"));
    std::vector<int> found;
    ASSERT_EQ(static_cast<int>(q.pids.size()), sSystem::FindProcesses(q.name, q.args, &found));
    EXPECT_EQ(std::vector<int>(q.pids.begin(), q.pids.end()), found);
    std::vector<int> listed;
    for (const VORN::tpPROCESS& p : table) {
      if (sSystem::ProcessHasName(p, q.name, q.args)) listed.push_back(p.pid);
    }
    EXPECT_EQ(found, listed);
    EXPECT_EQ(found.empty() ? 0 : found.front(), sSystem::FindProcess(q.name, q.args));
  }
  for (const char* text : {"-port 9191", "  -PORT 9190 ", "alpha.exe-x", "nothing-such"}) {
    SCOPED_TRACE(text);
    int first = 0;
    for (const VORN::tpPROCESS& p : table) {
      if (sSystem::ProcessHasCommand(p, text)) {
        first = p.pid;
        break;
      }
    }
    EXPECT_EQ(first, sSystem::FindProcessByCommand(text));
  }
  std::vector<int> none = {7};
  EXPECT_EQ(0, sSystem::FindProcesses(nullptr, nullptr, &none));
  EXPECT_TRUE(none.empty());
}

// Every program of the suite runs as root: a process of another user is
// never taken for one, whatever name, kernel name, title or command it shows,
// also when it is a set-user-id program (real user another, effective root)
// whose /proc entry belongs to root. A copy of root's is still found.
TEST(ProcessUser, OnlyRootsProcessesAreTheSuites) {
  using vorn_test::kNobody;
  using vorn_test::kNobodySetuidRoot;
  for (vorn_test::tpUIDS user : {kNobody, kNobodySetuidRoot}) {
    SCOPED_TRACE("real uid " + std::to_string(user.real) + ", effective " +
                 std::to_string(user.effective));
    Helper by_name({"VORN-DEVICES.EXE"}, "unrelated", "", false, user);
    Helper by_comm({"/opt/x/other"}, "vorn-devices.exe", "", false, user);
    Helper instance({"ardex-fcgi.exe -port 9190"}, "unrelated", "", false, user);
    Helper server({"/opt/Dravona/app/nginx/sbin/vorn-nginx"}, "unrelated", "", false, user);
    // The title takes the room of the arguments it overwrites.
    Helper titled({"/opt/x/sbin/php-fpm", "-y", "/opt/x/etc/php-fpm.conf"}, "unrelated",
                  "php-fpm: master process (/etc/p.conf)", false, user);
    for (const Helper* h : {&by_name, &by_comm, &instance, &server, &titled})
      ASSERT_GT(h->pid(), 0);
    std::vector<int> pids = {7};
    EXPECT_EQ(0, sSystem::FindProcess("vorn-devices.exe", nullptr));
    EXPECT_EQ(0, sSystem::FindProcesses("vorn-devices.exe", nullptr, &pids));
    EXPECT_TRUE(pids.empty());
    EXPECT_EQ(0, sSystem::FindProcess("ardex-fcgi.exe", "-port 9190"));
    EXPECT_EQ(0, sSystem::FindProcessByCommand("-port 9190"));
    EXPECT_EQ(0, sSystem::FindProcessByCommand("/opt/Dravona/app/nginx/sbin/vorn-nginx"));
    EXPECT_EQ(0, sSystem::FindProcessByCommand("php-fpm: master process (/etc/p.conf)"));
    EXPECT_EQ(0, sSystem::FindProcess("php-fpm", nullptr));
    std::vector<VORN::tpPROCESS> table;
    ASSERT_GT(sSystem::ListProcesses(&table), 0);
    for (const VORN::tpPROCESS& p : table) {
      if (p.pid != by_name.pid() && p.pid != by_comm.pid()) continue;
      EXPECT_FALSE(p.root);
      EXPECT_FALSE(sSystem::ProcessHasName(p, "vorn-devices.exe", nullptr));
    }

    Helper roots({"/opt/Dravona/app/bin/vorn-devices.exe"}, "unrelated");
    ASSERT_GT(roots.pid(), 0);
    EXPECT_EQ(roots.pid(), sSystem::FindProcess("vorn-devices.exe", nullptr));
    EXPECT_EQ(1, sSystem::FindProcesses("vorn-devices.exe", nullptr, &pids));
    EXPECT_EQ(std::vector<int>{roots.pid()}, pids);
  }
}

TEST(ProcessUser, RealUserIdFromTheStatusText) {
  struct {
    const char* text;
    bool parsed;
    uint32_t uid;
  } cases[] = {
      {"Name:\tsleep\nUmask:\t0022\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", true, 0},
      {"Name:\tx\nUid:\t65534\t0\t0\t0\n", true, 65534},
      {"Name:\tx\nUid:\t4294967295\t0\t0\t0\n", true, 4294967295u},
      {"Name:\tx\nUid:\t4294967296\t0\t0\t0\n", false, 0},
      // The name is escaped by the kernel: a "\n" in it is two characters.
      {"Name:\tx\\nUid:\t0\nUid:\t1000\t0\t0\t0\n", true, 1000},
      {"Uid:\t0\t0\t0\t0\n", false, 0},  // never the first line
      {"Name:\tx\nUid:\t\t\n", false, 0},
      {"Name:\tx\nUid:\t12a\t0\n", false, 0},
      {"Name:\tx\nUid:\t12", false, 0},  // cut short
      {"Name:\tx\nGid:\t0\t0\t0\t0\n", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t uid = 7;
    EXPECT_EQ(c.parsed, VORN::detail::ParseRealUid(c.text, std::strlen(c.text), &uid));
    EXPECT_EQ(c.uid, uid);
  }
}

// Only root's processes of the name are signalled, never the caller, and the
// pids signalled are reported.
TEST(SignalProcesses, OnlyRootsProcessesOfTheNameAndNeverTheCaller) {
  std::string exe(256, '\0');
  const ssize_t n = readlink("/proc/self/exe", &exe[0], exe.size());
  ASSERT_GT(n, 0);
  exe.resize(static_cast<size_t>(n));
  const std::string self = exe.substr(exe.rfind('/') + 1);
  Helper target({"/opt/x/" + self, "-x"}, "unrelated");
  Helper stubborn({"/opt/x/" + self}, "unrelated", "", true);
  Helper decoy({"/opt/x/" + self}, "unrelated", "", false, vorn_test::kNobody);
  Helper setuid_decoy({self}, "unrelated", "", false, vorn_test::kNobodySetuidRoot);
  Helper other({"/opt/x/survivor"}, "survivor");
  for (const Helper* h : {&target, &stubborn, &decoy, &setuid_decoy, &other})
    ASSERT_GT(h->pid(), 0);
  std::vector<int> signalled = {7};
  EXPECT_EQ(2, sSystem::SignalProcesses(self.c_str(), SIGKILL, &signalled));
  std::sort(signalled.begin(), signalled.end());
  std::vector<int> expected = {target.pid(), stubborn.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, signalled);
  EXPECT_TRUE(vorn_test::WaitFor([&] { return target.Gone() && stubborn.Gone(); }));
  EXPECT_TRUE(decoy.Alive());
  EXPECT_TRUE(setuid_decoy.Alive());
  EXPECT_TRUE(other.Alive());
  // Nothing of the name left but the caller and the decoys.
  EXPECT_EQ(0, sSystem::SignalProcesses(self.c_str(), SIGKILL, nullptr));
  EXPECT_EQ(0, sSystem::SignalProcesses(nullptr, SIGKILL, &signalled));
  EXPECT_TRUE(signalled.empty());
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

// By its kernel name, which holds on every architecture: under emulation
// argv[0] is the emulator and the file name may pass comm's 15 characters.
TEST(FindProcess, FindsItself) {
  char saved[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, saved, 0, 0, 0), 0);
  ASSERT_EQ(prctl(PR_SET_NAME, "vorn-self-test", 0, 0, 0), 0);
  const int found = sSystem::FindProcess("vorn-self-test", nullptr);
  prctl(PR_SET_NAME, saved, 0, 0, 0);
  EXPECT_EQ(found, getpid());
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
      {"-port 9190", true},  {"  -PORT   9190 ", true},
      {"-port9190", true},   {"prog.exe-port 9190", true},  // spaces vanish on both sides
      {"--name=acao", true},                                // accents removed on both sides
      {"-port 9191", false}, {"", false},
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
        std::vector<int> pids = {1};
        int all = sSystem::FindProcesses("anything", nullptr, &pids);
        std::vector<VORN::tpPROCESS> table(1);
        int listed = sSystem::ListProcesses(&table);
        _exit(by_name == -1 && with_args == -1 && by_command == -1 && all == -1 && pids.empty() &&
                      listed == -1 && table.empty()
                  ? 0
                  : 1);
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

TEST(ProcessUptime, OwnChildAndGoneProcesses) {
  long own = sSystem::ProcessUptime(getpid());
  EXPECT_GE(own, 0);
  EXPECT_LT(own, 600);  // this test process started moments ago

  Helper child({"/opt/x/aging"}, "aging");
  ASSERT_GT(child.pid(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GE(sSystem::ProcessUptime(child.pid()), 1);
  EXPECT_LE(sSystem::ProcessUptime(child.pid()), own + 30);
  const int gone = child.pid();
  child.Kill();

  for (int pid : {gone, 0, -1, -12345, 2147483647}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(sSystem::ProcessUptime(pid), -1);
  }
}

// Fields 3 to 52 of a stat line after "pid (comm)", with start as field 22.
std::string StatFields(const std::string& start) {
  std::string text = " S";
  for (int field = 4; field <= 52; ++field) {
    text += " " + (field == 22 ? start : std::to_string(field * 7));
  }
  return text + "\n";
}

TEST(ProcessUptime, StatParserTakesField22AfterTheLastParenthesis) {
  auto ones = [](int n) {
    std::string text;
    while (n-- > 0) text += " 1";
    return text;
  };
  struct {
    std::string text;
    bool ok;
    unsigned long long ticks;
  } cases[] = {
      {"123 (sh)" + StatFields("4567"), true, 4567},
      {"123 (a b) c) d)" + StatFields("89"), true, 89},  // comm with spaces and ')'
      {"123 ( ) ) ) 1 2 3)" + StatFields("0"), true, 0},
      {"123 (x)" + StatFields("18446744073709551615"), true, 18446744073709551615ULL},
      {"1 (x) S" + ones(18) + " 77", true, 77},                    // field 22 last, no line end
      {"123 (x)" + StatFields("18446744073709551616"), false, 0},  // beyond 64 bits
      {"123 (x)" + StatFields("-5"), false, 0},
      {"123 (x)" + StatFields("12a"), false, 0},
      {"123 (x)" + StatFields(""), false, 0},             // two spaces: a field missing
      {"123 (x) S 1 2 3", false, 0},                      // cut short
      {"1 (x) S" + ones(18), false, 0},                   // ends before field 22
      {"123 x S" + StatFields("5").substr(2), false, 0},  // no parenthesis
      {"123 (x)", false, 0},
      {"123 (x)S" + StatFields("5").substr(2), false, 0},  // no space after ')'
      {"", false, 0},
      {std::string("123 (x)") + '\0' + StatFields("5"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned long long ticks = 99;
    EXPECT_EQ(VORN::detail::ParseStatStartTicks(c.text, &ticks), c.ok);
    EXPECT_EQ(ticks, c.ticks);
  }
}

}  // namespace

// ---- Process handles --------------------------------------------------------

namespace {

using VORN::sProcessHandle;

using vorn_test::HavePidfd;
using vorn_test::Walks;

// A child of the test under the kernel name name (its cmdline stays the test
// binary's), which then does as told: 'k' it is killed and reaped, 'e' it
// execs into sleep, 'a' it execs into sleep under the argv[0]
// "exec-argv0.exe", 'u' it becomes nobody's. Killed and reaped at the end.
class Morphing {
 public:
  explicit Morphing(const char* name) : name_(name) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, name, 0, 0, 0);
      char order = 0;
      while (read(fds[0], &order, 1) == 1) {
        if (order == 'e') execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        if (order == 'a') {
          execl("/bin/sleep", "exec-argv0.exe", "1000", static_cast<char*>(nullptr));
        }
        if (order == 'u' && setresuid(65534, 65534, 65534) != 0) _exit(1);
      }
      _exit(0);
    }
    close(fds[0]);
    control_ = fds[1];
    if (pid_ > 0 && !vorn_test::WaitFor([&] { return Comm() == name_ + "\n"; })) pid_ = -1;
  }
  ~Morphing() {
    if (control_ >= 0) close(control_);
    vorn_test::KillAndReap(pid_);
  }
  Morphing(const Morphing&) = delete;
  Morphing& operator=(const Morphing&) = delete;

  pid_t pid() const { return pid_; }
  // Does as told (0: nothing) and waits until it shows. False when it did not.
  bool Do(char order) {
    if (order == 0) return true;
    if (order == 'k') {
      vorn_test::KillAndReap(pid_);
      return true;
    }
    if (write(control_, &order, 1) != 1) return false;
    return vorn_test::WaitFor([&] {
      if (order == 'e' || order == 'a') return Comm() == "sleep\n";
      return Status().find("\nUid:\t65534\t") != std::string::npos;
    });
  }

 private:
  std::string Comm() const { return vorn_test::ReadFile(Proc() + "/comm"); }
  std::string Status() const { return vorn_test::ReadFile(Proc() + "/status"); }
  std::string Proc() const { return "/proc/" + std::to_string(pid_); }

  std::string name_;
  pid_t pid_ = -1;
  int control_ = -1;
};

}  // namespace

// A held process that still is the program is asked, not the table; one that
// ended, exec'd into another program or became another user's no longer
// counts, and the next look walks the table (which then finds nothing).
TEST(ProcessHandle, AsksTheHeldProcessAndWalksOnlyWhenItIsNoLongerTheProgram) {
  if (!HavePidfd()) GTEST_SKIP() << "no process descriptors here";
  struct {
    const char* what;
    char order;
    bool still_found;
    std::uint64_t walks;  // of the second look
  } cases[] = {
      {"runs on unchanged", 0, true, 0},
      {"ended", 'k', false, 1},
      {"exec'd into another program", 'e', false, 1},
      {"became another user's", 'u', false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Morphing child("held.exe");
    ASSERT_GT(child.pid(), 0);
    const pid_t pid = child.pid();
    sProcessHandle handle;
    std::uint64_t before = Walks();
    ASSERT_EQ(handle.Find("held.exe", nullptr), pid);
    EXPECT_EQ(Walks() - before, 1u) << "nothing held yet: one walk";
    EXPECT_EQ(handle.pid(), pid);
    ASSERT_TRUE(child.Do(c.order));
    before = Walks();
    EXPECT_EQ(handle.Find("held.exe", nullptr), c.still_found ? pid : 0);
    EXPECT_EQ(Walks() - before, c.walks);
    EXPECT_EQ(handle.pid(), c.still_found ? pid : 0);
  }
}

// What a handle holds for: the same name and argument and command texts, by
// the finders' rules, and only root's processes.
TEST(ProcessHandle, HoldsOnlyForWhatItWasHeldForAndOnlyRootsProcesses) {
  if (!HavePidfd()) GTEST_SKIP() << "no process descriptors here";
  Helper helper({"/opt/x/prog.exe", "-port", "9190"}, "unrelated");
  Helper nobodys({"/opt/x/prog.exe", "-port", "9191"}, "unrelated", "", false, vorn_test::kNobody);
  ASSERT_GT(helper.pid(), 0);
  ASSERT_GT(nobodys.pid(), 0);
  struct {
    const char* name;
    const char* args;
    const char* text;
    pid_t pid;
    bool holds;
  } cases[] = {
      {"prog.exe", nullptr, nullptr, helper.pid(), true},
      {"PROG.EXE", nullptr, nullptr, helper.pid(), true},
      {"prog.exe", "-port 9190", "-port 9190", helper.pid(), true},  // the launcher's test
      {"prog.exe", "-port 9190", " -PORT 9190", helper.pid(), true},
      {"prog.exe", "-port 9190", "-port 9191", helper.pid(), false},
      {"prog.exe", "-port 9191", nullptr, helper.pid(), false},
      {"prog", nullptr, nullptr, helper.pid(), false},
      {"prog.exe", "-port 9190", "", helper.pid(), false},  // a text that reduces to nothing
      {nullptr, nullptr, nullptr, helper.pid(), false},
      {nullptr, nullptr, "/opt/x/prog.exe", helper.pid(), true},  // a command text alone
      {nullptr, nullptr, "prog.exe -PORT 9190", helper.pid(), true},
      {nullptr, nullptr, "-port 9191", helper.pid(), false},
      {nullptr, nullptr, "", helper.pid(), false},
      {nullptr, "-port 9190", "-port 9190", helper.pid(), false},  // args need a name
      {nullptr, nullptr, "-port 9191", nobodys.pid(), false},
      {"prog.exe", nullptr, nullptr, nobodys.pid(), false},  // never another user's
      {"prog.exe", "-port 9191", "-port 9191", nobodys.pid(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " / " + (c.args ? c.args : "(null)") +
                 " / " + (c.text ? c.text : "(null)"));
    sProcessHandle handle;
    ASSERT_TRUE(handle.Hold(c.pid, c.name, c.args, c.text));
    const std::uint64_t before = Walks();
    EXPECT_EQ(handle.Holds(c.name, c.args, c.text), c.holds);
    EXPECT_EQ(Walks(), before);
    EXPECT_EQ(handle.pid(), c.holds ? c.pid : 0);
  }
  // Asked for another program than it holds, it lets go.
  sProcessHandle handle;
  ASSERT_TRUE(handle.Hold(helper.pid(), "prog.exe", nullptr, nullptr));
  EXPECT_FALSE(handle.Holds("prog.exe", "-port 9190", nullptr));
  EXPECT_EQ(handle.pid(), 0);
  ASSERT_TRUE(handle.Hold(helper.pid(), nullptr, nullptr, "prog.exe"));
  EXPECT_FALSE(handle.Holds("prog.exe", nullptr, nullptr)) << "a text alone is not a name";
  EXPECT_EQ(handle.pid(), 0);
  EXPECT_FALSE(handle.Hold(0, "prog.exe", nullptr, nullptr));
}

// A pid freed by the held process and given to another is never taken for
// it, even under the same name: the descriptor names the process, not the
// number. The number is handed
// out again through ns_last_pid (the test's own PID namespace).
TEST(ProcessHandle, PidReusedByAnotherProcessDoesNotCount) {
  if (!HavePidfd()) GTEST_SKIP() << "no process descriptors here";
  for (int attempt = 0; attempt < 20; ++attempt) {
    sProcessHandle handle;
    auto held = std::make_unique<Morphing>("held.exe");
    const pid_t pid = held->pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(handle.Find("held.exe", nullptr), pid);
    held.reset();  // killed and reaped: the number is free
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << pid - 1;
      if (!last.flush()) GTEST_SKIP() << "ns_last_pid cannot be written here";
    }
    // The newcomer even has the same name: only the descriptor tells them apart.
    Morphing newcomer("held.exe");
    if (newcomer.pid() != pid) continue;  // something else took the number first
    std::uint64_t before = Walks();
    EXPECT_FALSE(handle.Holds("held.exe", nullptr, nullptr));
    EXPECT_EQ(Walks(), before);
    EXPECT_EQ(handle.Find("held.exe", nullptr), pid) << "found again by a walk";
    EXPECT_EQ(Walks() - before, 1u);
    ASSERT_TRUE(newcomer.Do('e'));
    before = Walks();
    EXPECT_EQ(handle.Find("held.exe", nullptr), 0) << "the same number, another program";
    EXPECT_EQ(Walks() - before, 1u);
    return;
  }
  GTEST_SKIP() << "the freed pid never came back";
}

namespace {

// The descriptors the test process has open.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] != '.') ++count;
  }
  if (dir) closedir(dir);
  return count - 1;  // the listing's own
}

}  // namespace

// The walks keep each process's cmdline and comm open from one walk to the
// next; a later walk still sees what the process is now: an exec gives it a
// new argv[0] and comm, an ended one is not found, and a pid that went to a
// newcomer is the newcomer's (the number handed out again through
// ns_last_pid, in the test's own PID namespace).
TEST(FindProcess, LaterWalksSeeExecsEndsAndReusedPids) {
  Morphing child("before.exe");
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(sSystem::FindProcess("before.exe", nullptr), child.pid());
  EXPECT_EQ(sSystem::FindProcess("exec-argv0.exe", nullptr), 0);
  ASSERT_TRUE(child.Do('a'));
  EXPECT_EQ(sSystem::FindProcess("exec-argv0.exe", nullptr), child.pid()) << "its new cmdline";
  EXPECT_EQ(sSystem::FindProcess("sleep", nullptr), child.pid()) << "its new comm";
  EXPECT_EQ(sSystem::FindProcess("before.exe", nullptr), 0);
  ASSERT_TRUE(child.Do('k'));
  EXPECT_EQ(sSystem::FindProcess("exec-argv0.exe", nullptr), 0);

  for (int attempt = 0; attempt < 20; ++attempt) {
    auto old = std::make_unique<Morphing>("old.exe");
    const pid_t pid = old->pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(sSystem::FindProcess("new.exe", nullptr), 0);  // its files are kept now
    old.reset();
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << pid - 1;
      if (!last.flush()) GTEST_SKIP() << "ns_last_pid cannot be written here";
    }
    Morphing newcomer("new.exe");
    if (newcomer.pid() != pid) continue;  // something else took the number first
    EXPECT_EQ(sSystem::FindProcess("new.exe", nullptr), pid);
    EXPECT_EQ(sSystem::FindProcess("old.exe", nullptr), 0);
    return;
  }
  GTEST_SKIP() << "the freed pid never came back";
}

// Two kept descriptors a process, closed once a walk no longer finds the
// process, and never more than half the soft descriptor limit: beyond it the
// walk reads by path and still finds what it looks for.
TEST(FindProcess, KeptDescriptorsFollowTheProcessesWithinHalfTheLimit) {
  EXPECT_EQ(sSystem::FindProcess("none.exe", nullptr), 0);
  const int base = OpenDescriptors();
  std::vector<pid_t> sleepers = Sleepers(40);
  ASSERT_EQ(sleepers.size(), 40u);
  EXPECT_EQ(sSystem::FindProcess("none.exe", nullptr), 0);
  EXPECT_EQ(OpenDescriptors(), base + 80);
  for (pid_t pid : sleepers) vorn_test::KillAndReap(pid);
  EXPECT_EQ(sSystem::FindProcess("none.exe", nullptr), 0);
  EXPECT_EQ(OpenDescriptors(), base) << "the ended processes' descriptors are closed";

  struct rlimit limit = {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  struct rlimit low = limit;
  low.rlim_cur = 256;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  sleepers = Sleepers(200);
  Helper last({"/opt/x/last-one.exe"}, "unrelated");
  EXPECT_GT(last.pid(), 0);
  EXPECT_EQ(sSystem::FindProcess("last-one.exe", nullptr), last.pid());
  const int kept = OpenDescriptors() - base;
  EXPECT_LE(kept, 128) << "a quarter of 256, two descriptors each";
  EXPECT_GT(kept, 64);
  EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  for (pid_t pid : sleepers) vorn_test::KillAndReap(pid);
}
