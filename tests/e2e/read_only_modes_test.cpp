// vorn-test-labels: e2e
// The modes that only look or stop ("-status", "-stop-all"), run while the
// daemon runs, by bare name from a folder a user owns where that user put a
// link of the program's name: they create no directory, and the link steers
// nothing.
#include "tests/e2e/e2e_world.h"

namespace e2e {
namespace {

constexpr const char kUserFolder[] = "/home/vorn-user";

// The path set's directories, which the daemon makes at its start and the
// read-only modes must not.
const char* const kPathSetDirectories[] = {"/var/vorn/.data/fotos", "/opt/Dravona/app/tmp",
                                           "/var/vorn/.data/ardex"};

bool Present(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  if (d != nullptr) closedir(d);
  return names;
}

TEST(ReadOnlyModes, RunByBareNameFromAUsersFolderTheyCreateNothing) {
  LayWorld("");
  Daemon daemon({});
  ASSERT_TRUE(WaitFor([] { return AllRunning({"olvex.exe", "vorn-devices.exe"}); }, 30));
  ASSERT_EQ(0, Shell(std::string("mkdir -p ") + kUserFolder + " && chown 65534:65534 " +
                     kUserFolder + " && setpriv --reuid=65534 --regid=65534 --clear-groups ln -s " +
                     "/etc " + kUserFolder + "/vorn-wd"));
  for (const char* mode : {"-status", "-stop-all"}) {
    SCOPED_TRACE(mode);
    for (const char* dir : kPathSetDirectories) Shell(std::string("rm -rf ") + dir);
    const int rc = Shell(std::string("cd ") + kUserFolder + " && " + kDaemonPathEnv +
                         ":/opt/Dravona/app/bin vorn-wd " + mode + " > /tmp/mode.out 2>&1");
    EXPECT_EQ(0, rc) << ReadFile("/tmp/mode.out");
    EXPECT_FALSE(Present("/etc/tmp")) << "created through the user's link";
    EXPECT_EQ(std::vector<std::string>{"vorn-wd"}, Entries(kUserFolder));
    for (const char* dir : kPathSetDirectories) EXPECT_FALSE(Present(dir)) << dir;
  }
}

}  // namespace
}  // namespace e2e
