// vorn-test-labels: e2e
// "-status" end to end against the real daemon on the fake world: the rows
// agree with the process table and the text with the JSON document; kills,
// exits and a crash loop show in the run-record columns once the daemon's
// status file has them; without a daemon those columns are "-" (null in the
// JSON) while the states still come from the table; and "-status" itself
// starts, kills and logs nothing.
#include <map>

#include "supervisor/VORNWd_catalog.h"
#include "supervisor/VORNWd_records.h"
#include "tests/e2e/e2e_world.h"
#include "utils/u_json.h"

namespace e2e {
namespace {

using VORN::Json;
using vorn_test::tpSTATUS_COLUMNS;

// The daemon with the whole suite up and its first status file written.
void StartSuite() {
  const std::vector<std::string> images = SuiteImages();
  ASSERT_TRUE(WaitFor([&] { return AllRunning(images) && Exists(VORN::kStatusFile); }, 60))
      << Log();
}

// One run of "vorn-wd -status" with more switches; its standard output (and
// standard error: there should be none).
std::string Status(const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"-status"};
  args.insert(args.end(), more.begin(), more.end());
  Daemon status(args);
  EXPECT_EQ(0, status.Wait(30)) << status.Output();
  return status.Output();
}

tpSTATUS_COLUMNS Row(const std::string& out, const std::string& label) {
  for (const tpSTATUS_COLUMNS& row : vorn_test::StatusRows(out)) {
    if (row.label == label) return row;
  }
  return {};
}

// The whole printed line of a row ("" when none).
std::string Line(const std::string& out, const std::string& label) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, label.size() + 1, label + " ") == 0) return line;
  }
  return "";
}

Json Document(const std::string& text) {
  std::string err;
  Json doc = VORN::u_json_parse(text, err);
  if (!err.empty() || !doc.is_object() || !doc.contains("programs")) {
    ADD_FAILURE() << "not a status document (" << err << "): " << text;
    return Json::object({{"daemon", Json::object()}, {"programs", Json::array()}});
  }
  return doc;
}

Json Program(const Json& doc, const std::string& label) {
  for (const Json& p : doc.at("programs")) {
    if (p.value("program", "") == label) return p;
  }
  ADD_FAILURE() << "no program " << label << " in " << doc.dump();
  return Json::object();
}

std::string Comm(int pid) {
  std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The pids the process table shows for a row's label ("image" or "image
// args"): the program file's name or the kernel's name for the process (wine
// shows the Windows program's), and the arguments exactly when the label has
// them. As the status column writes them, or "-".
std::string TablePids(const std::string& label) {
  const size_t space = label.find(' ');
  const std::string image = label.substr(0, space);
  const std::string args = space == std::string::npos ? "" : label.substr(space + 1);
  std::string pids;
  for (int pid : AllPids()) {
    const std::vector<std::string> argv = Cmdline(pid);
    if (argv.empty() || !Alive(pid)) continue;
    if (BaseName(argv[0]) != image && Comm(pid) != image) continue;
    std::string tail;
    for (size_t i = 1; i < argv.size(); ++i) tail += (i > 1 ? " " : "") + argv[i];
    if (!args.empty() && tail != args) continue;
    pids += (pids.empty() ? "" : " ") + std::to_string(pid);
  }
  return pids.empty() ? "-" : pids;
}

std::string PidsText(const Json& pids) {
  std::string text;
  for (const Json& pid : pids) text += (text.empty() ? "" : " ") + std::to_string(pid.get<int>());
  return text.empty() ? "-" : text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The suite's pids by image, and how often each was started.
std::map<std::string, std::pair<std::vector<int>, size_t>> SuiteSnapshot() {
  std::map<std::string, std::pair<std::vector<int>, size_t>> snapshot;
  for (const std::string& image : SuiteImages()) snapshot[image] = {Pids(image), StartsOf(image)};
  return snapshot;
}

// While the suite runs, every row is what the process table shows, every
// program the daemon started has its start counted and no crash loop, and
// the JSON document says the same; the runs of "-status" start, kill and log
// nothing.
TEST(StatusE2E, RowsAgreeWithTheProcessTableAndTheJsonDocument) {
  LayWorld("");
  Daemon daemon({});
  StartSuite();
  SleepMs(500);  // past the run sequence's last starts
  // The status file is rewritten at most once a second: it may not hold the
  // last starts yet.
  ASSERT_TRUE(WaitFor(
      [] {
        const Json doc = Document(Status({"-json"}));
        for (const Json& p : doc.at("programs")) {
          if (p.value("state", "") == "running" && p.value("program", "") != "vorn-wd" &&
              p.value("starts", 0) < 1)
            return false;
        }
        return true;
      },
      30))
      << Status();
  const auto before = SuiteSnapshot();
  const int build_dates = Count(Log(), "Build Date");

  const std::string text = Status();
  const Json doc = Document(Status({"-json"}));
  const std::vector<tpSTATUS_COLUMNS> rows = vorn_test::StatusRows(text);
  ASSERT_FALSE(rows.empty()) << text;
  EXPECT_EQ(0u, text.find("PROGRAM ")) << text;
  size_t running = 0;
  for (const tpSTATUS_COLUMNS& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(TablePids(row.label), row.pids);
    if (row.state == "running") {
      ++running;
      EXPECT_NE("-", row.uptime);
      // The daemon's own row has no record: nothing starts the daemon.
      if (row.label != "vorn-wd") {
        EXPECT_GE(atoi(row.starts.c_str()), 1) << row.starts;
      }
    } else {
      EXPECT_TRUE(row.state == "not running" || row.state == "missing file") << row.state;
      EXPECT_EQ("-", row.uptime);
    }
    EXPECT_EQ("no", row.loop);
    EXPECT_EQ("-", row.last_end) << "nothing ended yet";
  }
  EXPECT_EQ("running", Row(text, "vorn-wd").state);
  EXPECT_EQ(std::to_string(daemon.pid()), Row(text, "vorn-wd").pids);
  EXPECT_GE(running, SuiteImages().size()) << text;

  EXPECT_TRUE(doc.at("daemon").value("running", false));
  EXPECT_EQ(daemon.pid(), doc.at("daemon").value("pid", 0));
  EXPECT_EQ(VORN::kCrashLoopStarts, doc.at("daemon").value("crash_loop_starts", 0));
  const Json& programs = doc.at("programs");
  ASSERT_EQ(rows.size(), programs.size()) << doc.dump();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    const Json& p = programs[i];
    EXPECT_EQ(rows[i].label, p.value("program", ""));
    EXPECT_EQ(rows[i].state, p.value("state", ""));
    EXPECT_EQ(rows[i].pids, PidsText(p.at("pids")));
    EXPECT_EQ(rows[i].starts, std::to_string(p.value("starts", -1)));
    EXPECT_FALSE(p.value("crash_loop", true));
    EXPECT_TRUE(p.at("last_end").is_null());
  }

  EXPECT_EQ(before, SuiteSnapshot()) << "-status started or ended a program";
  EXPECT_EQ(build_dates, Count(Log(), "Build Date")) << "-status wrote to the log";
  EXPECT_TRUE(daemon.Running());
}

// How a program ended shows once it is back: its starts, the cause and how
// long ago. wine runs under a shell of its own, so its row gets the shell's
// end: the exit status that names the signal.
TEST(StatusE2E, EndsShowTheirCauseOnceRestarted) {
  LayWorld("");
  Daemon daemon({});
  StartSuite();
  struct Case {
    const char* label;  // the row
    const char* image;  // the process to end
    int signal;         // 0: the fake exits with status 3
    const char* cause;
  } cases[] = {
      {"olvex.exe", "olvex.exe", SIGKILL, "SIGKILL"},
      {"halvo.exe", "halvo.exe", 0, "exit 3"},
      {"quasel.exe", "quasel.exe", SIGTERM, "SIGTERM"},
      {"tembra2.exe", "wine", SIGKILL, "exit 137 (SIGKILL)"},
  };
  std::map<std::string, int> old_pid;
  for (const Case& c : cases) {
    const std::vector<int> pids = Pids(c.image);
    ASSERT_EQ(1u, pids.size()) << c.image;
    old_pid[c.label] = pids.front();
    if (c.signal != 0) {
      Kill(pids.front(), c.signal);
    } else {
      // Whole at once: the fake reads and removes its own control file as
      // soon as the file appears.
      ASSERT_TRUE(vorn_test::ReplaceFile(
          std::string(kFakeRoot) + "/ctl/pid-" + std::to_string(pids.front()), "exit 3"));
    }
  }
  std::string text;
  const bool shown = WaitFor(
      [&] {
        text = Status();
        for (const Case& c : cases) {
          const tpSTATUS_COLUMNS row = Row(text, c.label);
          if (row.starts != "2" || row.state != "running" || row.last_end == "-") return false;
        }
        return true;
      },
      60, 200);
  ASSERT_TRUE(shown) << text;
  const Json doc = Document(Status({"-json"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Json p = Program(doc, c.label);
    EXPECT_EQ(2, p.value("starts", 0));
    ASSERT_TRUE(p.at("last_end").is_object()) << p.dump();
    EXPECT_EQ(c.cause, p.at("last_end").value("cause", ""));
    EXPECT_GE(p.at("last_end").value("ago_seconds", -1), 0);
    EXPECT_LE(p.at("last_end").value("at", 0LL), static_cast<long long>(time(nullptr)));
    EXPECT_NE(old_pid[c.label], p.at("pids").empty() ? 0 : p.at("pids")[0].get<int>());
    EXPECT_EQ(TablePids(c.label), PidsText(p.at("pids")));
    const std::string line = Line(text, c.label);
    EXPECT_NE(std::string::npos, line.find(" " + std::string(c.cause) + ", ")) << line;
    EXPECT_NE(std::string::npos, line.find("s ago ")) << line;
  }
  // The longest cause ("exit 137 (SIGKILL)") fits its column too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const tpSTATUS_COLUMNS row = Row(text, c.label);
    EXPECT_EQ(0u, row.last_end.find(std::string(c.cause) + ", ")) << row.last_end;
    EXPECT_TRUE(EndsWith(row.last_end, "s ago")) << row.last_end;
    EXPECT_EQ("no", row.loop);
    EXPECT_EQ(TablePids(c.label), row.pids);
  }
  // The others did not end.
  EXPECT_EQ("1", Row(text, "vorn-devices.exe").starts);
  EXPECT_EQ("-", Row(text, "vorn-devices.exe").last_end);
}

// A program that exits at once, again and again, is flagged while more than
// five starts fall in the last minute; once let go it runs again.
TEST(StatusE2E, CrashLoopIsFlaggedAndTheProgramComesBack) {
  LayWorld("");
  Daemon daemon({});
  StartSuite();
  ControlImage("quasel.exe", "exit 1");
  std::string text;
  ASSERT_TRUE(WaitFor([&] { return Row(text = Status(), "quasel.exe").loop == "yes"; }, 60, 200))
      << text;
  const Json doc = Document(Status({"-json"}));
  const Json quasel = Program(doc, "quasel.exe");
  EXPECT_TRUE(quasel.value("crash_loop", false)) << quasel.dump();
  EXPECT_GT(quasel.value("starts_last_minute", 0), VORN::kCrashLoopStarts) << quasel.dump();
  EXPECT_GE(quasel.value("starts", 0), quasel.value("starts_last_minute", 0)) << quasel.dump();
  ASSERT_TRUE(quasel.at("last_end").is_object()) << quasel.dump();
  EXPECT_EQ("exit 1", quasel.at("last_end").value("cause", ""));
  EXPECT_EQ(0u, Row(text, "quasel.exe").last_end.find("exit 1, ")) << text;
  EXPECT_EQ("no", Row(text, "olvex.exe").loop) << text;
  EXPECT_FALSE(Program(doc, "olvex.exe").value("crash_loop", true));

  ClearControl("quasel.exe");
  tpSTATUS_COLUMNS row;
  EXPECT_TRUE(WaitFor(
      [&] {
        row = Row(Status(), "quasel.exe");
        return row.state == "running" && row.pids == TablePids("quasel.exe");
      },
      30, 200))
      << row.state << " " << row.pids;
}

// The daemon gone: the record columns say nothing ("-", null), the states
// and pids still come from the process table.
TEST(StatusE2E, WithoutADaemonTheRecordColumnsAreEmpty) {
  LayWorld("");
  Daemon daemon({});
  StartSuite();
  daemon.Kill();
  // Gone from the table, not only dead: the daemon no longer reaps it.
  const std::vector<int> halvo = Pids("halvo.exe");
  for (int pid : halvo) Kill(pid);
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int pid : halvo) {
          if (Exists("/proc/" + std::to_string(pid))) return false;
        }
        return true;
      },
      30));
  ASSERT_TRUE(Exists(VORN::kStatusFile)) << "the dead daemon's file stays";

  const std::string text = Status();
  const Json doc = Document(Status({"-json"}));
  const std::vector<tpSTATUS_COLUMNS> rows = vorn_test::StatusRows(text);
  ASSERT_FALSE(rows.empty()) << text;
  for (const tpSTATUS_COLUMNS& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ("-", row.starts);
    EXPECT_EQ("-", row.last_end);
    EXPECT_EQ("-", row.loop);
    EXPECT_EQ(TablePids(row.label), row.pids);
  }
  EXPECT_EQ("not running", Row(text, "vorn-wd").state);
  EXPECT_EQ("not running", Row(text, "halvo.exe").state);
  EXPECT_EQ("running", Row(text, "olvex.exe").state);

  const Json& d = doc.at("daemon");
  EXPECT_FALSE(d.value("running", true));
  EXPECT_TRUE(d.at("pid").is_null());
  EXPECT_TRUE(d.at("started").is_null());
  const Json& programs = doc.at("programs");
  ASSERT_EQ(rows.size(), programs.size()) << doc.dump();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    const Json& p = programs[i];
    EXPECT_EQ(rows[i].label, p.value("program", ""));
    EXPECT_EQ(rows[i].state, p.value("state", ""));
    EXPECT_EQ(rows[i].pids, PidsText(p.at("pids")));
    for (const char* key : {"starts", "starts_last_minute", "crash_loop", "last_end"})
      EXPECT_TRUE(p.at(key).is_null()) << key;
  }
}

}  // namespace
}  // namespace e2e
