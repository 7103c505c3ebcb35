/*
 * Tests for the managed file-name layer: drive-letter and plain names mapped to Linux paths, the
 * length limits on the mapped result, directory creation through FS_mkdir and its debug trace, and
 * FS_Init. The ManagedNames fixture fixes a startup directory and derives the expected data-card
 * root from the application data path. The mapping cases therefore compare against card_ rather
 * than a fixed string. Map wraps the u_string form of QOR_FS_GetFullTargetName. The mkdir tests
 * create real directories under /tmp, the card root and the working directory, so they depend on
 * the file system they run in.
 */
#include "hal/hal_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/output.h"
#include "utils/sPath.h"
#include "utils/u_debug.h"
#include "utils/u_result.h"

namespace {

using vorn_test::StdoutCapture;

class ManagedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixing the startup directory before the data path is read makes AppDataPath give the same
    // root on each run. card_ is that root plus the card subdirectory that S: and letterless names
    // are mapped under.
    u_App_SetStartupDir("/opt/Dravona/app/vorn-wd");
    card_ = VORN::sPath::AppDataPath().str() + "brisal/SDCARD/";
    // The data path must be a non-empty prefix; otherwise card_ would be only the relative
    // subdirectory.
    ASSERT_GT(card_.size(), std::string("brisal/SDCARD/").size());
  }
  std::string card_;
};

std::string Map(const char* name, int* rc = nullptr) {
  // Seeding the output with "stale" lets the refusal tests check that a failed mapping empties the
  // output instead of leaving earlier text.
  VORN::u_string out = "stale";
  int r = QOR_FS_GetFullTargetName(name, out);
  if (rc) *rc = r;
  return out.str();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Uses lstat, not stat, so a dangling link at the path also counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST_F(ManagedNames, DriveLettersAndPlainNamesMapToLinuxPaths) {
  struct Case {
    const char* name;
    std::string expected;
  };
  // Going by the expected values, S: and U: names are upper-cased with backslashes turned into
  // slashes, while absolute names, R: names and letterless names keep their case.
  const Case cases[] = {
      {"S:logs/a.txt", card_ + "LOGS/A.TXT"},
      {"S:/\\logs", card_ + "LOGS"},  // leading separators of the rest are skipped
      {"U:\\dir\\f.dat", "/mnt/pen1/DIR/F.DAT"},
      {"U:", "/mnt/pen1/"},
      {"/var/log/nginx/", "/var/log/nginx/"},
      {"/var/log\\nginx", "/var/log/nginx"},
      {"R:/tmp\\x", "/tmp/x"},
      {"R:/tmp/sub/", "/tmp/sub/"},
      {"R:rel", "rel"},                // no separator: the text alone
      {"data/x", card_ + "data/x"},    // letter case kept without a drive letter
      {"s:lower", card_ + "s:lower"},  // drive letters are capitals
      {"Sx", card_ + "Sx"},
      {"\\\\srv", card_ + "srv"},
  };
  for (const Case& c : cases) {
    int rc = -1;
    EXPECT_EQ(Map(c.name, &rc), c.expected) << c.name;
    EXPECT_EQ(rc, RESULT_OK) << c.name;
  }
}

TEST(ManagedNameMapping, TheDataCardRootIsTheCallersChoice) {
  VORN::u_string out;
  EXPECT_EQ(FS_MapName("S:a\\b", "/card/", out), RESULT_OK);
  EXPECT_EQ(out.str(), "/card/A/B");
  EXPECT_EQ(FS_MapName("x/y", "/card/", out), RESULT_OK);
  EXPECT_EQ(out.str(), "/card/x/y");
  EXPECT_EQ(FS_MapName("U:x", nullptr, out), RESULT_OK);
  EXPECT_EQ(out.str(), "/mnt/pen1/X");
}

TEST_F(ManagedNames, ShortOrMissingNamesAreRefused) {
  // A null name, an empty one and a single character are each refused with RESULT_ERROR and an
  // emptied output.
  for (const char* name : {static_cast<const char*>(nullptr), "", "S"}) {
    int rc = -1;
    EXPECT_EQ(Map(name, &rc), "");
    EXPECT_EQ(rc, RESULT_ERROR);
  }
  char out[16] = "stale";
  // The char-buffer overload takes the buffer size. "x" is refused even with room to spare and
  // leaves an empty string, and a null buffer is refused outright.
  EXPECT_EQ(QOR_FS_GetFullTargetName("x", out, sizeof out), RESULT_ERROR);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(QOR_FS_GetFullTargetName("/tmp/x", nullptr, 100), RESULT_ERROR);
}

TEST_F(ManagedNames, NamesThatDoNotFitAreRefusedWithoutTouchingPastTheBuffer) {
  // 511 characters fit (with the terminator, 512); 512 do not.
  std::string fits = "/" + std::string(510, 'a');
  std::string too_long = fits + "b";
  int rc = -1;
  EXPECT_EQ(Map(fits.c_str(), &rc), fits);
  EXPECT_EQ(rc, RESULT_OK);
  EXPECT_EQ(Map(too_long.c_str(), &rc), "");
  EXPECT_EQ(rc, RESULT_LENGHT_ERROR);
  EXPECT_EQ(Map(("S:" + std::string(5000, 'z')).c_str(), &rc), "");
  EXPECT_EQ(rc, RESULT_LENGHT_ERROR);

  // A caller's buffer one byte short of the path and its terminator.
  char small[9];
  memset(small, 'q', sizeof small);
  // The 9-character path needs a 10th byte for its terminator, so 9 bytes fail. The 'q' fill shows
  // that the call writes only an empty string into the buffer.
  EXPECT_EQ(QOR_FS_GetFullTargetName("/tmp/abcd", small, 9), RESULT_LENGHT_ERROR);
  EXPECT_STREQ(small, "");
  char exact[10];
  EXPECT_EQ(QOR_FS_GetFullTargetName("/tmp/abcd", exact, sizeof exact), RESULT_OK);
  EXPECT_STREQ(exact, "/tmp/abcd");
}

TEST_F(ManagedNames, MkdirCreatesTheDirectoryWithItsParents) {
  EXPECT_EQ(FS_mkdir("/var/log/nginx/"), 0);
  EXPECT_TRUE(IsDirectory("/var/log/nginx"));
  EXPECT_EQ(FS_mkdir("/tmp/fs-a/b/c"), 0);
  EXPECT_TRUE(IsDirectory("/tmp/fs-a/b/c"));
  EXPECT_EQ(FS_mkdir("/tmp/fs-a/b/c"), 0);  // already there
  EXPECT_EQ(FS_mkdir("S:cards/one"), 0);
  EXPECT_TRUE(IsDirectory(card_ + "CARDS/ONE"));
}

TEST_F(ManagedNames, MkdirCreatesExactlyOneDirectoryWhateverTheNameHolds) {
  // Each name carries spaces, quotes or shell metacharacters. The trace test shows FS_mkdir runs
  // mkdir -p -- with the path in single quotes, and these cases check that each name stays one
  // directory.
  const std::string names[] = {
      "/tmp/fs q/two words",
      "/tmp/fs q/semi;touch /tmp/fs-pwned",
      "/tmp/fs q/$(touch /tmp/fs-pwned)",
      "/tmp/fs q/`touch /tmp/fs-pwned`",
      "/tmp/fs q/it's \"quoted\"",
      "/tmp/fs q/star*&|>x",
      "R:-p",  // would be an option without the end-of-options mark
  };
  for (const std::string& name : names) {
    EXPECT_EQ(FS_mkdir(name.c_str()), 0) << name;
    std::string path = name.rfind("R:", 0) == 0 ? name.substr(2) : name;
    EXPECT_TRUE(IsDirectory(path)) << name;
  }
  // No embedded command ran, and no name was split at a space or a semicolon.
  EXPECT_FALSE(Exists("/tmp/fs-pwned"));
  EXPECT_FALSE(Exists("/tmp/fs"));
  EXPECT_FALSE(Exists("/tmp/fs q/two"));
  EXPECT_FALSE(Exists("/tmp/fs q/semi"));
  // R:-p maps to the relative path -p, so a directory of that name is left in the working
  // directory; it is removed here.
  unlink("-p");
  rmdir("-p");
}

TEST_F(ManagedNames, MkdirReportsFailure) {
  ASSERT_EQ(system("touch /tmp/fs-file"), 0);
  EXPECT_EQ(FS_mkdir("/tmp/fs-file/sub"), 1);  // a file is in the way
  EXPECT_EQ(FS_mkdir("x"), 1);                 // cannot be mapped
  EXPECT_EQ(FS_mkdir(nullptr), 1);
  // "/tmp/" plus 600 characters exceeds the 512-byte limit, so mapping fails and FS_mkdir returns
  // 1.
  EXPECT_EQ(FS_mkdir(("/tmp/" + std::string(600, 'l')).c_str()), 1);
}

TEST_F(ManagedNames, FileSystemDebugTracesTheMappingAndTheCommand) {
  // g_debug is global, so it is saved and restored around each capture to keep these switches out
  // of later tests.
  tpDEBUG_SWITCHES saved = g_debug;
  g_debug.trace = 1;
  g_debug.fs = 1;
  std::string out;
  {
    StdoutCapture capture;
    EXPECT_EQ(FS_mkdir("/tmp/fs-traced/x"), 0);
    VORN::u_string ignored;
    EXPECT_EQ(QOR_FS_GetFullTargetName("S:abc", ignored), RESULT_OK);
    out = capture.Text();
  }
  g_debug = saved;
  EXPECT_NE(out.find("QOR_FS_GetFullTargetName"), std::string::npos) << out;
  EXPECT_NE(out.find("FS_mkdir> cmd: mkdir -p -- '/tmp/fs-traced/x'"), std::string::npos) << out;
  EXPECT_NE(out.find("DISCO S:"), std::string::npos) << out;

  // With the switch off, nothing is traced.
  g_debug.trace = 1;
  // The trace switch alone is not enough: file-system lines also need the fs switch.
  g_debug.fs = 0;
  {
    StdoutCapture capture;
    EXPECT_EQ(FS_mkdir("/tmp/fs-quiet"), 0);
    out = capture.Text();
  }
  g_debug = saved;
  EXPECT_EQ(out, "");
}

TEST(ManagedFileSystem, InitEmptiesTheRegistry) {
  // FS_Init returns 0 and leaves no pen device name and no open files.
  EXPECT_EQ(FS_Init(), 0);
  EXPECT_STREQ(FS_PenDeviceName(), "");
  EXPECT_EQ(FS_OpenCount(), 0);
}
