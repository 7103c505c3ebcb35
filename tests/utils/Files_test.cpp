// Product paths, and the private VPN directory's creation and rights.
#include "utils/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "utils/u_log.h"
#include "utils/u_result.h"

namespace {

using VORN::Files;
using vorn_test::ReadFile;

// The directory that each VpnDir test creates, changes and checks; SetUp removes it before every
// test.
constexpr const char* kVpnDir = "/var/vorn/.data/.vpn";

// Returns the whole st_mode, type bits and rights together, so a check against S_IFDIR | 0700 also
// proves the entry is a directory. lstat is the default, so a symbolic link reports itself and not
// its target. A missing path gives 0, which matches no expected mode.
mode_t ModeOf(const std::string& path, bool follow = false) {
  struct stat st = {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return 0;
  return st.st_mode;
}

TEST(Files, ProductPaths) {
  // Each row pairs a computed path with its expected text. A missing or null file name gives only
  // the directory, still ending in a slash.
  const std::pair<std::string, const char*> table[] = {
      {Files::ARDEX_ConfigFileName().str(), "/var/vorn/.data/ardex-config.ini"},
      {Files::UPDATE_BinPath("vorn-update.exe").str(),
       "/opt/Dravona/app/update/bin/vorn-update.exe"},
      {Files::UPDATE_BinPath().str(), "/opt/Dravona/app/update/bin/"},
      {Files::UPDATE_BinPath(nullptr).str(), "/opt/Dravona/app/update/bin/"},
      {Files::VORNCS_BinPath("vorn-cs.exe").str(), "/opt/Dravona/app/vorn-cs/bin/vorn-cs.exe"},
      {Files::VORNCS_BinPath(nullptr).str(), "/opt/Dravona/app/vorn-cs/bin/"},
      {Files::VpnConfigPath().str(), "/var/vorn/.data/.vpn/"},
  };
  for (const auto& row : table) EXPECT_EQ(row.second, row.first);
}

class VpnDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts with the parent directory present and the VPN directory absent, so
    // VpnConfigPath has to create it or judge what the test put there.
    ASSERT_EQ(0, system("rm -rf /var/vorn/.data/.vpn && mkdir -p /var/vorn/.data"));
    old_mask_ = umask(0);  // the rights must not depend on the caller's mask
  }
  // Puts back the mask that SetUp replaced, so later tests in the same process create files with
  // the usual rights.
  void TearDown() override { umask(old_mask_); }
  mode_t old_mask_ = 0;
};

TEST_F(VpnDirTest, CreatedPrivateEvenWithAnOpenCreationMask) {
  // Removes the parent as well, so the call must create the whole chain and still end with
  // owner-only rights despite the zero mask.
  ASSERT_EQ(0, system("rm -rf /var/vorn/.data"));
  EXPECT_EQ("/var/vorn/.data/.vpn/", Files::VpnConfigPath().str());
  EXPECT_EQ(S_IFDIR | 0700u, ModeOf(kVpnDir));
}

TEST_F(VpnDirTest, WiderRightsOfAnExistingDirectoryAreTakenAway) {
  // The set includes 0500, which lacks owner write, so the result must be exactly 0700 and not
  // merely no wider. The directory is made again for each mode because the loop's last step
  // removes it.
  for (mode_t wide : {0777u, 0755u, 0701u, 0500u}) {
    ASSERT_EQ(0, mkdir(kVpnDir, 0700));
    ASSERT_EQ(0, chmod(kVpnDir, wide));
    // A file written inside shows that changing the rights leaves the directory's contents alone.
    std::ofstream(std::string(kVpnDir) + "/cfg-1") << "key";
    Files::VpnConfigPath();
    EXPECT_EQ(S_IFDIR | 0700u, ModeOf(kVpnDir)) << std::oct << wide;
    EXPECT_EQ("key", ReadFile(std::string(kVpnDir) + "/cfg-1"));  // content untouched
    ASSERT_EQ(0, system("rm -rf /var/vorn/.data/.vpn"));
  }
}

TEST_F(VpnDirTest, ALinkOrAFileInItsPlaceIsNotFollowedAndIsLogged) {
  char templ[] = "/tmp/vorn-files-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(templ));
  const std::string log = std::string(templ) + "/vorn-wd.log";
  ASSERT_EQ(RESULT_OK, VORN::log::Init(log.c_str(), false));
  const std::string target = std::string(templ) + "/elsewhere";
  ASSERT_EQ(0, mkdir(target.c_str(), 0755));
  // The VPN path becomes a link to a 0755 directory. The call must still return the path text,
  // keep the target at 0755 and leave the link in place.
  ASSERT_EQ(0, symlink(target.c_str(), kVpnDir));

  EXPECT_EQ("/var/vorn/.data/.vpn/", Files::VpnConfigPath().str());
  EXPECT_EQ(S_IFDIR | 0755u, ModeOf(target));
  EXPECT_TRUE(S_ISLNK(ModeOf(kVpnDir)));

  ASSERT_EQ(0, unlink(kVpnDir));
  // Then a regular file takes the link's place; it too must stay a file.
  std::ofstream(kVpnDir) << "not a directory";
  EXPECT_EQ("/var/vorn/.data/.vpn/", Files::VpnConfigPath().str());
  EXPECT_TRUE(S_ISREG(ModeOf(kVpnDir)));

  // Both cases must have written an error line to the log that Init opened above.
  const std::string text = ReadFile(log);
  EXPECT_NE(std::string::npos, text.find("ERROR")) << text;
  EXPECT_NE(std::string::npos, text.find("VPN: /var/vorn/.data/.vpn nao e um diretorio")) << text;
}

}  // namespace
