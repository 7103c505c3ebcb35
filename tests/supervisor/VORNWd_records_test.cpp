// Run records and the status file: what each kind of ending leaves in the
// record, the one-minute window and the crash-loop flag, the file's JSON
// against our schema and back, and the writer's pacing: one write per
// interval however fast records change, none while nothing does, private
// modes, a failed write retried at the next change.
// vorn-test-labels: tsan
#include "supervisor/VORNWd_records.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/supervisor/supervisor_fixture.h"
#include "tests/utils/sSystem_test_util.h"
#include "utils/u_json.h"

namespace VORN {
namespace {

using namespace std::chrono_literals;
using detail::Mono;
using detail::RunRecordBook;
using detail::StatusFileWriter;
using testing_support::ReadFile;

// The wait status of a real child that ends as end says.
int RealWaitStatus(const std::function<void()>& end) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    end();
    _exit(99);
  }
  int status = -1;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

const tpRUN_RECORD* Find(const std::vector<tpRUN_RECORD>& records, const std::string& key) {
  for (const auto& r : records)
    if (r.key == key) return &r;
  return nullptr;
}

TEST(RunRecords, EachEndingLeavesItsCause) {
  struct tpCASE {
    const char* image;
    const char* args;
    std::function<void()> end;
    const char* cause;
  };
  const tpCASE cases[] = {
      {"ends-0", "", [] { _exit(0); }, "exit 0"},
      {"ends-3", "", [] { _exit(3); }, "exit 3"},
      {"killed", "", [] { raise(SIGKILL); }, "SIGKILL"},
      {"segv.exe", "8081",
       [] {
         signal(SIGSEGV, SIG_DFL);
         raise(SIGSEGV);
       },
       "SIGSEGV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    const int status = RealWaitStatus(c.end);
    const time_t before = time(nullptr);
    RecordRunEvent(tpRUN_EVENT{c.image, c.args, 1234, false, 0});
    RecordRunEvent(tpRUN_EVENT{c.image, c.args, 1234, true, status});
    const std::string key = RunKey(c.image, c.args);
    const std::vector<tpRUN_RECORD> records = RunRecordsSnapshot();
    const tpRUN_RECORD* r = Find(records, key);
    ASSERT_NE(nullptr, r) << key;
    EXPECT_EQ(1, r->starts);
    EXPECT_EQ(1, r->starts_last_minute);
    EXPECT_FALSE(r->crash_loop);
    EXPECT_TRUE(r->ended);
    EXPECT_EQ(status, r->wait_status);
    EXPECT_GE(r->last_end, before);
    EXPECT_LE(r->last_end, time(nullptr));
    EXPECT_EQ(c.cause, EndCause(r->wait_status));
  }
  EXPECT_EQ("segv.exe 8081", RunKey("segv.exe", "8081"));
  EXPECT_EQ("plain", RunKey("plain", ""));
}

TEST(RunRecords, CausesWithoutAProgram) {
  struct tpCASE {
    int status;
    const char* cause;
  };
  const tpCASE cases[] = {
      {3 << 8, "exit 3"},
      {255 << 8, "exit 255"},  // 128 + 127: no such signal
      {128 << 8, "exit 128"},
      {137 << 8, "exit 137 (SIGKILL)"},  // as a shell reports its program's signal
      {139 << 8, "exit 139 (SIGSEGV)"},
      {SIGTERM, "SIGTERM"},
      {SIGABRT | 0x80, "SIGABRT"},  // with a core dump
      {77, "signal 77"},
      {-1, "unknown"},
      {0x137f, "status 4991"},  // stopped: never reported, but not an end either
  };
  for (const auto& c : cases) EXPECT_EQ(c.cause, EndCause(c.status)) << c.status;
}

TEST(RunRecords, AStartWithoutEndAndTheSupervisorsOwnStarts) {
  RecordStart("vorn-nginx");
  RecordStart("vorn-nginx");
  const std::vector<tpRUN_RECORD> records = RunRecordsSnapshot();
  const tpRUN_RECORD* r = Find(records, "vorn-nginx");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(2, r->starts);
  EXPECT_FALSE(r->ended);
  EXPECT_NE(0, r->last_start);
}

TEST(RunRecords, CrashLoopOfFiftyStartsAndTheMinuteWindow) {
  RunRecordBook book;
  const Mono t0 = Mono(1000s);
  const int segv = SIGSEGV;
  for (int i = 0; i < 50; ++i) {
    book.Started("loop.exe", 5000 + i, t0 + std::chrono::milliseconds(i * 900));
    book.Ended("loop.exe", segv, 5000 + i);
  }
  uint64_t version = 0;
  Mono expiry;
  auto records = book.Snapshot(t0 + 45s, &version, &expiry);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(50, records[0].starts);
  EXPECT_EQ(50, records[0].starts_last_minute);
  EXPECT_TRUE(records[0].crash_loop);
  EXPECT_EQ("SIGSEGV", EndCause(records[0].wait_status));
  EXPECT_EQ(100u, version);
  EXPECT_EQ(t0 + 60s, expiry);  // the first second's start leaves first

  // A minute after the last start: the window is empty, the totals stay.
  records = book.Snapshot(t0 + 45s + 60s, &version, &expiry);
  EXPECT_EQ(50, records[0].starts);
  EXPECT_EQ(0, records[0].starts_last_minute);
  EXPECT_FALSE(records[0].crash_loop);
  EXPECT_EQ(Mono(), expiry);
}

TEST(RunRecords, CrashLoopBoundIsMoreThanFiveStartsInAMinute) {
  for (int starts : {kCrashLoopStarts, kCrashLoopStarts + 1}) {
    RunRecordBook book;
    for (int i = 0; i < starts; ++i) book.Started("p", 1, Mono(100s) + i * 10s);
    uint64_t version;
    Mono expiry;
    const auto records = book.Snapshot(Mono(100s) + 59s, &version, &expiry);
    EXPECT_EQ(starts > kCrashLoopStarts, records[0].crash_loop) << starts;
  }
}

// ---- The file's JSON against our schema --------------------------------------

enum class tpKIND { integer, integer_or_null, boolean, text, list, end_or_null };
struct tpFIELD {
  const char* name;
  tpKIND kind;
};
constexpr tpFIELD kTopSchema[] = {
    {"crash_loop_starts", tpKIND::integer}, {"pid", tpKIND::integer},
    {"pid_start", tpKIND::integer},         {"programs", tpKIND::list},
    {"started", tpKIND::integer},           {"written", tpKIND::integer}};
constexpr tpFIELD kProgramSchema[] = {
    {"crash_loop", tpKIND::boolean},   {"key", tpKIND::text},
    {"last_end", tpKIND::end_or_null}, {"last_start", tpKIND::integer_or_null},
    {"starts", tpKIND::integer},       {"starts_last_minute", tpKIND::integer}};
constexpr tpFIELD kEndSchema[] = {
    {"cause", tpKIND::text}, {"time", tpKIND::integer}, {"wait_status", tpKIND::integer}};

template <size_t N>
void CheckObject(const Json& obj, const tpFIELD (&schema)[N], const std::string& where);

bool HasKind(const Json& v, tpKIND kind) {
  switch (kind) {
    case tpKIND::integer:
      return v.is_number_integer();
    case tpKIND::integer_or_null:
      return v.is_null() || v.is_number_integer();
    case tpKIND::boolean:
      return v.is_boolean();
    case tpKIND::text:
      return v.is_string();
    case tpKIND::list:
      return v.is_array();
    case tpKIND::end_or_null:
      return v.is_null() || v.is_object();
  }
  return false;
}

// Every field present with its type, and nothing else.
template <size_t N>
void CheckObject(const Json& obj, const tpFIELD (&schema)[N], const std::string& where) {
  ASSERT_TRUE(obj.is_object()) << where;
  EXPECT_EQ(N, obj.size()) << where << ": " << u_json_dump(obj);
  for (const tpFIELD& f : schema) {
    const auto it = obj.find(f.name);
    ASSERT_NE(obj.end(), it) << where << " lacks " << f.name;
    EXPECT_TRUE(HasKind(*it, f.kind)) << where << "." << f.name << " = " << u_json_dump(*it);
    if (f.kind == tpKIND::end_or_null && it->is_object())
      CheckObject(*it, kEndSchema, where + "." + f.name);
  }
}

void CheckSchema(const std::string& text) {
  std::string err;
  const Json doc = u_json_parse(text, err);
  ASSERT_EQ("", err) << text;
  CheckObject(doc, kTopSchema, "file");
  for (const Json& p : doc["programs"]) CheckObject(p, kProgramSchema, "program");
}

tpSTATUS_FILE SampleFile() {
  tpSTATUS_FILE file;
  file.pid = 812;
  file.pid_start = 4294967396ULL;  // past 32 bits: a board up for 16 months
  file.daemon_started = 1765620000;
  file.written = 1765620101;
  tpRUN_RECORD never_ended;
  never_ended.key = "vorn-olvex.exe";
  never_ended.starts = 1;
  never_ended.last_start = 1765620001;
  never_ended.starts_last_minute = 1;
  tpRUN_RECORD looping;
  looping.key = "vorn-ardex-fcgi.exe 9001";
  looping.starts = 9;
  looping.last_start = 1765620100;
  looping.ended = true;
  looping.last_end = 1765620100;
  looping.wait_status = SIGSEGV;
  looping.starts_last_minute = 9;
  looping.crash_loop = true;
  tpRUN_RECORD only_ended;  // an end seen without a start: never written as 0
  only_ended.key = "odd";
  only_ended.ended = true;
  only_ended.last_end = 1765620050;
  only_ended.wait_status = 3 << 8;
  file.records = {looping, only_ended, never_ended};
  return file;
}

TEST(StatusFile, JsonFollowsTheSchemaAndReadsBack) {
  const tpSTATUS_FILE file = SampleFile();
  const std::string text = StatusFileText(file);
  CheckSchema(text);
  EXPECT_NE(std::string::npos, text.find("\"cause\": \"SIGSEGV\"")) << text;
  EXPECT_NE(std::string::npos, text.find("\"last_end\": null")) << text;
  EXPECT_NE(std::string::npos, text.find("\"last_start\": null")) << text;

  tpSTATUS_FILE back;
  std::string err;
  ASSERT_TRUE(ParseStatusFile(text, &back, &err)) << err;
  EXPECT_EQ(file.pid, back.pid);
  EXPECT_EQ(file.pid_start, back.pid_start);
  EXPECT_EQ(file.daemon_started, back.daemon_started);
  EXPECT_EQ(file.written, back.written);
  EXPECT_EQ(file.crash_loop_starts, back.crash_loop_starts);
  EXPECT_EQ(file.records, back.records);

  // A file of a daemon that did not write its start reads with start 0.
  std::string older = text;
  older.erase(older.find("\"pid_start\""), strlen("\"pid_start\": 4294967396, "));
  ASSERT_TRUE(ParseStatusFile(older, &back, &err)) << err << older;
  EXPECT_EQ(0u, back.pid_start);
  EXPECT_EQ(file.records, back.records);
}

TEST(StatusFile, MalformedDocumentsAreRefusedWithTheReason) {
  const std::string good = StatusFileText(SampleFile());
  struct tpCASE {
    const char* from;
    const char* to;
    const char* reason;
  };
  const tpCASE cases[] = {
      {"\"pid\": 812", "\"pid\": \"812\"", "\"pid\""},
      {"\"pid\": 812", "\"pid\": 99999999999", "\"pid\""},
      {"\"pid_start\": 4294967396", "\"pid_start\": -1", "\"pid_start\""},
      {"\"pid_start\": 4294967396", "\"pid_start\": \"1\"", "\"pid_start\""},
      {"\"written\": 1765620101", "\"when\": 1765620101", "\"written\""},
      {"\"starts\": 9", "\"starts\": 9.5", "\"starts\""},
      {"\"crash_loop\": true", "\"crash_loop\": 1", "\"crash_loop\""},
      {"\"cause\": \"SIGSEGV\", ", "", "\"cause\""},
      {"\"last_end\": null", "\"last_end\": 7", "\"last_end\""},
      {"\"programs\": [", "\"programs\": {\"a\": [", "\"programs\""},
  };
  for (const auto& c : cases) {
    std::string text = good;
    const size_t at = text.find(c.from);
    ASSERT_NE(std::string::npos, at) << c.from;
    text.replace(at, strlen(c.from), c.to);
    if (std::string(c.to).rfind("\"programs\": {", 0) == 0) text.insert(text.rfind(']') + 1, "}");
    tpSTATUS_FILE out;
    out.pid = 5;
    std::string err;
    EXPECT_FALSE(ParseStatusFile(text, &out, &err)) << text;
    EXPECT_NE(std::string::npos, err.find(c.reason)) << c.from << " -> " << err;
    EXPECT_EQ(0, out.pid);
    EXPECT_TRUE(out.records.empty());
  }
  tpSTATUS_FILE out;
  std::string err;
  EXPECT_FALSE(ParseStatusFile("[1, 2]", &out, &err));
  EXPECT_FALSE(ParseStatusFile("{\"pid\": ", &out, &err));
  EXPECT_FALSE(err.empty());
}

TEST(StatusFile, ReadingMissingTooLargeAndGoodFiles) {
  vorn_test::TempDir dir;
  tpSTATUS_FILE out;
  std::string err;
  EXPECT_FALSE(ReadStatusFile((dir / "none.json").c_str(), &out, &err));
  EXPECT_EQ("missing", err);
  testing_support::WriteFile(dir / "big.json", std::string(kStatusFileMaxBytes + 1, ' '));
  EXPECT_FALSE(ReadStatusFile((dir / "big.json").c_str(), &out, &err));
  EXPECT_EQ("too large", err);
  testing_support::WriteFile(dir / "good.json", StatusFileText(SampleFile()));
  EXPECT_TRUE(ReadStatusFile((dir / "good.json").c_str(), &out, &err)) << err;
  EXPECT_EQ(3u, out.records.size());
}

// ---- The writer ------------------------------------------------------------------

// Polls cond every 10 ms for up to bound.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

tpSTATUS_FILE ReadBack(const std::string& path) {
  tpSTATUS_FILE file;
  std::string err;
  EXPECT_TRUE(ReadStatusFile(path.c_str(), &file, &err)) << err;
  return file;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(StatusFileWriter, OneWritePerIntervalUnderACrashLoopThenTheLastState) {
  vorn_test::TempDir dir;
  const std::string path = dir / "run/status.json";
  const mode_t old_umask = umask(0);  // the modes must not depend on it
  RunRecordBook book;
  StatusFileWriter writer(&book, path, 1000ms);
  writer.Start();
  ASSERT_TRUE(WaitFor([&] { return writer.Writes() == 1; }));  // the first file at once
  EXPECT_TRUE(ReadBack(path).records.empty());
  EXPECT_EQ(getpid(), ReadBack(path).pid);
  EXPECT_EQ(0700u, ModeOf(dir / "run"));
  EXPECT_EQ(0600u, ModeOf(path));

  const auto burst_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    book.Started("loop.exe", time(nullptr), std::chrono::steady_clock::now());
    book.Ended("loop.exe", SIGSEGV, time(nullptr));
  }
  ASSERT_LT(std::chrono::steady_clock::now() - burst_start, 1s);
  EXPECT_LE(writer.Writes(), 2u);
  ASSERT_TRUE(WaitFor([&] {
    const auto f = ReadBack(path);
    return f.records.size() == 1 && f.records[0].starts == 50;
  }));
  const tpRUN_RECORD last = ReadBack(path).records[0];
  EXPECT_TRUE(last.ended);
  EXPECT_EQ(SIGSEGV, last.wait_status);
  EXPECT_TRUE(last.crash_loop);
  EXPECT_EQ(2u, writer.Writes());

  // Nothing changes: nothing is written.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(2u, writer.Writes());
  EXPECT_EQ(0u, writer.Failures());
  EXPECT_EQ(0600u, ModeOf(path));
  umask(old_umask);
}

// The writer's pause between two writes is not cut short by each change of a
// crash loop: the sleeping thread stays asleep (a handful of wake-ups at
// most, not one per change), and Interrupt still ends the pause.
TEST(RunRecordBook, ChangesDoNotWakeThePacingSleep) {
  RunRecordBook book;
  std::atomic<bool> sleeping{false};
  long wakeups = -1;
  std::thread sleeper([&] {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    sleeping = true;
    book.SleepUntil(std::chrono::steady_clock::now() + 60s);
    getrusage(RUSAGE_THREAD, &after);
    wakeups = after.ru_nvcsw - before.ru_nvcsw;
  });
  EXPECT_TRUE(WaitFor([&] { return sleeping.load(); }));  // the thread is joined in any case
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(2ms);  // the sleeper is back in its wait
    book.Started("loop.exe", time(nullptr), std::chrono::steady_clock::now());
    book.Ended("loop.exe", SIGSEGV, time(nullptr));
  }
  book.Interrupt();
  sleeper.join();
  // A pause woken by the changes wakes at 50 of them at least (the two of a
  // pair may come together); a few wake-ups are the mutex it shares with the
  // recorder, and under emulation the emulator's own locks.
  EXPECT_LE(wakeups, 25);
}

TEST(StatusFileWriter, AWideDirectoryIsNarrowedAndAFailedWriteIsRetriedAtTheNextChange) {
  vorn_test::TempDir dir;
  const std::string run = dir / "run";
  const std::string path = run + "/status.json";
  ASSERT_EQ(0, mkdir(run.c_str(), 0755));
  ASSERT_EQ(0, chmod(run.c_str(), 0755));
  RunRecordBook book;
  {
    StatusFileWriter writer(&book, path, 100ms);
    writer.Start();
    ASSERT_TRUE(WaitFor([&] { return writer.Writes() == 1; }));
    EXPECT_EQ(0700u, ModeOf(run));
  }

  // A link in the directory's place is never written through.
  ASSERT_EQ(0, rename(run.c_str(), (dir / "elsewhere").c_str()));
  ASSERT_EQ(0, symlink((dir / "elsewhere").c_str(), run.c_str()));
  ASSERT_EQ(0, unlink((dir / "elsewhere/status.json").c_str()));
  RunRecordBook book2;
  StatusFileWriter writer(&book2, path, 100ms);
  writer.Start();
  ASSERT_TRUE(WaitFor([&] { return writer.Failures() == 1; }));
  EXPECT_EQ(0u, writer.Writes());
  EXPECT_NE(0, access((dir / "elsewhere/status.json").c_str(), F_OK));

  // The daemon goes on; once the place is sound the next change is written.
  ASSERT_EQ(0, unlink(run.c_str()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1u, writer.Failures());  // no retry without a change
  book2.Started("after.exe", time(nullptr), std::chrono::steady_clock::now());
  ASSERT_TRUE(WaitFor([&] { return writer.Writes() == 1; }));
  EXPECT_EQ("after.exe", ReadBack(path).records.at(0).key);
  EXPECT_EQ(0700u, ModeOf(run));
}

}  // namespace
}  // namespace VORN
