// Directory utilities: native recursive creation, directory tests, the shell
// quoting function and creation through the shell with hostile paths.
#include "utils/sStorage.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "utils/u_result.h"

namespace {

using VORN::sStorage;

// Uses lstat, so a symlink to a directory does not count here, unlike DirectoryExists.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t ModeOf(const std::string& path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Every name below dir, recursively, relative to dir.
std::set<std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.insert(prefix + name);
    // Recurses only into real directories, because IsDirectory uses lstat. A symlink to dir_ is
    // listed but not followed, so there is no endless loop.
    if (IsDirectory(dir + "/" + name)) {
      for (const std::string& sub : Tree(dir + "/" + name, prefix + name + "/")) names.insert(sub);
    }
  }
  closedir(d);
  return names;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place and creates a fresh directory for each test, so templ holds
    // its path afterwards.
    char templ[] = "/tmp/vorn-storage-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ));
    dir_ = templ;
    old_mask_ = umask(022);
  }
  void TearDown() override {
    umask(old_mask_);
    // Some tests chdir into dir_; returning to / keeps a later test from running relative to a
    // removed or foreign directory.
    ASSERT_EQ(0, chdir("/"));
  }
  std::string dir_;
  mode_t old_mask_ = 0;
};

TEST_F(StorageTest, CreatesEveryLevelOfAnAbsolutePath) {
  const struct {
    std::string path;
    std::set<std::string> tree;
  } table[] = {
      {dir_ + "/a/b/c", {"a", "a/b", "a/b/c"}},
      {dir_ + "//x///y//", {"x", "x/y"}},
      {dir_ + "/a/b/d/", {"a", "a/b", "a/b/c", "a/b/d"}},
  };
  // Rows run in order over the same dir_. Repeated and trailing slashes must collapse, and the
  // third row adds d beside the c made by the first row.
  for (const auto& row : table) {
    EXPECT_EQ(0, sStorage::CreateDirectory(row.path.c_str(), false));
    EXPECT_TRUE(sStorage::DirectoryExists(row.path)) << row.path;
  }
  EXPECT_EQ((std::set<std::string>{"a", "a/b", "a/b/c", "a/b/d", "x", "x/y"}), Tree(dir_));
  EXPECT_EQ(0755u, ModeOf(dir_ + "/a/b/c"));  // 0775 less the creation mask
}

TEST_F(StorageTest, RelativePathIsCreatedBelowTheWorkingDirectory) {
  ASSERT_EQ(0, chdir(dir_.c_str()));
  // The relative path is resolved from the working directory set by chdir above.
  EXPECT_EQ(0, sStorage::CreateDirectory(VORN::u_string("rel/one"), true));
  EXPECT_TRUE(IsDirectory(dir_ + "/rel/one"));
  EXPECT_EQ((std::set<std::string>{"rel", "rel/one"}), Tree(dir_));
}

TEST_F(StorageTest, ExistingPathIsLeftAsItIs) {
  const std::string path = dir_ + "/keep/me";
  // Made 0700 so that a reapplied default mode would show. Both values of the second argument must
  // leave the mode and content alone.
  ASSERT_EQ(0, system(("mkdir -p '" + path + "' && chmod 0700 '" + path + "'").c_str()));
  std::ofstream(path + "/file") << "content";
  for (bool skip : {true, false}) {
    EXPECT_EQ(0, sStorage::CreateDirectory(path.c_str(), skip));
    EXPECT_EQ(0700u, ModeOf(path));
    EXPECT_EQ((std::set<std::string>{"keep", "keep/me", "keep/me/file"}), Tree(dir_));
  }
}

TEST_F(StorageTest, FailuresAreSilentAndReturnZero) {
  std::ofstream(dir_ + "/file") << "x";
  // A path through a regular file cannot be created, yet the result is still 0, as it is for null
  // and empty paths. Only DirectoryExists reveals the failure.
  EXPECT_EQ(0, sStorage::CreateDirectory((dir_ + "/file/sub").c_str(), false));
  EXPECT_FALSE(sStorage::DirectoryExists(dir_ + "/file/sub"));
  EXPECT_EQ(0, sStorage::CreateDirectory(static_cast<const char*>(nullptr), false));
  EXPECT_EQ(0, sStorage::CreateDirectory("", true));
}

TEST_F(StorageTest, DirectoryTests) {
  std::ofstream(dir_ + "/regular") << "x";
  ASSERT_EQ(0, symlink(dir_.c_str(), (dir_ + "/link").c_str()));
  const struct {
    std::string path;
    bool exists;
  } table[] = {
      {dir_, true},
      {dir_ + "/", true},
      {dir_ + "/link", true},  // listing follows the link
      {dir_ + "/regular", false},
      {dir_ + "/missing", false},
      {"", false},
  };
  for (const auto& row : table) {
    EXPECT_EQ(row.exists, sStorage::DirectoryExists(row.path)) << row.path;
    // DirExists gives the same answers as RESULT_OK or RESULT_NO_DATA, and treats null as missing.
    EXPECT_EQ(row.exists ? RESULT_OK : RESULT_NO_DATA, DirExists(row.path.c_str())) << row.path;
  }
  EXPECT_EQ(RESULT_NO_DATA, DirExists(nullptr));
}

TEST(ShellQuote, MakesOneWordOfAnyText) {
  // Each text is wrapped in single quotes, and an embedded quote becomes '\'' (close, escaped
  // quote, reopen); for example, it's gives 'it'\''s'.
  const std::pair<const char*, const char*> table[] = {
      {"/var/vorn/.data/", "'/var/vorn/.data/'"},
      {"with blank", "'with blank'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$(reboot);`x`", "'$(reboot);`x`'"},
      {"", "''"},
  };
  for (const auto& row : table)
    EXPECT_EQ(row.second, sStorage::ShellQuote(row.first).str()) << row.first;
  EXPECT_EQ("''", sStorage::ShellQuote(nullptr).str());
}

TEST(ShellQuote, TheShellReadsTheWordBackByteForByte) {
  const std::string texts[] = {"plain",
                               "two  blanks",
                               "quote ' inside",
                               "\\ back \\' slash",
                               "$HOME $(id) `id` ; | & > <",
                               "new\nline",
                               "*",
                               "-n",
                               "\t\x01\xe3"};
  for (const std::string& text : texts) {
    // printf %s prints its one argument with no escapes and no newline, so the output equals the
    // text only if the quoting survived the shell.
    const std::string command = "printf %s " + sStorage::ShellQuote(text.c_str()).str();
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    EXPECT_EQ(0, pclose(p));
    EXPECT_EQ(text, out);
  }
}

TEST_F(StorageTest, ShellCreationMakesExactlyTheNamedDirectory) {
  ASSERT_EQ(0, chdir(dir_.c_str()));
  const std::string names[] = {
      "with blank",
      "two  blanks here",
      "quote'in",
      "semi;touch pwned1",
      "$(touch pwned2)",
      "`touch pwned3`",
      "-m777",
      "star*",
      "new\nline",
      "amp&&touch pwned4",
      "nested/dir with blank/x",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Empties dir_, dot files included, before each name; the trailing true keeps the status 0
    // when nothing matched.
    ASSERT_EQ(0, system("rm -rf ./* ./.[!.]* 2>/dev/null; true"));
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(0, MakeDirectoryShell(path.c_str()));
    EXPECT_TRUE(IsDirectory(path));
    std::set<std::string> tree = Tree(dir_);
    // A plain name must yield exactly one entry, so no pwned file or split word appeared; the
    // nested name yields its three levels.
    EXPECT_EQ(name.find('/') == std::string::npos ? 1u : 3u, tree.size());
    EXPECT_EQ(1u, tree.count(name));
  }
  EXPECT_FALSE(IsDirectory("/pwned1"));
}

TEST_F(StorageTest, ShellCreationReportsFailure) {
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(RESULT_ERROR, MakeDirectoryShell((dir_ + "/file/sub").c_str()));
  // An empty or null path is an error here, whereas CreateDirectory returns 0 for both.
  EXPECT_EQ(RESULT_ERROR, MakeDirectoryShell(""));
  EXPECT_EQ(RESULT_ERROR, MakeDirectoryShell(nullptr));
  EXPECT_EQ(RESULT_OK, MakeDirectoryShell(dir_.c_str()));  // already there
  const std::string longer = dir_ + "/" + std::string(200, 'l') + "/" + std::string(200, 'm') +
                             "/" + std::string(200, 'n');  // beyond a 520-byte command
  // The three 200-byte components make a path of more than 600 bytes, which must still be created
  // whole.
  EXPECT_EQ(RESULT_OK, MakeDirectoryShell(longer.c_str()));
  EXPECT_TRUE(IsDirectory(longer));
}

}  // namespace
