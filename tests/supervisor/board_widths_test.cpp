// Values that a 32-bit board's long, size_t or time_t would cut: the instance
// sets chosen for 1 to 16 GiB boards from the machine's memory, file sizes
// and a log past 2 and 4 GiB, and times after 2038 in the status file. Every
// case holds on every architecture; a build for a 32-bit board whose types
// are too narrow fails them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "supervisor/VORNWd_catalog.h"
#include "supervisor/VORNWd_records.h"
#include "supervisor/VORNWd_telephony_logclean.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"
#include "utils/u_log.h"
#include "utils/u_result.h"

namespace VORN {
namespace {

constexpr std::uint64_t kGiB = 1073741824ULL;

// A sparse file of size bytes: it takes no room on the test's tmpfs.
void MakeSparse(const std::string& path, std::uint64_t size) {
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size))) << "off_t of 64 bits";
  close(fd);
}

std::uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : ~0ULL;
}

// The machine's memory from its pages, and the FastCGI and media instances it
// starts (strictly more memory than an instance's threshold).
TEST(BoardWidths, InstanceSetsFollowTheBoardsMemory) {
  struct Case {
    long pages;
    long page_size;
    std::uint64_t bytes;
    std::vector<std::string> fcgi;
    std::vector<std::string> media;
  } cases[] = {
      {262144, 4096, 1 * kGiB, {"-port 9190"}, {"-port 59002"}},
      {524288, 4096, 2 * kGiB, {"-port 9190", "-port 9191"}, {"-port 59002"}},
      {1048576, 4096, 4 * kGiB, {"-port 9190", "-port 9191"}, {"-port 59002"}},
      {1310720,
       4096,
       5 * kGiB,  // 5 GiB: past what 32 bits hold
       {"-port 9190", "-port 9191", "-port 9192"},
       {"-port 59002", "-port 59003 -only-detect"}},
      {81920,
       65536,
       5 * kGiB,  // the same with an arm64 kernel's 64 KiB pages
       {"-port 9190", "-port 9191", "-port 9192"},
       {"-port 59002", "-port 59003 -only-detect"}},
      {2097152,
       4096,
       8 * kGiB,
       {"-port 9190", "-port 9191", "-port 9192"},
       {"-port 59002", "-port 59003 -only-detect"}},
      {4194304,
       4096,
       16 * kGiB,
       {"-port 9190", "-port 9191", "-port 9192", "-port 9193"},
       {"-port 59002", "-port 59003 -only-detect", "-port 59004 -only-detect"}},
      {4194305,
       4096,
       16 * kGiB + 4096,
       {"-port 9190", "-port 9191", "-port 9192", "-port 9193"},
       {"-port 59002", "-port 59003 -only-detect", "-port 59004 -only-detect",
        "-port 59005 -only-detect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::uint64_t memory = detail::MemoryBytes(c.pages, c.page_size);
    EXPECT_EQ(c.bytes, memory);
    EXPECT_EQ(c.fcgi, InstanceArgs(*Service(tpSVC::ardex_fcgi).instances, memory));
    EXPECT_EQ(c.media, InstanceArgs(*Service(tpSVC::tembra).instances, memory));
  }
}

class BigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vorn-wide-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ));
    dir_ = templ;
  }
  std::string dir_;
};

TEST_F(BigFileTest, SizesPastTwoAndFourGiB) {
  for (std::uint64_t size : {2 * kGiB + 1, 4 * kGiB + 100, 5 * kGiB}) {
    SCOPED_TRACE(size);
    const std::string path = dir_ + "/big";
    MakeSparse(path, size);
    EXPECT_EQ(static_cast<std::int64_t>(size), u_FileSize(path.c_str()));
    EXPECT_EQ(static_cast<std::int64_t>(size), sPath::FileSize(u_string(path.c_str())));
  }
}

// A log left past 2 or 4 GiB (by a former build, or another writer) is
// rolled by its next record, never appended to for ever.
TEST_F(BigFileTest, LogPastTheLimitRollsOnItsNextRecord) {
  for (std::uint64_t size : {2 * kGiB + 1, 4 * kGiB + 100}) {
    SCOPED_TRACE(size);
    const std::string path = dir_ + "/vorn-wd.log";
    unlink(path.c_str());
    unlink((dir_ + "/vorn-wd.1.log").c_str());
    MakeSparse(path, size);
    ASSERT_EQ(RESULT_OK, log::Init(path.c_str(), false));
    LOGI << "the next record";
    EXPECT_EQ(size, SizeOf(dir_ + "/vorn-wd.1.log"));
    EXPECT_LT(SizeOf(path), 1000u);
  }
}

TEST_F(BigFileTest, LogCleanerEmptiesServerLogsPastTwoGiB) {
  const std::string path = dir_ + "/messages";
  MakeSparse(path, 3 * kGiB);
  const char* files[] = {path.c_str()};
  CleanLogFiles(files, 1, 2097152);
  EXPECT_EQ(0u, SizeOf(path));
}

// Times after January 2038 (2100-01-01 here) and a start count past 2^31 in
// the records and the status file, and the clock of the build that gives them.
TEST(BoardWidths, StatusFileKeepsTimesAfter2038) {
  EXPECT_EQ(8u, sizeof(time_t)) << "the clock itself must pass 2038";
  constexpr std::int64_t k2100 = 4102444800LL;
  detail::RunRecordBook book;
  const detail::Mono now = std::chrono::steady_clock::now();
  book.Started("olvex.exe", k2100, now);
  book.Ended("olvex.exe", 9, k2100 + 60);
  std::uint64_t version;
  detail::Mono expiry;
  tpSTATUS_FILE file;
  file.pid = 812;
  file.pid_start = 5000000000ULL;  // a board up for 1.5 years at 100 ticks a second
  file.daemon_started = k2100 - 3600;
  file.written = k2100 + 61;
  file.records = book.Snapshot(now, &version, &expiry);
  ASSERT_EQ(1u, file.records.size());
  EXPECT_EQ(k2100, file.records[0].last_start);
  EXPECT_EQ(k2100 + 60, file.records[0].last_end);
  file.records[0].starts = 3000000000LL;  // past a 32-bit long, read back whole

  tpSTATUS_FILE back;
  std::string err;
  ASSERT_TRUE(ParseStatusFile(StatusFileText(file), &back, &err)) << err;
  EXPECT_EQ(file.pid_start, back.pid_start);
  EXPECT_EQ(file.daemon_started, back.daemon_started);
  EXPECT_EQ(file.written, back.written);
  EXPECT_EQ(file.records, back.records);
  EXPECT_EQ(3000000000LL, back.records[0].starts);
}

}  // namespace
}  // namespace VORN
