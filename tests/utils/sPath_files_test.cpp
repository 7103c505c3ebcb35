/*
 * Exercises the file helpers of sPath and the u_File* functions against real files under a scratch
 * directory in /tmp. It covers existence and size checks, deletion, whole-file reads, replacement
 * through a sibling ".tmp.writing" temporary, and bounded reads of regular files. Small local
 * helpers write, read and stat files directly with stdio and POSIX calls, so each expectation is
 * checked apart from the code under test. The Files fixture sets the umask to 022 for every test
 * and restores the old mask afterwards. Some tests mount small tmpfs instances or run calls on
 * threads to catch calls that block.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/stack_use.h"
#include "utils/sPath.h"
#include "utils/u_result.h"

using VORN::sPath;
using VORN::u_string;

namespace {

// Shared scratch root that is never removed, so names from earlier runs may remain; tests
// overwrite or unlink their own names before relying on them.
const char kDir[] = "/tmp/files-test";

// Builds a path below kDir, and the name may hold slashes; for example, P("fulldir/inner") gives
// "/tmp/files-test/fulldir/inner".
std::string P(const char* name) { return std::string(kDir) + "/" + name; }

// Writes the bytes exactly, zero bytes included, and truncates any existing file. A fatal ASSERT
// in a void helper returns only from Put, so the calling test goes on after a failure recorded
// here.
void Put(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// Reads the whole file in binary mode. A file that cannot be opened yields "<missing>", which no
// test writes as content, so a missing target is told apart from an empty one.
std::string Get(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

// Uses lstat, so a dangling or planted symlink counts as present and a leftover temporary link
// fails the not-exists checks.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Keeps only the permission bits; if stat fails, the zero-initialised struct gives 0.
mode_t Mode(const std::string& path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class Files : public ::testing::Test {
 protected:
  // mkdir fails harmlessly when the directory is already there. umask returns the previous mask,
  // which TearDown puts back so later tests see the original.
  void SetUp() override {
    mkdir(kDir, 0755);
    old_umask_ = umask(022);
  }
  void TearDown() override { umask(old_umask_); }
  mode_t old_umask_ = 0;
};

}  // namespace

TEST_F(Files, ExistsAndSize) {
  Put(P("empty"), "");
  Put(P("text"), std::string(20000, 't'));
  struct Case {
    std::string path;
    int exists;
    long size;
  } cases[] = {
      {P("missing"), 0, -1},
      {P("empty"), 1, 0},
      {P("text"), 1, 20000},
      {kDir, 1, -2 /* any */},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u_FileExists(c.path.c_str()), c.exists) << c.path;
    EXPECT_EQ(sPath::FileExists(u_string(c.path)), c.exists == 1) << c.path;
    // A size of -2 marks the directory row, whose reported size is left unchecked; a missing file
    // must report -1 from both APIs.
    if (c.size != -2) {
      EXPECT_EQ(u_FileSize(c.path.c_str()), c.size) << c.path;
      EXPECT_EQ(sPath::FileSize(u_string(c.path)), c.size) << c.path;
    }
  }
  // A null path is treated as missing: it does not exist and its size is -1.
  EXPECT_EQ(u_FileExists(nullptr), 0);
  EXPECT_EQ(u_FileSize(nullptr), -1);
}

TEST_F(Files, Delete) {
  Put(P("gone"), "x");
  mkdir(P("emptydir").c_str(), 0755);
  mkdir(P("fulldir").c_str(), 0755);
  Put(P("fulldir/inner"), "x");
  sPath::FileDelete(u_string(P("gone")));
  sPath::FileDelete(u_string(P("emptydir")));
  sPath::FileDelete(u_string(P("fulldir")));
  sPath::FileDelete(u_string(P("never-there")));
  EXPECT_FALSE(Exists(P("gone")));
  EXPECT_FALSE(Exists(P("emptydir")));
  // fulldir still holds a file, so FileDelete is expected to remove files and empty directories
  // but not to recurse. The call on a name never created must simply return.
  EXPECT_TRUE(Exists(P("fulldir/inner")));
}

TEST_F(Files, ReadAllText) {
  std::string big;
  // Appends numbered lines until there are at least 20000 bytes, then cuts to exactly 20000, so
  // the text spans more than one 8192-byte chunk and may end mid-line.
  for (int i = 0; big.size() < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  big.resize(20000);
  Put(P("big"), big);
  EXPECT_EQ(sPath::ReadAllText(P("big").c_str()).str(), big);
  EXPECT_EQ(sPath::ReadAllText(P("missing").c_str()).str(), "");
  // A directory and a null path both read as empty text, with no error reported through the return
  // value.
  EXPECT_EQ(sPath::ReadAllText(kDir).str(), "");
  EXPECT_EQ(sPath::ReadAllText(nullptr).str(), "");

  // A zero byte ends its chunk's contribution; the next chunk still counts.
  std::string chunk1 = "head" + std::string(1, '\0') + std::string(8192 - 5, 'd');
  // chunk1 is exactly 8192 bytes (4 + 1 + 8187). The zero at offset 4 drops the "d"s after it, and
  // "tail" arrives in the next chunk, which gives "headtail".
  Put(P("zero"), chunk1 + "tail");
  EXPECT_EQ(sPath::ReadAllText(P("zero").c_str()).str(), "headtail");

  // The read buffer is not on the caller's stack: a thread that reads a file
  // once would keep those pages resident for good.
  size_t used = vorn_test::StackBytesUsed([] { (void)sPath::ReadAllText(P("big").c_str()); });
  if (vorn_test::kStackMeasurable) {
    EXPECT_LT(used, 4096u);
  }
}

TEST_F(Files, AtomicWriteReplacesContent) {
  struct Case {
    std::string text;
  } cases[] = {{""}, {"new content\n"}, {std::string("bin\0ary\0", 8)}, {std::string(100000, 'b')}};
  for (const auto& c : cases) {
    Put(P("target"), "old");
    ASSERT_EQ(sPath::WriteAllTextAtomic(P("target").c_str(), u_string(c.text)), RESULT_OK);
    EXPECT_EQ(Get(P("target")), c.text);
    // The temporary is the target name plus ".tmp.writing", and it must be gone after a successful
    // write.
    EXPECT_FALSE(Exists(P("target.tmp.writing")));
  }
  // After the loop, the last case of 100000 bytes is what the file holds.
  EXPECT_EQ(u_FileSize(P("target").c_str()), 100000);
  // A target that did not exist is created, even with empty text.
  ASSERT_EQ(sPath::WriteAllTextAtomic(P("fresh").c_str(), u_string("")), RESULT_OK);
  EXPECT_EQ(u_FileSize(P("fresh").c_str()), 0);
}

TEST_F(Files, AtomicWriteReplacesALeftoverTemporary) {
  // The leftover is longer than "ok", so reusing it without truncation would leave trailing
  // garbage in cfg.
  Put(P("cfg.tmp.writing"), "half-written garbage from a crash that is longer than the new text");
  ASSERT_EQ(sPath::WriteAllTextAtomic(P("cfg").c_str(), u_string("ok")), RESULT_OK);
  EXPECT_EQ(Get(P("cfg")), "ok");
  EXPECT_FALSE(Exists(P("cfg.tmp.writing")));

  // A link planted under the temporary name is never written through.
  Put(P("victim"), "precious");
  // link.tmp.writing is a symlink to victim. The write must replace the link, not follow it, so
  // victim keeps "precious" and link receives "data".
  ASSERT_EQ(symlink(P("victim").c_str(), P("link.tmp.writing").c_str()), 0);
  ASSERT_EQ(sPath::WriteAllTextAtomic(P("link").c_str(), u_string("data")), RESULT_OK);
  EXPECT_EQ(Get(P("victim")), "precious");
  EXPECT_EQ(Get(P("link")), "data");
}

TEST_F(Files, AtomicWriteModes) {
  struct Case {
    mode_t umask_value;
    int mode;
    mode_t expected;
  } cases[] = {
      {022, -1, 0644}, {027, -1, 0640},   {0, -1, 0666},      // plain: 0666 less the umask
      {0, 0600, 0600}, {022, 0600, 0600}, {077, 0644, 0644},  // exact whatever the umask
      {0, 0400, 0400},
  };
  // With no mode argument, the file gets 0666 less the umask; for example, umask 027 gives 0640.
  // With a mode argument, it gets exactly that mode: 0644 under umask 077, and 0400 even though
  // the owner then cannot write.
  for (const auto& c : cases) {
    umask(c.umask_value);
    std::string path = P("moded");
    ::unlink(path.c_str());
    // Unlinking first makes the mode come from the new file alone. A c.mode of -1 selects the
    // overload without a mode.
    int rc = c.mode < 0 ? sPath::WriteAllTextAtomic(path.c_str(), u_string("secret"))
                        : sPath::WriteAllTextAtomic(path.c_str(), u_string("secret"),
                                                    static_cast<mode_t>(c.mode));
    ASSERT_EQ(rc, RESULT_OK);
    // Printed in octal, so a failure message reads like the table.
    EXPECT_EQ(Mode(path), c.expected) << std::oct << c.umask_value << " " << c.mode;
    EXPECT_EQ(Get(path), "secret");
  }
  // Replacing an open file does not inherit its mode either.
  Put(P("key.pem"), "old");
  // The old file is 0644, and the replacement must come out 0600 rather than keep the old mode.
  chmod(P("key.pem").c_str(), 0644);
  ASSERT_EQ(sPath::WriteAllTextAtomic(P("key.pem").c_str(), u_string("private"), 0600), RESULT_OK);
  EXPECT_EQ(Mode(P("key.pem")), 0600u);
}

TEST_F(Files, AtomicWriteFailures) {
  // Failures before any temporary exists (missing parent, null path or empty path) report
  // RESULT_EOF.
  EXPECT_EQ(sPath::WriteAllTextAtomic(P("no/such/dir/file").c_str(), u_string("x")), RESULT_EOF);
  EXPECT_EQ(sPath::WriteAllTextAtomic(nullptr, u_string("x")), RESULT_EOF);
  EXPECT_EQ(sPath::WriteAllTextAtomic("", u_string("x")), RESULT_EOF);

  // A rename that cannot happen (the target is a non-empty directory).
  mkdir(P("isdir").c_str(), 0755);
  Put(P("isdir/keep"), "x");
  // Renaming onto a non-empty directory fails after the temporary was written, which gives
  // RESULT_FILE_ERROR. The temporary must be removed, and the directory's content left untouched.
  EXPECT_EQ(sPath::WriteAllTextAtomic(P("isdir").c_str(), u_string("x")), RESULT_FILE_ERROR);
  EXPECT_FALSE(Exists(P("isdir.tmp.writing")));
  EXPECT_EQ(Get(P("isdir/keep")), "x");

  // A read-only file system: the temporary cannot be created.
  std::string ro = P("ro");
  mkdir(ro.c_str(), 0755);
  ASSERT_EQ(mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0) << errno;
  // On the read-only mount the temporary cannot be created, and this is reported like a missing
  // directory, as RESULT_EOF.
  EXPECT_EQ(sPath::WriteAllTextAtomic((ro + "/f").c_str(), u_string("x")), RESULT_EOF);
  umount(ro.c_str());
}

TEST_F(Files, AtomicWriteOnAFullDiskKeepsTheOldFile) {
  std::string full = P("full");
  mkdir(full.c_str(), 0755);
  // A 64 KiB tmpfs makes running out of space certain for the 256 KiB write below.
  ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k"), 0) << errno;
  std::string target = full + "/state.json";
  ASSERT_EQ(sPath::WriteAllTextAtomic(target.c_str(), u_string("{\"old\":true}")), RESULT_OK);
  for (int with_mode = 0; with_mode < 2; ++with_mode) {
    // Both overloads are tried. Each must return RESULT_FILE_WRITE_ERROR, keep the old JSON and
    // leave no partial temporary behind.
    u_string huge(std::string(256 * 1024, 'h'));
    int rc = with_mode ? sPath::WriteAllTextAtomic(target.c_str(), huge, 0600)
                       : sPath::WriteAllTextAtomic(target.c_str(), huge);
    EXPECT_EQ(rc, RESULT_FILE_WRITE_ERROR);
    EXPECT_EQ(Get(target), "{\"old\":true}");
    EXPECT_FALSE(Exists(target + ".tmp.writing"));
  }
  // The space is given back: a small write still works.
  EXPECT_EQ(sPath::WriteAllTextAtomic(target.c_str(), u_string("{\"new\":1}")), RESULT_OK);
  EXPECT_EQ(Get(target), "{\"new\":1}");
  umount(full.c_str());
}

namespace {

// Runs f on a thread of its own and reports whether it came back within
// seconds; a FIFO at fifo is opened from the other side to let a stuck
// reader go (a device read without end is left running: the test has failed).
template <typename F>
bool ReturnsWithin(double seconds, F f, const std::string& fifo = std::string()) {
  std::atomic<bool> done{false};
  std::thread t([&done, f] {
    f();
    done = true;
  });
  // Polls every 10 ms, so 5 seconds means up to 500 polls before the call is judged stuck.
  for (int i = 0; i < seconds * 100 && !done; ++i) usleep(10000);
  if (done) {
    t.join();
    return true;
  }
  if (!fifo.empty()) {
    // A non-blocking write-side open gives a reader blocked in its own open a writer, so the
    // thread can finish and be joined; a failed open (w < 0) is tolerated.
    const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    t.join();
    if (w >= 0) close(w);
  } else {
    t.detach();
  }
  return false;
}

}  // namespace

// Something other than a regular file where the daemon reads: a FIFO with no
// writer, a device that never ends, a directory. Nothing waits, nothing reads
// without end; a FIFO still "exists" (the test opens for reading).
TEST_F(Files, ReadsNeverWaitOnAFifoNorReadADeviceWithoutEnd) {
  // Builds the odd entries with the shell. rm -rf runs first because mkfifo and ln -s fail on
  // names left by an earlier run.
  ASSERT_EQ(0, system("rm -rf /tmp/files-test/odd && mkdir -p /tmp/files-test/odd/dir && "
                      "mkfifo /tmp/files-test/odd/fifo && "
                      "ln -s /dev/zero /tmp/files-test/odd/zero && "
                      "ln -s /dev/urandom /tmp/files-test/odd/urandom"));
  const struct {
    const char* name;
    int exists;
  } cases[] = {{"fifo", 1}, {"zero", 1}, {"urandom", 1}, {"dir", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/tmp/files-test/odd/") + c.name;
    // Only the FIFO case passes its path, so ReturnsWithin knows it can release a stuck reader.
    const std::string fifo = std::string(c.name) == "fifo" ? path : std::string();
    int exists = -1;
    // text and bounded start as "x", so the later "" expectations show that each call cleared its
    // output.
    u_string text("x");
    int rc = -1;
    u_string bounded("x");
    EXPECT_TRUE(ReturnsWithin(
        5, [&] { exists = u_FileExists(path.c_str()); }, fifo));
    EXPECT_TRUE(ReturnsWithin(
        5, [&] { (void)u_FileSize(path.c_str()); }, fifo));
    EXPECT_TRUE(ReturnsWithin(
        5, [&] { text = sPath::ReadAllText(path.c_str()); }, fifo));
    EXPECT_TRUE(ReturnsWithin(
        5, [&] { rc = sPath::ReadRegularFile(path.c_str(), 1024, bounded); }, fifo));
    // Every entry counts as existing, yet none yields text: ReadAllText returns empty, and
    // ReadRegularFile refuses with RESULT_FILE_OPEN_ERROR.
    EXPECT_EQ(c.exists, exists);
    EXPECT_EQ("", text.str());
    EXPECT_EQ(RESULT_FILE_OPEN_ERROR, rc);
    EXPECT_EQ("", bounded.str());
  }
  // A FIFO's size is -1, the same as a missing file.
  EXPECT_EQ(-1, u_FileSize("/tmp/files-test/odd/fifo"));
}

TEST_F(Files, ReadRegularFileTakesWholeFilesUpToItsLimit) {
  // Three bytes with a zero in the middle, to show that the bounded read keeps binary content.
  Put(P("small"), std::string("a\0b", 3));
  Put(P("limit"), std::string(1024, 'l'));
  Put(P("over"), std::string(1025, 'o'));
  // -f replaces a link left by an earlier run.
  ASSERT_EQ(0, system("ln -sf /tmp/files-test/small /tmp/files-test/link-to-small"));
  const struct {
    const char* name;
    int rc;
    size_t length;
  } cases[] = {
      {"small", RESULT_OK, 3},  // zero bytes kept
      {"limit", RESULT_OK, 1024},
      {"over", RESULT_LENGHT_ERROR, 0},
      {"link-to-small", RESULT_OK, 3},  // a read follows links; only writes refuse them
      {"missing", RESULT_FILE_OPEN_ERROR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u_string text("x");
    // The limit of 1024 is inclusive: 1024 bytes are read whole, while 1025 gives
    // RESULT_LENGHT_ERROR. text starts as "x", so every failing case must clear it to length 0.
    EXPECT_EQ(c.rc, sPath::ReadRegularFile(P(c.name).c_str(), 1024, text));
    EXPECT_EQ(c.length, text.length());
  }
}
