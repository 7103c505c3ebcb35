// vorn-test-labels: tsan
// The log: record layout, function names, severities, character set,
// rolling, console copy, close-on-exec, full disk and a vanished directory;
// the debug trace: switch, numbering, cut, white space, header convention.
#include "utils/u_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/files.h"
#include "utils/u_result.h"

namespace VORN {
namespace logtest {
// A member in a namespace, as the services log from.
struct Probe {
  // Returns the line of its LOGW (the return's __LINE__ minus one), so the test can match the
  // record's line field.
  static int Member(const char*, int) {
    LOGW << "from member";
    return __LINE__ - 1;
  }
  // For this record the test leaves the expected line at 0, so only the function name and message
  // are checked.
  bool operator==(const Probe&) const {
    LOGI << "from operator";
    return true;
  }
};
// The record's function name must come out as VORN::logtest::Templated, without the template
// argument.
template <typename T>
int Templated(T) {
  LOGI << "from template";
  return __LINE__ - 1;
}
}  // namespace logtest
}  // namespace VORN

namespace {

using vorn_test::ReadFile;

// Lives in the anonymous namespace, so its record names '{anonymous}::LogFromFreeFunction';
// returns the line of its LOGE.
int LogFromFreeFunction() {
  LOGE << "from free function " << 42;
  return __LINE__ - 1;
}

// Fields of one parsed log line; stamp keeps the date and the seconds but drops the milliseconds.
struct Record {
  std::string stamp, severity, function, message;
  long tid = 0;
  int line = 0;
};

// True only for a non-empty span [from, to) that lies inside text and holds nothing but digits.
bool AllDigits(const std::string& text, size_t from, size_t to) {
  if (from >= to || to > text.size()) return false;
  for (size_t i = from; i < to; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// One record line: "YYYY-MM-DD hh:mm:ss.mmm SEVER [tid] [function@line] message".
bool ParseRecord(const std::string& line, Record& r) {
  // Timestamp template: a '0' stands for any digit, and every other character must match exactly.
  static const char kStampShape[] = "0000-00-00 00:00:00.000 ";
  const size_t stamp_len = sizeof(kStampShape) - 1;
  // stamp_len is 24; the 5 extra bytes are the severity field, so any shorter line cannot be a
  // record.
  if (line.size() < stamp_len + 5) return false;
  for (size_t i = 0; i < stamp_len; ++i) {
    const bool digit = isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kStampShape[i] == '0' ? !digit : line[i] != kStampShape[i]) return false;
  }
  // The first 19 characters are 'YYYY-MM-DD hh:mm:ss', the part strptime reads later.
  r.stamp = line.substr(0, 19);
  r.severity = line.substr(stamp_len, 5);
  // Names are padded to five characters, so 'WARN ', 'INFO ', 'VERB ' and 'NONE ' end in a space.
  static const std::string kNames[] = {"FATAL", "ERROR", "WARN ", "INFO ",
                                       "DEBUG", "VERB ", "NONE "};
  if (std::find(std::begin(kNames), std::end(kNames), r.severity) == std::end(kNames)) return false;
  size_t pos = stamp_len + 5;
  if (line.compare(pos, 2, " [") != 0) return false;
  // The thread id runs from after ' [' to the first '] ' + '[', and it must be all digits.
  const size_t tid_end = line.find("] [", pos + 2);
  if (tid_end == std::string::npos || !AllDigits(line, pos + 2, tid_end)) return false;
  r.tid = std::stol(line.substr(pos + 2, tid_end - pos - 2));
  pos = tid_end + 3;
  for (size_t at = line.find('@', pos); at != std::string::npos; at = line.find('@', at + 1)) {
    const size_t close = line.find("] ", at);
    if (close == std::string::npos || !AllDigits(line, at + 1, close)) continue;
    r.function = line.substr(pos, at - pos);
    r.line = std::stoi(line.substr(at + 1, close - at - 1));
    r.message = line.substr(close + 2);
    return true;
  }
  return false;
}

// Splits on '\n' and drops it; a last line without a newline is still returned.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of the file as a parsed record; a line that does not match
// fails the test.
std::vector<Record> ReadRecords(const std::string& path) {
  std::vector<Record> records;
  const std::string text = ReadFile(path);
  // A non-empty file must end in '\n', so a record cut off mid-write shows up here.
  if (!text.empty()) {
    EXPECT_EQ('\n', text.back()) << "file ends in a half record";
  }
  for (const std::string& line : Lines(text)) {
    Record r;
    if (!ParseRecord(line, r)) {
      // Keeps going after a bad line, so every malformed line is reported, each cut to 200
      // characters.
      ADD_FAILURE() << "not a record: " << line.substr(0, 200);
      continue;
    }
    records.push_back(r);
  }
  return records;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// -1 stands for a missing path, so callers can test for > 0.
long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so templ then holds the new directory's name.
    char templ[] = "/tmp/vorn-log-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ));
    dir_ = templ;
    path_ = dir_ + "/vorn-wd.log";
  }
  void InitLog(bool console = false, size_t max_size = VORN::log::kMaxFileSize,
               size_t max_files = VORN::log::kMaxFiles) {
    // A failing ASSERT here returns from InitLog only, and the test body carries on. Init may run
    // again within one test, on the same path or a new one.
    ASSERT_EQ(RESULT_OK, VORN::log::Init(path_.c_str(), console, max_size, max_files));
  }
  std::string dir_;
  std::string path_;
};

TEST_F(LogTest, RecordLayoutCarriesLocalTimeSeverityThreadFunctionAndLine) {
  InitLog();
  // before and after bracket all four records. Each stamp, read as local time, must fall between
  // them with one second of slack for rounding down to whole seconds.
  const time_t before = time(nullptr);
  const int free_line = LogFromFreeFunction();
  const int member_line = VORN::logtest::Probe::Member("x", 1);
  const int template_line = VORN::logtest::Templated(3.5);
  VORN::logtest::Probe probe;
  (void)(probe == probe);
  const time_t after = time(nullptr);

  const std::vector<Record> records = ReadRecords(path_);
  // One record per call, in call order.
  ASSERT_EQ(4u, records.size());
  struct Expected {
    const char* severity;
    const char* function;
    int line;
    const char* message;
  };
  const Expected expected[] = {
      {"ERROR", "{anonymous}::LogFromFreeFunction", free_line, "from free function 42"},
      {"WARN ", "VORN::logtest::Probe::Member", member_line, "from member"},
      {"INFO ", "VORN::logtest::Templated", template_line, "from template"},
      {"INFO ", "VORN::logtest::Probe::operator==", 0, "from operator"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].severity, records[i].severity);
    EXPECT_EQ(expected[i].function, records[i].function);
    // An expected line of 0 skips the line check for that row.
    if (expected[i].line) {
      EXPECT_EQ(expected[i].line, records[i].line);
    }
    EXPECT_EQ(expected[i].message, records[i].message);
    // All records come from this thread, so each must carry the test thread's kernel thread id.
    EXPECT_EQ(syscall(SYS_gettid), records[i].tid);
    struct tm tm = {};
    ASSERT_NE(nullptr, strptime(records[i].stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm));
    // tm_isdst -1 lets mktime work out daylight saving itself.
    tm.tm_isdst = -1;
    const time_t stamp = mktime(&tm);  // local time
    EXPECT_GE(stamp, before - 1);
    EXPECT_LE(stamp, after + 1);
  }
}

TEST_F(LogTest, EverySeverityHasItsName) {
  InitLog();
  using VORN::log::Severity;
  // The out-of-range value 42 is written as 'NONE ', the same as Severity::none.
  const std::pair<Severity, const char*> table[] = {
      {Severity::fatal, "FATAL"},   {Severity::error, "ERROR"},
      {Severity::warning, "WARN "}, {Severity::info, "INFO "},
      {Severity::debug, "DEBUG"},   {Severity::verbose, "VERB "},
      {Severity::none, "NONE "},    {static_cast<Severity>(42), "NONE "},
  };
  // Write is given a raw signature, and every record must show it reduced to 'f'.
  for (const auto& row : table) VORN::log::Write(row.first, "void f()", 7, "m");
  const std::vector<Record> records = ReadRecords(path_);
  ASSERT_EQ(sizeof(table) / sizeof(table[0]), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(table[i].second, records[i].severity);
    EXPECT_EQ("f", records[i].function);
    EXPECT_EQ(7, records[i].line);
  }
}

TEST_F(LogTest, Latin1MessagesAreWrittenAsUtf8AndUtf8StaysAsItIs) {
  InitLog();
  // 0xe3 alone is not UTF-8 and is written as c3 a3, while the next message, already in UTF-8,
  // passes unchanged.
  LOGI << "/x/prog N\xe3o existe";
  LOGI << "/x/prog N\xc3\xa3o existe";
  const std::vector<Record> records = ReadRecords(path_);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("/x/prog N\xc3\xa3o existe", records[0].message);
  EXPECT_EQ("/x/prog N\xc3\xa3o existe", records[1].message);
}

TEST_F(LogTest, NullTextsAndEmptyMessagesAreHarmless) {
  InitLog();
  const char* null_text = nullptr;
  // A null char pointer gives an empty message; below, a null function text gives an empty
  // function field.
  LOGI << null_text;
  VORN::log::Write(VORN::log::Severity::info, nullptr, 0, "");
  const std::vector<Record> records = ReadRecords(path_);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("", records[0].message);
  EXPECT_EQ("", records[1].function);
}

// Reference text: what a plain ostringstream prints for the same values in the same order.
template <typename... T>
std::string Streamed(const T&... values) {
  std::ostringstream stream;
  (stream << ... << values);
  return stream.str();
}

// Streams all the values into one Record with a fold. The test then expects one written record per
// call, with no separate write call.
template <typename... T>
void Logged(const T&... values) {
  VORN::log::Record record(VORN::log::Severity::info, __PRETTY_FUNCTION__, __LINE__);
  (record << ... << values);
}

// A record holds what a stream prints for each value, whether the value is
// appended as it is (texts, characters, integers) or through a stream.
TEST_F(LogTest, ValuesAreWrittenAsAStreamPrintsThem) {
  InitLog();
  enum Plain { kThree = 3 };
  enum Small : unsigned char { kSmall = 'A' };  // written as a character
  enum Signed : long { kBelow = -5 };
  char buffer[8] = "buf";
  char* pointer = buffer;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>("bytes");
  const std::string_view view("view");
  const VORN::u_string text("u");
  // The tuple covers: characters of three char types, bool (1/0), the limits of long, long long
  // and unsigned long long, floats including -0.0, infinity and NaN, enums of several underlying
  // types, char and unsigned char pointers printed as text, and pointers printed as addresses.
  const auto values = std::make_tuple(
      "lit", std::string("str"), text, 'c', static_cast<signed char>('s'),
      static_cast<unsigned char>('u'), true, false, -7, static_cast<short>(-32768),
      static_cast<unsigned short>(65535), 4000000000u, std::numeric_limits<long>::min(),
      std::numeric_limits<long long>::min(), std::numeric_limits<unsigned long long>::max(),
      static_cast<size_t>(42), static_cast<std::int64_t>(1) << 40, 1.5, 1e10, 0.1f, 1e-5, -0.0,
      123456789.0, 2.5L, std::numeric_limits<double>::infinity(), std::nan(""), kThree, kSmall,
      kBelow, pointer, bytes, view, static_cast<const void*>(nullptr),
      static_cast<const void*>(buffer), reinterpret_cast<const int*>(std::uintptr_t{0x1000}));
  // std::apply spreads the tuple into a single Logged call, so every value lands in one record.
  std::apply([](const auto&... v) { Logged(v...); }, values);
  Logged(buffer);  // an array, not decayed by the tuple
  const std::vector<Record> records = ReadRecords(path_);
  ASSERT_EQ(2u, records.size());
  // The message must match the stream's output byte for byte.
  EXPECT_EQ(std::apply([](const auto&... v) { return Streamed(v...); }, values),
            records[0].message);
  EXPECT_EQ(Streamed(buffer), records[1].message);
}

// The reduction drops the return type, 'static', the parameter list, trailing qualifiers, the
// '[with ...]' suffix and lambda or local-class tails. Template arguments written into the name
// and operator names with their symbols are kept.
TEST(LogFunctionName, ReducesCompilerSignaturesToTheQualifiedName) {
  const std::pair<const char*, const char*> table[] = {
      {"void log_init()", "log_init"},
      {"int VORN::sSystem::CheckExecute(const char*, int)", "VORN::sSystem::CheckExecute"},
      {"static int VORN::sSystem::CheckExecute(const char*, int)", "VORN::sSystem::CheckExecute"},
      {"VORN::sSystem::sSystem()", "VORN::sSystem::sSystem"},
      {"const char* u_AppPathBin(char*)", "u_AppPathBin"},
      {"std::map<int, int> VORN::f(std::map<int, int>)", "VORN::f"},
      {"T VORN::g(T) [with T = int]", "VORN::g"},
      {"std::vector<int> VORN::h<std::pair<int, int> >(int)", "VORN::h<std::pair<int, int> >"},
      {"void VORN::VORNWd::Run()::<lambda()>", "VORN::VORNWd::Run"},
      {"auto VORN::VORNWd::Run()::(anonymous class)::operator()() const", "VORN::VORNWd::Run"},
      {"void {anonymous}::worker(int)", "{anonymous}::worker"},
      {"void (anonymous namespace)::worker(int)", "(anonymous namespace)::worker"},
      {"bool VORN::u_string::operator==(const char*) const", "VORN::u_string::operator=="},
      {"std::ostream& VORN::operator<<(std::ostream&, const VORN::u_string&)", "VORN::operator<<"},
      {"bool VORN::A::operator<(const A&) const", "VORN::A::operator<"},
      {"void VORN::A::operator()(int)", "VORN::A::operator()"},
      {"VORN::A::operator bool() const", "VORN::A::operator bool"},
      {"void* VORN::A::operator new(size_t)", "VORN::A::operator new"},
      {"decltype(auto) VORN::k(int)", "VORN::k"},
      {"void my_operator(int)", "my_operator"},
      {"std::function<void(int)> VORN::cb(int)", "VORN::cb"},
      {"no parameter list", "no parameter list"},
      {"", ""},
      {"(", "("},
      {")(", ")("},
      {"(((", "((("},
      {"operator", "operator"},
      {"x operator<<<", "x operator<<<"},
      {"<<<<(int)", "<<<<(int)"},
  };
  // The last eight rows have no parameter list the reduction can use, and each comes back
  // unchanged.
  for (const auto& row : table) {
    EXPECT_EQ(row.second, VORN::log::ReduceFunctionName(row.first)) << row.first;
  }
  // A null signature reduces to an empty text.
  EXPECT_EQ("", VORN::log::ReduceFunctionName(nullptr));
  // A pointer declarator gives no name of its own; the result is still a text.
  EXPECT_FALSE(VORN::log::ReduceFunctionName("void (*signal(int, void (*)(int)))(int)").empty());
  // The length bounds the scan.
  EXPECT_EQ("VORN::f", VORN::log::ReduceFunctionName("int VORN::f(int)garbage", 12));
}

TEST_F(LogTest, RecordsBeforeInitAreDroppedSilently) {
  // Runs in a process of its own under CTest, so Init has not run yet there;
  // in a shared process it only checks that nothing breaks.
  const unsigned long long dropped = VORN::log::DroppedRecords();
  // A record before Init changes neither the drop count nor the file system.
  LOGI << "early";
  EXPECT_EQ(dropped, VORN::log::DroppedRecords());
  EXPECT_FALSE(Exists(path_));
}

TEST_F(LogTest, FileNameIsFormedFromTheDirectoryWithADoubledSeparator) {
  // The directory's own trailing '/' is kept and another is added before the file name, giving
  // '//'.
  EXPECT_EQ("/var/vorn/log//vorn-wd.log", VORN::log::FilePathIn("/var/vorn/log/").str());
}

TEST_F(LogTest, FileIsOpenedCloseOnExecAndAppendedTo) {
  {
    std::ofstream old(path_);
    old << "earlier line\n";
  }
  InitLog();
  LOGI << "appended";
  const std::string text = ReadFile(path_);
  // Existing content stays at offset 0 and the new record follows it: the file is appended to, not
  // truncated.
  EXPECT_EQ(0u, text.find("earlier line\n"));
  EXPECT_NE(std::string::npos, text.find("appended\n"));

  int found = 0;
  // Scans descriptors 0 to 1023 through their /proc/self/fd links; exactly one must point at the
  // log and carry FD_CLOEXEC.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[PATH_MAX] = {};
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not add a terminating zero; the array starts zeroed and one byte is held back,
    // so link stays terminated.
    if (readlink(proc.c_str(), link, sizeof(link) - 1) <= 0 || path_ != link) continue;
    ++found;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_EQ(1, found);
}

TEST_F(LogTest, RollsAtTheLimitKeepingAtMostTheConfiguredNumberOfFiles) {
  const size_t kLimit = 2000;
  // A 2000-byte limit with 3 files means the current file plus .1 and .2, and .3 must never
  // appear.
  InitLog(false, kLimit, 3);
  const int kCount = 300;
  // 300 records overflow three 2000-byte files many times over, so the oldest records roll out.
  for (int i = 0; i < kCount; ++i) LOGI << "record " << i;

  EXPECT_TRUE(Exists(path_));
  EXPECT_TRUE(Exists(dir_ + "/vorn-wd.1.log"));
  EXPECT_TRUE(Exists(dir_ + "/vorn-wd.2.log"));
  EXPECT_FALSE(Exists(dir_ + "/vorn-wd.3.log"));
  // The newest records, oldest file first, follow each other without a gap.
  std::vector<int> numbers;
  // Read oldest to newest, the numbers must end at 299 and rise by one with no gap, so nothing
  // kept is lost or reordered.
  for (const char* name : {"/vorn-wd.2.log", "/vorn-wd.1.log", "/vorn-wd.log"}) {
    EXPECT_LE(FileSize(dir_ + name), static_cast<long>(kLimit)) << name;
    for (const Record& r : ReadRecords(dir_ + name)) {
      numbers.push_back(std::stoi(r.message.substr(strlen("record "))));
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(kCount - 1, numbers.back());
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i - 1] + 1, numbers[i]);
}

TEST_F(LogTest, RollsAtTenMebibytesWithTheDefaultLimits) {
  InitLog();
  const std::string chunk(8000, 'x');
  long written = 0;
  int i = 0;
  while (written <= static_cast<long>(VORN::log::kMaxFileSize)) {
    LOGI << i++ << chunk;
    // Once vorn-wd.1.log exists, LONG_MAX ends the loop; until then the current file's size drives
    // it.
    written = FileSize(dir_ + "/vorn-wd.1.log") > 0 ? LONG_MAX : FileSize(path_);
  }
  EXPECT_LE(FileSize(dir_ + "/vorn-wd.1.log"), static_cast<long>(VORN::log::kMaxFileSize));
  // 9000 allows for one 8000-byte chunk plus its prefix. The rolled file stays under the limit,
  // and the new file holds little more than one record.
  EXPECT_GT(FileSize(dir_ + "/vorn-wd.1.log"), static_cast<long>(VORN::log::kMaxFileSize) - 9000);
  EXPECT_LT(FileSize(path_), 9000);
  // The default keeps five files in all.
  EXPECT_EQ(5u, VORN::log::kMaxFiles);
}

TEST_F(LogTest, ConsoleGetsTheSameRecordsOnlyWhenAsked) {
  InitLog(false);
  testing::internal::CaptureStdout();
  LOGI << "file only";
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  // The second Init switches the console copy on for the same file, which already holds one
  // record, hence two lines.
  InitLog(true);
  testing::internal::CaptureStdout();
  LOGW << "both";
  const std::string out = testing::internal::GetCapturedStdout();
  const std::vector<std::string> lines = Lines(ReadFile(path_));
  ASSERT_EQ(2u, lines.size());
  // Standard output gets exactly the file's second line plus its newline.
  EXPECT_EQ(lines[1] + "\n", out);
  Record r;
  EXPECT_TRUE(ParseRecord(lines[1], r));
}

TEST_F(LogTest, FullDiskDropsAndCountsRecordsAndReportsThemOnceSpaceReturns) {
  const std::string mnt = dir_ + "/small";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  // Mounting a 64 KiB tmpfs needs mount permission; strerror explains a refusal.
  ASSERT_EQ(0, mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k")) << strerror(errno);
  path_ = mnt + "/vorn-wd.log";
  InitLog();
  LOGI << "before";

  // Fill the file system to the last byte.
  const std::string filler = mnt + "/filler";
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(1024, 'f');
    // Writes 1 KiB blocks, then single bytes, until write fails, so not one byte is left.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
  }
  const unsigned long long dropped_before = VORN::log::DroppedRecords();
  // Each record carries 100 extra dots, so once the disk is full these records are dropped and
  // counted.
  for (int i = 0; i < 200; ++i) LOGI << "while full " << i << std::string(100, '.');
  const unsigned long long dropped = VORN::log::DroppedRecords() - dropped_before;
  EXPECT_GT(dropped, 0u);
  // Called only for its own checks: a failed write must not leave part of a record behind.
  ReadRecords(path_);  // only whole records, no half line

  // With the filler gone there is room again, and the next records write the pending drop report
  // before themselves.
  ASSERT_EQ(0, unlink(filler.c_str()));
  LOGI << "space again";
  LOGI << "and on";
  const std::vector<Record> records = ReadRecords(path_);
  ASSERT_GE(records.size(), 4u);
  // A report goes out whenever a little room appears (the last page may take a
  // short report line but not a long record); together they count every loss.
  unsigned long long reported = 0;
  for (const Record& r : records) {
    unsigned long long n = 0;
    // Reports may be split over several WARN lines, and their counts must add up to the drops
    // measured above.
    if (sscanf(r.message.c_str(), "Log: %llu records dropped (the log file could not be written)",
               &n) == 1) {
      EXPECT_EQ("WARN ", r.severity);
      reported += n;
    }
  }
  EXPECT_EQ(dropped, reported);
  // The last report comes directly before the two new records.
  EXPECT_EQ(0u, records[records.size() - 3].message.find("Log: "));
  EXPECT_EQ("space again", records[records.size() - 2].message);
  EXPECT_EQ("and on", records.back().message);
  // Writing the reports does not change the drop counter.
  EXPECT_EQ(dropped, VORN::log::DroppedRecords() - dropped_before);
  // A lazy unmount, since the log still holds its file open there.
  umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(LogTest, DeletedDirectoryIsRecreatedAndAnUncreatableOneDropsRecords) {
  const std::string sub = dir_ + "/sub";
  path_ = sub + "/deeper/vorn-wd.log";
  // The log path lies two directories below sub; after sub is removed, the next record must
  // recreate sub/deeper and a new file that holds only that record.
  InitLog();
  LOGI << "first";
  ASSERT_EQ(0, system(("rm -rf '" + sub + "'").c_str()));
  LOGI << "after removal";
  std::vector<Record> records = ReadRecords(path_);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("after removal", records[0].message);

  // A file where the directory should be: nothing can be written.
  ASSERT_EQ(0, system(("rm -rf '" + sub + "' && touch '" + sub + "'").c_str()));
  const unsigned long long dropped_before = VORN::log::DroppedRecords();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LOGI << "lost 1";
  LOGI << "lost 2";
  // A drop is silent: nothing goes to stdout or stderr.
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(2u, VORN::log::DroppedRecords() - dropped_before);

  // With the blocking file gone the directories can be created again; the first line written is
  // the report for the two drops, then 'back'.
  ASSERT_EQ(0, unlink(sub.c_str()));
  LOGI << "back";
  records = ReadRecords(path_);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("Log: 2 records dropped (the log file could not be written)", records[0].message);
  EXPECT_EQ("back", records[1].message);
}

TEST_F(LogTest, UnopenableFileIsReportedAndTriedAgainOnEveryRecord) {
  const std::string blocker = dir_ + "/blocker";
  ASSERT_EQ(0, system(("touch '" + blocker + "'").c_str()));
  path_ = blocker + "/vorn-wd.log";
  // Init reports that it could not open the file, yet each later record tries the open again, and
  // the first success writes the drop report first.
  EXPECT_EQ(RESULT_FILE_OPEN_ERROR, VORN::log::Init(path_.c_str(), false));
  const unsigned long long dropped_before = VORN::log::DroppedRecords();
  LOGI << "lost";
  EXPECT_EQ(1u, VORN::log::DroppedRecords() - dropped_before);
  ASSERT_EQ(0, unlink(blocker.c_str()));
  LOGI << "kept";
  const std::vector<Record> records = ReadRecords(path_);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("Log: 1 records dropped (the log file could not be written)", records[0].message);
  EXPECT_EQ("kept", records[1].message);
}

TEST_F(LogTest, FileMovedAwayIsReplacedByANewOne) {
  InitLog();
  LOGI << "one";
  // After the rename the log's open descriptor still points at the .old file. The next record must
  // notice the path changed and start a new vorn-wd.log, leaving one record in each.
  ASSERT_EQ(0, rename(path_.c_str(), (path_ + ".old").c_str()));
  LOGI << "two";
  EXPECT_EQ(1u, ReadRecords(path_ + ".old").size());
  const std::vector<Record> records = ReadRecords(path_);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("two", records[0].message);
}

TEST_F(LogTest, RecordsFromManyThreadsNeverInterleave) {
  InitLog(false, 64 * 1024, 5);  // room for all records: none rolls out
  const int kThreads = 4, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes its index and a running number, so each thread's order can be checked
    // afterwards.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        LOGI << "thread " << t << " record " << i << std::string(40, '-');
    });
  }
  for (std::thread& t : threads) t.join();
  // Every record is whole, and each thread's records keep their order.
  std::vector<int> next(kThreads, 0);
  // Files are read oldest first; missing ones are skipped, since the records may fill fewer than
  // five.
  for (const char* name :
       {"/vorn-wd.4.log", "/vorn-wd.3.log", "/vorn-wd.2.log", "/vorn-wd.1.log", "/vorn-wd.log"}) {
    if (!Exists(dir_ + name)) continue;
    for (const Record& r : ReadRecords(dir_ + name)) {
      int t = -1, i = -1;
      ASSERT_EQ(2, sscanf(r.message.c_str(), "thread %d record %d", &t, &i)) << r.message;
      ASSERT_TRUE(t >= 0 && t < kThreads);
      // Each thread's numbers must come in order with none missing, across file boundaries too.
      EXPECT_EQ(next[t]++, i);
    }
  }
  // All 4 × 400 records must be accounted for.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kEach, next[t]);
}

// ---- Debug trace ---------------------------------------------------------------

// Something other than the log file put at its path: a link to another file,
// a FIFO with no reader, a FIFO someone reads. The log never writes through
// it and never waits on it; the records are dropped and counted, and once the
// path is free again a regular file takes the records, after the report.
TEST_F(LogTest, PlantedLinkOrFifoAtThePathIsNeitherFollowedNorWaitedOn) {
  enum Plant { kLink, kFifo, kReadFifo };
  const struct {
    const char* what;
    Plant plant;
    bool before_init;  // planted before the log opens, or in place of the open file
  } cases[] = {
      {"link planted before start", kLink, true},
      {"link put in place of the open file", kLink, false},
      {"FIFO without a reader", kFifo, true},
      {"FIFO put in place of the open file", kFifo, false},
      {"FIFO with a reader", kReadFifo, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp is called again for each case, so each starts with a new directory and path_.
    SetUp();  // a fresh directory
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "root:x:0:0::/root:/bin/sh\n"; }
    int reader = -1;
    // For kReadFifo a nonblocking reader is held open, so a writer's open on the FIFO would not
    // block.
    auto plant = [&] {
      if (c.plant == kLink) {
        ASSERT_EQ(0, symlink(victim.c_str(), path_.c_str()));
      } else {
        ASSERT_EQ(0, mkfifo(path_.c_str(), 0644));
        if (c.plant == kReadFifo) reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      }
    };
    if (c.before_init) {
      plant();
    } else {
      // In the in-place cases the log already has the file open; unlinking it and planting in its
      // place means the next record meets the plant at the path.
      InitLog();
      LOGI << "before";
      ASSERT_EQ(0, unlink(path_.c_str()));
      plant();
    }
    const unsigned long long dropped_before = VORN::log::DroppedRecords();
    // A writer stuck in open() would never come back: run it aside and bound it.
    std::atomic<bool> done{false};
    // Init and logging run on a side thread, so a blocking open on a FIFO cannot hang the test.
    std::thread writer([&] {
      if (c.before_init) (void)VORN::log::Init(path_.c_str(), false);
      LOGI << "lost 1";
      LOGI << "lost 2";
      done = true;
    });
    // Waits at most 500 × 10 ms, five seconds.
    for (int i = 0; i < 500 && !done; ++i) usleep(10000);
    EXPECT_TRUE(done) << "the log waited on the planted path";
    if (!done) {  // release it, so the test can end
      // Opening the FIFO for reading releases a writer stuck in open, so join can return.
      const int release = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      writer.join();
      if (release >= 0) close(release);
    } else {
      writer.join();
    }
    EXPECT_EQ(2u, VORN::log::DroppedRecords() - dropped_before);
    EXPECT_EQ("root:x:0:0::/root:/bin/sh\n", ReadFile(victim)) << "written through the link";
    if (reader >= 0) {
      char buf[256];
      // Nothing may have reached the FIFO: the nonblocking read must return 0 or -1.
      EXPECT_GE(0, read(reader, buf, sizeof buf)) << "written into the FIFO";
      close(reader);
    }
    // Once the plant is removed, the next record must create a regular file, checked with lstat so
    // a link is not followed, holding the drop report and then 'back'.
    ASSERT_EQ(0, unlink(path_.c_str()));
    LOGI << "back";
    struct stat st;
    ASSERT_EQ(0, lstat(path_.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::vector<Record> records = ReadRecords(path_);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("Log: 2 records dropped (the log file could not be written)", records[0].message);
    EXPECT_EQ("back", records[1].message);
  }
}

// The disk is full of our own rolled files and the current file is far from
// its limit: the oldest rolled file makes room, and the records go on.
TEST_F(LogTest, FullDiskOfRolledFilesCostsTheOldestAndRecordsGoOn) {
  const std::string mnt = dir_ + "/small";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  ASSERT_EQ(0, mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k")) << strerror(errno);
  path_ = mnt + "/vorn-wd.log";
  InitLog(false, 60 * 1024, 5);
  LOGI << "before";
  // Rolled files of earlier runs fill the rest, to the last byte.
  const std::string block(1024, 'r');
  // Gives .1 to .3 12 KiB each, and fills .4 until the disk has no byte left.
  for (int i = 1; i <= 4; ++i) {
    const std::string rolled = mnt + "/vorn-wd." + std::to_string(i) + ".log";
    const int fd = open(rolled.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (int k = 0; k < (i == 4 ? 64 : 12) && write(fd, block.data(), block.size()) > 0; ++k) {
    }
    while (i == 4 && write(fd, "r", 1) > 0) {
    }
    close(fd);
  }
  // A one-byte write must fail, which proves the disk is full before logging.
  const int probe = open((mnt + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(-1, write(probe, "x", 1)) << "the disk is not full";
  close(probe);
  unlink((mnt + "/probe").c_str());

  const unsigned long long dropped_before = VORN::log::DroppedRecords();
  // Longer than the room left in the current file's last page.
  const std::string long_text = "after the disk filled " + std::string(5000, '.');
  LOGI << long_text;
  LOGI << "and on";
  // No record is dropped: room comes from deleting the oldest rolled file, .4.
  EXPECT_EQ(0u, VORN::log::DroppedRecords() - dropped_before);
  const std::vector<Record> records = ReadRecords(path_);
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(long_text, records[1].message);
  EXPECT_EQ("and on", records[2].message);
  EXPECT_FALSE(Exists(mnt + "/vorn-wd.4.log")) << "the oldest rolled file goes first";
  EXPECT_TRUE(Exists(mnt + "/vorn-wd.1.log"));
  umount2(mnt.c_str(), MNT_DETACH);
}

// A disk full of another user's data (written, as any user may, in a
// world-writable folder of the log's file system) or of the newest rolled
// file costs no rolled file: records are dropped and counted instead. Only a
// disk full of the log's own older files gives way (see above).
TEST_F(LogTest, FullDiskOfOthersOrOfTheNewestRolledFileCostsNoRolledFile) {
  constexpr long kRest = -1;  // the rolled file takes whatever room is left
  const struct {
    const char* what;
    long rolled[4];  // sizes of vorn-wd.1.log .. vorn-wd.4.log
    bool other_user_fills;
  } table[] = {
      {"another user filled the disk", {16384, 16384, 16384, 16384}, true},
      {"the newest rolled file fills the disk", {kRest, 0, 0, 0}, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    const std::string mnt = dir_ + "/small";
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
    // A 1 MiB tmpfs, mounted afresh for each row.
    ASSERT_EQ(0, mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
    // mkdtemp makes dir_ mode 0700; 0755 lets user 65534 reach the mount inside it.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));  // the way in for the other user
    ASSERT_EQ(0, mkdir((mnt + "/tmp").c_str(), 0777));
    // A world-writable directory with the sticky bit set, where any user may create files.
    ASSERT_EQ(0, chmod((mnt + "/tmp").c_str(), 01777));
    path_ = mnt + "/vorn-wd.log";
    InitLog(false, 1024 * 1024, 5);
    LOGI << "before";
    const std::string block(1024, 'r');
    for (int i = 1; i <= 4; ++i) {
      // A size of 0 means no file in that slot.
      if (row.rolled[i - 1] == 0) continue;
      const std::string rolled = mnt + "/vorn-wd." + std::to_string(i) + ".log";
      const int fd = open(rolled.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      // kRest writes blocks, and then single bytes below, until the disk refuses; other sizes
      // write exactly size/1024 blocks.
      for (long k = 0; (row.rolled[i - 1] == kRest || k < row.rolled[i - 1] / 1024) &&
                       write(fd, block.data(), block.size()) > 0;
           ++k) {
      }
      while (row.rolled[i - 1] == kRest && write(fd, "r", 1) > 0) {
      }
      close(fd);
    }
    if (row.other_user_fills) {
      // The child switches to gid and uid 65534 before filling, so the space belongs to another
      // user. Exit 2 marks a failed switch and exit 3 a failed open.
      const pid_t filler = fork();
      if (filler == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = open((mnt + "/tmp/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        while (fd >= 0 && write(fd, "f", 1) > 0) {
        }
        _exit(fd >= 0 ? 0 : 3);
      }
      int status = -1;
      ASSERT_EQ(filler, waitpid(filler, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const int probe = open((mnt + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // A whole 4096-byte write must fail; a few bytes may remain free.
    ASSERT_EQ(-1, write(probe, std::string(4096, 'x').data(), 4096)) << "the disk is not full";
    close(probe);
    unlink((mnt + "/probe").c_str());

    const unsigned long long dropped_before = VORN::log::DroppedRecords();
    // 1000 dots per record ensure no record fits in what is left.
    for (int i = 0; i < 200; ++i) LOGI << "while full " << i << std::string(1000, '.');
    EXPECT_GT(VORN::log::DroppedRecords() - dropped_before, 0u);
    // Every rolled file that was created must still exist, and no empty slot may gain one.
    for (int i = 1; i <= 4; ++i) {
      const std::string rolled = mnt + "/vorn-wd." + std::to_string(i) + ".log";
      EXPECT_EQ(row.rolled[i - 1] != 0, Exists(rolled)) << rolled;
    }
    // Points the log back into the test directory, so the mount can be released and the next row
    // can mount at the same path.
    path_ = dir_ + "/vorn-wd.log";
    InitLog();  // lets go of the small file system
    umount2(mnt.c_str(), MNT_DETACH);
    // Removing the mount point lets the next row's mkdir succeed.
    rmdir(mnt.c_str());
  }
}

// Saves g_debug.trace before each test and restores it afterwards, so switching the trace on does
// not leak into other tests.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = g_debug.trace; }
  void TearDown() override { g_debug.trace = saved_; }
  int saved_ = 0;
};

// A counter prefix "[NNN]: " (3 or 4 digits) starts at pos; *text is where
// the line's text begins.
bool PrefixAt(const std::string& out, size_t pos, size_t* text) {
  if (pos >= out.size() || out[pos] != '[') return false;
  const size_t close = out.find("]: ", pos);
  // A distance of 4 or 5 from '[' to ']: ' means 3 or 4 digits, as in '[007]: ' or '[1000]: '.
  if (close == std::string::npos || close - pos < 4 || close - pos > 5 ||
      !AllDigits(out, pos + 1, close)) {
    return false;
  }
  *text = close + 3;
  return true;
}

// The printed trace lines: each prefix's number with the text up to the next
// prefix. Anything before the first prefix is a fault.
std::vector<std::pair<int, std::string>> TraceLines(const std::string& out) {
  std::vector<std::pair<int, std::string>> lines;
  size_t pos = 0, text = 0;
  while (pos < out.size()) {
    if (!PrefixAt(out, pos, &text)) {
      ADD_FAILURE() << "no counter prefix at " << pos << ": " << out.substr(pos, 40);
      break;
    }
    size_t next = text, ignored = 0;
    while (next < out.size() && !PrefixAt(out, next, &ignored)) ++next;
    // stoi reads the digits after '[' and stops at ']'.
    lines.emplace_back(std::stoi(out.substr(pos + 1)), out.substr(text, next - text));
    pos = next;
  }
  return lines;
}

// Number of the first trace line, or -1 when nothing was printed.
int CounterOf(const std::string& out) {
  const auto lines = TraceLines(out);
  return lines.empty() ? -1 : lines[0].first;
}

TEST_F(TraceTest, SwitchedOffPrintsNothing) {
  g_debug.trace = 0;
  testing::internal::CaptureStdout();
  TRACE_HEADER();
  trace_printf("argv0=%s", "/x");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(TraceTest, HeaderAndMessageShowAsOneLine) {
  g_debug.trace = 1;
  testing::internal::CaptureStdout();
  // The header format starts and ends with white space, but only its trailing newline and tab are
  // stripped. The next message's prefix follows directly, so header and message read as one line.
  trace_printf("\n[%s] %s:%04d>\n\t", "vorn-wd", "u_App_SetStartupDir", 230);
  trace_printf("argv0=%s", "/path");
  const std::string out = testing::internal::GetCapturedStdout();
  const int n = CounterOf(out);
  ASSERT_GE(n, 0);
  char expected[128];
  snprintf(expected, sizeof(expected),
           "[%03d]: \n[vorn-wd] u_App_SetStartupDir:0230>[%03d]: argv0=/path", n,
           n == 1000 ? 0 : n + 1);
  EXPECT_EQ(expected, out);
}

TEST_F(TraceTest, CounterRunsToOneThousandThenZero) {
  g_debug.trace = 1;
  testing::internal::CaptureStdout();
  // The trailing '\n' is stripped, so each line's text is exactly 'L<i>'.
  for (int i = 0; i < 1003; ++i) trace_printf("L%d\n", i);
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<int> counters;
  for (const auto& line : TraceLines(out)) {
    EXPECT_EQ("L" + std::to_string(counters.size()), line.second);
    counters.push_back(line.first);
  }
  ASSERT_EQ(1003u, counters.size());
  int wraps = 0;
  for (size_t i = 1; i < counters.size(); ++i) {
    EXPECT_EQ(counters[i - 1] == 1000 ? 0 : counters[i - 1] + 1, counters[i]) << i;
    if (counters[i] == 0) ++wraps;
  }
  EXPECT_EQ(1, wraps);
  EXPECT_NE(std::string::npos, out.find("[1000]: L"));
  EXPECT_EQ(std::string::npos, out.find("[1001]"));
}

// Messages are cut to 32512 bytes before trailing white space is stripped. The 'c' row, 32508 'c's
// plus four spaces, is cut right after the spaces, which are then removed. The last row shows a
// high byte written as UTF-8.
TEST_F(TraceTest, LongMessagesAreCutAndTrailingWhiteSpaceStripped) {
  g_debug.trace = 1;
  const struct {
    std::string message;
    std::string printed;
  } table[] = {
      {std::string(40000, 'a'), std::string(32512, 'a')},
      {std::string(32512, 'b'), std::string(32512, 'b')},
      {std::string(32508, 'c') + "    " + std::string(100, 'd'), std::string(32508, 'c')},
      {"text \t\r\n\v\f", "text"},
      {" \n", ""},
      {"", ""},
      {"N\xe3o", "N\xc3\xa3o"},
  };
  for (const auto& row : table) {
    testing::internal::CaptureStdout();
    trace_printf("%s", row.message.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    // Everything after the single prefix is the printed text.
    const size_t colon = out.find("]: ");
    ASSERT_NE(std::string::npos, colon);
    EXPECT_EQ(row.printed, out.substr(colon + 3)) << row.message.substr(0, 20);
  }
}

TEST_F(TraceTest, NullFormatPrintsAnEmptyLine) {
  g_debug.trace = 1;
  testing::internal::CaptureStdout();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  // A null format still prints the counter prefix, with empty text.
  trace_printf(nullptr);
#pragma GCC diagnostic pop
  const std::string out = testing::internal::GetCapturedStdout();
  const auto lines = TraceLines(out);
  ASSERT_EQ(1u, lines.size()) << out;
  EXPECT_EQ("", lines[0].second);
}

// Each line must come out whole under its own prefix, and each thread's lines must keep their
// order.
TEST_F(TraceTest, LinesFromManyThreadsNeverInterleave) {
  g_debug.trace = 1;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) trace_printf("<%d:%d>", t, i);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string out = testing::internal::GetCapturedStdout();
  const auto lines = TraceLines(out);
  EXPECT_EQ(800u, lines.size());
  std::vector<int> next(4, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(2, sscanf(line.second.c_str(), "<%d:%d>", &t, &i)) << line.second;
    ASSERT_TRUE(t >= 0 && t < 4);
    EXPECT_EQ(next[t]++, i);
    EXPECT_EQ("<" + std::to_string(t) + ":" + std::to_string(i) + ">", line.second);
  }
}

}  // namespace
