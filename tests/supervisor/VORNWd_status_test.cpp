// "-status" against the supervisor's own running tests: for every row (each
// catalogued program, each instance by port) the state it prints is what
// CheckExecute, a launcher, the web servers' passes or the VPN supervisors
// would conclude from the same process table, also where one catalogued name
// lies inside another.
#include "supervisor/VORNWd_status.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>

#include "supervisor/VORNWd_catalog.h"
#include "supervisor/VORNWd_records.h"
#include "supervisor/VORNWd_web.h"
#include "supervisor/VORNWd_wpp.h"
#include "tests/supervisor/supervisor_fixture.h"
#include "tests/support/processes.h"
#include "tests/utils/sSystem_test_util.h"
#include "utils/u_json.h"

namespace VORN {
namespace {

using testing_support::ReadFile;
using vorn_test::Helper;

constexpr const char kOut[] = "/tmp/status.out";
constexpr const char kProbe[] = "/tmp/status-probe.sh";  // records each run
constexpr const char kProbeRuns[] = "/tmp/status-probe.runs";
constexpr const char kBin[] = "/opt/Dravona/app/bin/";
constexpr const char kNginx[] = "/opt/Dravona/app/nginx/sbin/vorn-nginx";
constexpr const char kPhpFpm[] = "/opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm";
constexpr const char kPhpConfig[] = "/var/vorn/.etc/php/7.4/fpm/php-fpm.conf";
constexpr const char kTunnelId[] = "<id>";
constexpr const char kWppServer[] = "/vorn/app/vorn-cs/wppconnect-server/run.sh";

// One printed row.
struct tpROW {
  std::string label;
  std::string image;
  std::string args;  // empty: a program row; else an instance
  std::string state;
  std::string pids;
};

std::string StatusText(const char* path = kOut) {
  {
    vorn_test::StdoutCapture capture(path);
    PrintStatus();
  }
  return ReadFile(path);
}

// A state as the supervisor's test sees it: a program that does not run is
// "stopped" whether its file is there or not.
std::string Simple(const std::string& state) {
  return state == "running"                                  ? state
         : state == "not running" || state == "missing file" ? "stopped"
                                                             : state;
}

std::vector<tpROW> Rows(const std::string& out) {
  std::vector<tpROW> rows;
  for (const vorn_test::tpSTATUS_COLUMNS& columns : vorn_test::StatusRows(out)) {
    tpROW row;
    row.label = columns.label;
    const size_t space = row.label.find(' ');
    row.image = row.label.substr(0, space);
    row.args = space == std::string::npos ? "" : row.label.substr(space + 1);
    row.state = Simple(columns.state);
    row.pids = columns.pids;
    rows.push_back(row);
  }
  return rows;
}

// A stand-in process: argv as the table shows it, and its kernel name.
struct tpFAKE {
  std::vector<std::string> argv;
  std::string comm;
  std::string title;  // a rewritten title ("" keeps argv)
};

tpFAKE Started(const std::string& path, const std::string& args = "") {
  tpFAKE fake{{path}, path.substr(path.rfind('/') + 1), ""};
  std::istringstream words(args);
  for (std::string word; words >> word;) fake.argv.push_back(word);
  return fake;
}

tpFAKE Program(const std::string& image, const std::string& args = "") {
  return Started(kBin + image, args);
}

// Rows whose supervisor looks for a command rather than a program name.
bool ByCommand(const tpROW& row) {
  return row.label == "vorn-nginx" || row.label == "vorn-php-fpm" || row.image == "openvpn" ||
         row.label == kWppServer;
}

// The process each row stands for, as its supervisor starts it.
tpFAKE RowProgram(const tpROW& row) {
  if (row.label == "vorn-nginx") return Started(kNginx);
  if (row.label == "vorn-php-fpm") return Started(kPhpFpm, std::string("-y ") + kPhpConfig);
  if (row.label == kWppServer) return Started("/bin/sh", kWppServer);
  if (row.image == "openvpn") {
    std::string args = row.args;
    const size_t id = args.find(kTunnelId);
    if (id != std::string::npos) args.replace(id, std::strlen(kTunnelId), "7");
    return Started("openvpn", args);
  }
  return Program(row.image, row.args);
}

// A title rewritten in place needs room: argv[0] and padding as long as it.
tpFAKE Titled(const std::string& path, const std::string& title) {
  return {{path, std::string(title.size(), 'x')}, path.substr(path.rfind('/') + 1), title};
}

class StatusTest : public testing_support::SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    // The programs that CheckExecute and the web servers' passes would start:
    // each only records that it ran.
    const std::string record = std::string("#!/bin/sh\necho ran >> ") + kProbeRuns + "\n";
    testing_support::Shell("mkdir -p /opt/Dravona/app/nginx/sbin /opt/Dravona/app/php-7.4.14/sbin");
    for (const char* path : {kProbe, kNginx, kPhpFpm})
      testing_support::WriteFile(path, record, 0755);
    unlink(kProbeRuns);
  }

  // Runs one pass of a supervisor; true when it did not start its program.
  bool FoundRunning(const std::function<void()>& pass) {
    const size_t before = ReadFile(kProbeRuns).size();
    pass();
    return ReadFile(kProbeRuns).size() == before;
  }

  // What the supervisor concludes for the row. Program rows: CheckExecute
  // itself; nginx and php-fpm: one pass of their supervisors (each starts its
  // server, here the recording stand-in, only when it finds none running).
  // Instances: the launcher's test, a process with the name followed by the
  // arguments and the arguments found in a command line. The VPN server and
  // tunnel: the command finder their supervisors use (the server's also
  // remembers the server it started, which only the daemon can know).
  bool SupervisorSeesRunning(const tpROW& row) {
    if (row.label == "vorn-nginx") return FoundRunning([] { NginxPass("VORN::tknginx"); });
    if (row.label == "vorn-php-fpm") return FoundRunning([] { PhpFpmPass("VORN::tkphp_fpm"); });
    if (row.label == kWppServer) return WppServerRuns();
    if (row.image == "openvpn") {
      const std::string command = row.label.substr(0, row.label.find(kTunnelId));
      return sSystem::FindProcessByCommand(command.c_str()) > 0;
    }
    if (!row.args.empty()) {
      return sSystem::FindProcess(row.image.c_str(), row.args.c_str()) != 0 &&
             sSystem::FindProcessByCommand(row.args.c_str()) != 0;
    }
    return FoundRunning(
        [&] { EXPECT_EQ(0, sSystem::CheckExecute(kProbe, row.image.c_str(), nullptr)); });
  }

  // Starts the fakes, prints the status, and holds every row against the
  // supervisor's test; returns the rows by label.
  std::map<std::string, tpROW> ExpectAgreement(const std::vector<tpFAKE>& fakes) {
    std::vector<std::unique_ptr<Helper>> running;
    for (const tpFAKE& fake : fakes) {
      running.push_back(std::make_unique<Helper>(fake.argv, fake.comm, fake.title));
      EXPECT_GT(running.back()->pid(), 0) << fake.argv[0];
    }
    const std::string out = StatusText();
    std::map<std::string, tpROW> by_label;
    for (const tpROW& row : Rows(out)) {
      SCOPED_TRACE(row.label);
      EXPECT_EQ(SupervisorSeesRunning(row) ? "running" : "stopped", row.state) << out;
      if (row.state == "running" && !ByCommand(row)) {
        std::vector<int> pids;
        sSystem::FindProcesses(row.image.c_str(), row.args.empty() ? nullptr : row.args.c_str(),
                               &pids);
        std::string expected;
        for (int pid : pids) expected += (expected.empty() ? "" : " ") + std::to_string(pid);
        EXPECT_EQ(expected, row.pids);
      } else if (row.state == "running") {
        EXPECT_NE("-", row.pids);
      } else {
        EXPECT_EQ("-", row.pids);
      }
      by_label[row.label] = row;
    }
    return by_label;
  }
};

TEST_F(StatusTest, EveryRowAgreesWithTheSupervisorWithNothingAndWithEverythingRunning) {
  const std::vector<tpROW> rows = Rows(StatusText());
  ASSERT_GT(rows.size(), 30u);
  for (const auto& row : ExpectAgreement({})) EXPECT_EQ("stopped", row.second.state) << row.first;

  std::vector<tpFAKE> everything;
  for (const tpROW& row : rows) everything.push_back(RowProgram(row));
  for (const auto& row : ExpectAgreement(everything)) {
    EXPECT_EQ("running", row.second.state) << row.first;
  }
}

// Each scenario: the processes, and rows whose state it is about.
struct tpSCENARIO {
  const char* what;
  std::vector<tpFAKE> fakes;
  std::vector<std::pair<const char*, const char*>> states;
};

TEST_F(StatusTest, OverlappingNamesAndTheFormsOfTheNameTest) {
  const tpSCENARIO scenarios[] = {
      {"only the longer of two overlapping names runs",
       {Program("vorn-wpp-ctw.exe"), Program("vorn-devices2.exe"), Program("olvex-cloud.exe"),
        Program("vorn-wd.exe"), Program("vorn-nginx.exe"), Program("vorn-ardex-server-cs.exe"),
        Program("vorn-tembra-cs.exe", "-port 59002")},
       {{"vorn-wpp", "stopped"},
        {"vorn-wpp-ctw.exe", "running"},
        {"vorn-devices.exe", "stopped"},
        {"vorn-wd", "stopped"},
        {"vorn-nginx", "stopped"},
        {"ardex-server.exe", "stopped"},
        {"tembra.exe -port 59002", "stopped"},
        {"vorn-tembra-cs.exe -port 59002", "running"}}},
      {"both run",
       {Program("vorn-wpp-ctw.exe"), Program("vorn-wpp")},
       {{"vorn-wpp", "running"}, {"vorn-wpp-ctw.exe", "running"}}},
      {"titles, Windows paths, kernel names",
       {Titled(kNginx, std::string("nginx: master process ") + kNginx),
        Titled(kPhpFpm, std::string("php-fpm: master process (") + kPhpConfig + ")"),
        {{"C:\\vorn\\app\\brisal\\bin\\tembra2.exe"}, "tembra2.exe", ""},
        {{"/bin/sh", "/opt/Dravona/app/bin/halvo.exe"}, "halvo.exe", ""},
        {{"/opt/x/other"}, "vorn-zupa-telegram.exe", ""},
        {{"/opt/Dravona/app/bin/ardex-fcgi.exe", "-port", "9192"}, "x", ""}},
       {{"vorn-nginx", "running"},
        {"vorn-php-fpm", "running"},
        {"tembra2.exe", "running"},
        {"tembra.exe", "stopped"},
        {"halvo.exe", "running"},
        {"vorn-zupa-telegram.exe", "stopped"},  // 22 characters: the kernel keeps 15
        {"ardex-fcgi.exe", "running"},
        {"ardex-fcgi.exe -port 9192", "running"},
        {"ardex-fcgi.exe -port 9190", "stopped"}}},
      {"web servers' workers without their masters",
       {Titled(kNginx, "nginx: worker process"), Titled(kPhpFpm, "php-fpm: pool www")},
       {{"vorn-nginx", "stopped"}, {"vorn-php-fpm", "stopped"}}},
      {"the VPN client tunnel is not the VPN server",
       {Started("/usr/sbin/openvpn", "--config /var/vorn/.data/.vpn/cfg-12")},
       {{"openvpn --config /etc/openvpn/server.conf", "stopped"},
        {"openvpn --config /var/vorn/.data/.vpn/cfg-<id>", "running"}}},
  };
  for (const tpSCENARIO& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    const std::map<std::string, tpROW> rows = ExpectAgreement(scenario.fakes);
    for (const auto& state : scenario.states) {
      ASSERT_EQ(1u, rows.count(state.first)) << state.first;
      EXPECT_EQ(state.second, rows.at(state.first).state) << state.first;
    }
  }
}

TEST_F(StatusTest, OwnProcessIsNotTheDaemon) {
  // Stands in for "vorn-wd -status": the table's vorn-wd row leaves it out.
  Helper daemon({"/opt/Dravona/app/bin/vorn-wd"}, "vorn-wd");
  ASSERT_GT(daemon.pid(), 0);
  EXPECT_EQ("running " + std::to_string(daemon.pid()),
            vorn_test::StatusRow(StatusText(), "vorn-wd"));
}

// "-status" only reads: the tunnel's row is built from the VPN folder's name,
// and nothing is created (the manager's accessor would make the folder).
TEST_F(StatusTest, CreatesNothing) {
  testing_support::Shell("rm -rf /var/vorn/.data/.vpn");
  StatusText();
  struct stat st;
  EXPECT_NE(0, lstat("/var/vorn/.data/.vpn", &st));
}

// The daemon's records: a status file written by a running "vorn-wd" gives
// the starts, last end with its cause, and the crash-loop flag; the same file
// from a daemon that is gone gives "-" in those columns.
class StatusRecordsTest : public StatusTest {
 protected:
  static tpRUN_RECORD Record(const std::string& key, long starts, int wait_status,
                             int last_minute) {
    tpRUN_RECORD r;
    r.key = key;
    r.starts = starts;
    r.last_start = time(nullptr) - 5;
    r.ended = wait_status >= 0;
    r.last_end = r.ended ? time(nullptr) - 75 : 0;
    r.wait_status = r.ended ? wait_status : 0;
    r.starts_last_minute = last_minute;
    r.crash_loop = last_minute > kCrashLoopStarts;
    return r;
  }

  // The records of the daemon daemon_pid, as it writes them (with its start).
  void WriteRecords(int daemon_pid) {
    std::uint64_t start = 0;
    ASSERT_TRUE(ProcessStartTicks(daemon_pid, &start));
    WriteRecordsAs(daemon_pid, start);
  }
  void WriteRecordsAs(int daemon_pid, std::uint64_t pid_start) {
    tpSTATUS_FILE file;
    file.pid = daemon_pid;
    file.pid_start = pid_start;
    file.daemon_started = time(nullptr) - 600;
    file.written = time(nullptr);
    file.records = {Record("olvex.exe", 3, 3 << 8, 1), Record("quasel.exe", 50, SIGSEGV, 50),
                    Record("ardex-fcgi.exe -port 9191", 2, SIGKILL, 0),
                    Record("vorn-devices.exe", 1, -1, 1)};
    ASSERT_TRUE(detail::MakePrivateDirectory(kStatusDir));
    testing_support::WriteFile(kStatusFile, StatusFileText(file), 0600);
  }

  static vorn_test::tpSTATUS_COLUMNS Find(const std::string& out, const std::string& label) {
    for (const auto& row : vorn_test::StatusRows(out)) {
      if (row.label == label) return row;
    }
    ADD_FAILURE() << "no row " << label << "\n" << out;
    return {};
  }
};

TEST_F(StatusRecordsTest, ColumnsFromARunningDaemonsRecords) {
  Helper daemon({"/opt/Dravona/app/bin/vorn-wd"}, "vorn-wd");
  ASSERT_GT(daemon.pid(), 0);
  WriteRecords(daemon.pid());
  testing_support::Shell(
      "mkdir -p /opt/Dravona/app/bin && cp /bin/sleep /opt/Dravona/app/bin/olvex.exe");
  Helper olvex({"/opt/Dravona/app/bin/olvex.exe"}, "olvex.exe");
  sleep(1);
  const std::string out = StatusText();

  struct Case {
    const char* label;
    const char* state;
    const char* starts;
    const char* last_end;
    const char* loop;
  } cases[] = {
      {"olvex.exe", "running", "3", "exit 3, 1m15s ago", "no"},
      {"quasel.exe", "missing file", "50", "SIGSEGV, 1m15s ago", "yes"},
      {"ardex-fcgi.exe -port 9191", "missing file", "2", "SIGKILL, 1m15s ago", "no"},
      {"vorn-devices.exe", "missing file", "1", "-", "no"},
      {"halvo.exe", "missing file", "0", "-", "no"},
      {"vorn-nginx", "not running", "0", "-", "no"},  // its file is there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto row = Find(out, c.label);
    EXPECT_EQ(c.state, row.state);
    EXPECT_EQ(c.starts, row.starts);
    // The end was 75 s ago when written; a slow run may add a second or two.
    EXPECT_EQ(std::string(c.last_end).substr(0, 9), row.last_end.substr(0, 9)) << row.last_end;
    EXPECT_EQ(c.loop, row.loop);
  }
  const auto running = Find(out, "olvex.exe");
  EXPECT_EQ(std::to_string(olvex.pid()), running.pids);
  EXPECT_TRUE(running.uptime == "1s" || running.uptime == "2s" || running.uptime == "3s")
      << running.uptime;
  EXPECT_EQ("-", Find(out, "quasel.exe").uptime);

  // The daemon gone, its file says nothing of the programs now.
  daemon.Kill();
  const std::string stale = StatusText();
  EXPECT_EQ("-", Find(stale, "olvex.exe").starts);
  EXPECT_EQ("-", Find(stale, "quasel.exe").last_end);
  EXPECT_EQ("-", Find(stale, "quasel.exe").loop);
  EXPECT_EQ("running", Find(stale, "olvex.exe").state) << "the table still answers";
}

// The file's writer is known by its pid and start time, never by its name:
// under qemu-user the daemon's command line starts with the emulator's path,
// and the writer's pid may have passed to another program named vorn-wd.
TEST_F(StatusRecordsTest, WriterIsKnownByPidAndStartTimeNotByName) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int start_shift;  // added to the process's start in the file
    bool with_start;  // false: a file without the start time
    const char* starts;
  } cases[] = {
      {"the daemon", {"/opt/Dravona/app/bin/vorn-wd"}, 0, true, "3"},
      {"the daemon under emulation",
       {"/usr/bin/qemu-arm-static", "/opt/Dravona/app/bin/vorn-wd"},
       0,
       true,
       "3"},
      {"another vorn-wd on the writer's pid", {"/opt/Dravona/app/bin/vorn-wd"}, -1, true, "-"},
      {"a file without the writer's start", {"/opt/Dravona/app/bin/vorn-wd"}, 0, false, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper daemon(c.argv, "vorn-wd");
    ASSERT_GT(daemon.pid(), 0);
    std::uint64_t start = 0;
    ASSERT_TRUE(ProcessStartTicks(daemon.pid(), &start));
    WriteRecordsAs(daemon.pid(), c.with_start ? start + c.start_shift : 0);
    EXPECT_EQ(c.starts, Find(StatusText(), "olvex.exe").starts);
  }
}

// The daemon's own row also names the writer of the status file, whose
// command line under qemu-user starts with the emulator's path and whose
// main thread runs a service under that service's name.
TEST_F(StatusRecordsTest, TheWritersRowIsTheDaemonsWhateverItsName) {
  Helper daemon({"/usr/bin/qemu-arm-static", "/opt/Dravona/app/bin/vorn-wd"}, "qnetwork");
  ASSERT_GT(daemon.pid(), 0);
  EXPECT_EQ("not running -", vorn_test::StatusRow(StatusText(), "vorn-wd")) << "no status file";
  WriteRecords(daemon.pid());
  EXPECT_EQ("running " + std::to_string(daemon.pid()),
            vorn_test::StatusRow(StatusText(), "vorn-wd"));
}

// The JSON document: every program with its fields of fixed types; unknown
// values are null, never missing.
TEST_F(StatusRecordsTest, JsonDocumentFollowsItsSchema) {
  Helper daemon({"/opt/Dravona/app/bin/vorn-wd"}, "vorn-wd");
  ASSERT_GT(daemon.pid(), 0);
  for (bool with_daemon : {true, false}) {
    SCOPED_TRACE(with_daemon);
    if (with_daemon) {
      WriteRecords(daemon.pid());
    } else {
      unlink(kStatusFile);
    }
    std::string text;
    {
      vorn_test::StdoutCapture capture(kOut);
      PrintStatus(true);
    }
    text = ReadFile(kOut);
    std::string err;
    const Json doc = u_json_parse(text, err);
    ASSERT_EQ("", err) << text;
    ASSERT_TRUE(doc.is_object());
    const Json& d = doc.at("daemon");
    EXPECT_EQ(with_daemon, d.at("running").get<bool>());
    EXPECT_EQ(with_daemon, d.at("pid").is_number_integer());
    EXPECT_EQ(with_daemon, d.at("started").is_number_integer());
    EXPECT_TRUE(d.at("crash_loop_starts").is_number_integer());
    const Json& programs = doc.at("programs");
    ASSERT_TRUE(programs.is_array());
    EXPECT_EQ(Rows(StatusText()).size(), programs.size());
    for (const Json& p : programs) {
      SCOPED_TRACE(p.dump());
      ASSERT_TRUE(p.is_object());
      EXPECT_EQ(8u, p.size()) << "no other member";
      EXPECT_TRUE(p.at("program").is_string());
      const std::string state = p.at("state").get<std::string>();
      EXPECT_TRUE(state == "running" || state == "not running" || state == "missing file");
      EXPECT_TRUE(p.at("pids").is_array());
      EXPECT_EQ(state == "running", !p.at("pids").empty());
      EXPECT_TRUE(p.at("uptime_seconds").is_null() || p.at("uptime_seconds").is_number_integer());
      for (const char* key : {"starts", "starts_last_minute"})
        EXPECT_EQ(with_daemon, p.at(key).is_number_integer()) << key;
      EXPECT_EQ(with_daemon, p.at("crash_loop").is_boolean());
      const Json& end = p.at("last_end");
      if (!end.is_null()) {
        EXPECT_TRUE(with_daemon);
        EXPECT_TRUE(end.at("at").is_number_integer());
        EXPECT_TRUE(end.at("ago_seconds").is_number_integer());
        EXPECT_TRUE(end.at("cause").is_string());
      }
    }
    if (with_daemon) {
      const Json* quasel = nullptr;
      for (const Json& p : programs) {
        if (p.at("program") == "quasel.exe") quasel = &p;
      }
      ASSERT_NE(nullptr, quasel);
      EXPECT_EQ(50, quasel->at("starts").get<int>());
      EXPECT_TRUE(quasel->at("crash_loop").get<bool>());
      EXPECT_EQ("SIGSEGV", quasel->at("last_end").at("cause").get<std::string>());
    }
  }
}

// The service manager's line counts the programs that run wherever the suite
// does, and names those that are down.
TEST_F(StatusTest, ServiceManagerStatusCountsAndNamesWhatIsDown) {
  const std::string none = ServiceManagerStatus();
  EXPECT_EQ(0u, none.find("0 of 28 programs running; down: vorn-devices2.exe, olvex.exe, "))
      << none;
  std::vector<std::unique_ptr<Helper>> running;
  size_t count = 0;
  const tpSERVICE* suite = Suite(&count);
  for (size_t i = 0; i < count; ++i) {
    if (suite[i].optional || suite[i].image == nullptr) continue;
    if (suite[i].id == tpSVC::halvo) continue;  // stays down
    const tpROW row{suite[i].image, suite[i].image, suite[i].args ? suite[i].args : "", "", ""};
    const tpFAKE fake = RowProgram(row);
    running.push_back(std::make_unique<Helper>(fake.argv, fake.comm, fake.title));
  }
  EXPECT_EQ("27 of 28 programs running; down: halvo.exe", ServiceManagerStatus());
}

// With /proc unreadable the supervisor counts everything as running without
// knowing: every row says "unknown".
TEST(StatusDeathTest, UnreadableProcTableIsUnknown) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (const int failed = vorn_test::HideProcessTable()) _exit(failed);
        const std::string out = StatusText("/tmp/status-unknown.out");
        const std::vector<tpROW> rows = Rows(out);
        bool all_unknown = rows.size() > 30;
        for (const tpROW& row : rows) all_unknown = all_unknown && row.state == "unknown";
        _exit(all_unknown ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "can't open /proc");
}

}  // namespace
}  // namespace VORN
