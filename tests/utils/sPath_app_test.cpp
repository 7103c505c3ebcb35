// vorn-test-labels: tsan
// The application path set: program location from argv[0], data, photo and
// temporary paths with their doubled separators, the directories created at
// start-up, lazy computation, the log directory and the Android move.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "utils/sPath.h"
#include "utils/sStorage.h"

namespace {

// stat follows links, so a link to a directory counts as one.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives "" when mkdtemp fails; callers assert against that.
std::string TempDir() {
  char templ[] = "/tmp/vorn-path-XXXXXX";
  return mkdtemp(templ) ? templ : "";
}

// Runs body in a fresh copy of this program (so that nothing was computed
// yet); body returns "" when all is well, else what went wrong.
#define EXPECT_IN_FRESH_PROCESS(body)               \
  do {                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe"); \
    EXPECT_EXIT(                                    \
        {                                           \
          const std::string fault = (body)();       \
          fprintf(stderr, "%s", fault.c_str());     \
          _exit(fault.empty() ? 0 : 1);             \
        },                                          \
        ::testing::ExitedWithCode(0), "");          \
  } while (0)

// Gives "" on a match, else one line naming the item. The lines are joined, so a fresh-process
// body reports every mismatch at once.
std::string Check(const char* what, const std::string& expected, const std::string& actual) {
  return expected == actual
             ? ""
             : std::string(what) + ": expected '" + expected + "', got '" + actual + "'\n";
}

TEST(PathSet, ProgramLocationFromArgv0) {
  const std::string scratch = TempDir();
  ASSERT_FALSE(scratch.empty());
  const struct {
    const char* argv0;
    std::string cwd;
    // bin is the program's directory, app its parent, and file the last part of argv[0].
    std::string bin, app, file;
  } table[] = {
      {"/opt/x/bin/prog", "/", "/opt/x/bin/", "/opt/x/", "prog"},
      {"./prog", "/root", "/root/", "/", "prog"},
      {"./bin/x", scratch, scratch + "/bin/", scratch + "/", "x"},
      // Other names starting with "." keep naming the same file.
      {"../bin/x", scratch, scratch + "/../bin/", scratch + "/../", "x"},
      {".hidden/x", scratch, scratch + "/.hidden/", scratch + "/", "x"},
      {"prog", scratch, "prog/", "prog/", ""},
      {"C:\\app\\bin\\prog.exe", scratch, "C:\\app\\bin/", "C:\\app/", "prog.exe"},
      {nullptr, "/root", "/", "/", "root"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.argv0 ? row.argv0 : "(null)");
    // Relative names resolve against the working directory, so each row sets its own.
    ASSERT_EQ(0, chdir(row.cwd.c_str()));
    EXPECT_EQ(0, u_App_SetStartupDir(row.argv0));
    // The C accessors, called with no buffer, and the sPath methods must give the same texts.
    EXPECT_STREQ(row.bin.c_str(), u_AppPathBin(nullptr));
    EXPECT_STREQ(row.app.c_str(), u_AppPath(nullptr));
    EXPECT_STREQ(row.file.c_str(), u_AppFileName(nullptr));
    EXPECT_EQ(row.bin, VORN::sPath::AppPathBin().str());
    EXPECT_EQ(row.app, VORN::sPath::AppPath().str());
    EXPECT_EQ(row.file, VORN::sPath::AppFileName().str());
    // Setting the start-up directory also creates bin and app's "tmp/", even for the rows with
    // relative names.
    EXPECT_TRUE(IsDirectory(row.bin));
    EXPECT_TRUE(IsDirectory(row.app + "tmp/"));
  }
  // Puts the working directory back, so later tests do not run inside scratch.
  ASSERT_EQ(0, chdir("/"));
}

TEST(PathSet, DataPathsOnLinuxWithTheirDirectories) {
  // The last part is the file, so bin is the vorn-wd directory and app its parent.
  ASSERT_EQ(0, u_App_SetStartupDir("/opt/Dravona/app/vorn-wd/vorn-wd"));
  const struct {
    const char* name;
    std::string value;
    std::string expected;
  } table[] = {
      {"AppPathBin", u_AppPathBin(nullptr), "/opt/Dravona/app/vorn-wd/"},
      {"AppPath", u_AppPath(nullptr), "/opt/Dravona/app/"},
      {"AppDataPath", u_AppDataPath(nullptr), "/var/vorn/.data/"},
      {"AppPhotoPath", u_AppPhotoPath(nullptr), "/var/vorn/.data/fotos/"},
      {"AppTempPath", u_AppTempPath(nullptr), "/var/vorn/.data//tmp/"},
      {"AppTempPath(name)", u_AppTempPath("ignored", nullptr), "/var/vorn/.data//tmp/"},
      {"sPath::AppDataPath", VORN::sPath::AppDataPath().str(), "/var/vorn/.data/"},
      {"sPath::AppPhotoPath", VORN::sPath::AppPhotoPath().str(), "/var/vorn/.data/fotos/"},
      {"sPath::AppTempPath", VORN::sPath::AppTempPath().str(), "/var/vorn/.data//tmp/"},
      {"GetAllUsersDataPath", VORN::sPath::GetAllUsersDataPath().str(), "/var/vorn/.data/"},
      {"DataPath(sysv)", VORN::sPath::DataPath("sysv").str(), "/var/vorn/.data/sysv/"},
      {"DataPath(null)", VORN::sPath::DataPath(nullptr).str(), "/var/vorn/.data/"},
      {"LogPath", VORN::sPath::LogPath().str(), "/var/vorn/log/"},
  };
  for (const auto& row : table) EXPECT_EQ(row.expected, row.value) << row.name;

  // Directories made along the way: the data set and its subfolders, app's tmp, bin and the log
  // directory. The doubled slash in the text still names .data/tmp.
  for (const char* dir : {"/var/vorn/.data/", "/var/vorn/.data/fotos/", "/var/vorn/.data/tmp/",
                          "/var/vorn/.data/ardex/tmp/", "/opt/Dravona/app/tmp/",
                          "/opt/Dravona/app/vorn-wd/", "/var/vorn/log/"}) {
    EXPECT_TRUE(IsDirectory(dir)) << dir;
  }
}

TEST(PathSet, AccessorsCopyIntoTheCallersBuffer) {
  ASSERT_EQ(0, u_App_SetStartupDir("/opt/x/bin/prog"));
  char buf[1024];
  using Accessor = const char* (*)(char*);
  const Accessor accessors[] = {u_AppPathBin, u_AppPath, u_AppFileName, u_AppDataPath,
                                u_AppPhotoPath};
  for (Accessor get : accessors) {
    buf[0] = '\0';
    // Given a buffer, each accessor fills it and returns that same pointer.
    EXPECT_EQ(buf, get(buf));
    EXPECT_STREQ(get(nullptr), buf);
    // Without a buffer the accessor returns its own storage, which holds the same text as buf.
    EXPECT_NE(buf, get(nullptr));
  }
  EXPECT_EQ(buf, u_AppTempPath(buf));
  EXPECT_STREQ("/var/vorn/.data//tmp/", buf);
}

// The temporary directory is made again on each request, by both the C accessor and the sPath
// method.
TEST(PathSet, TemporaryDirectoryIsRecreatedOnEveryRequest) {
  ASSERT_EQ(0, system("rm -rf /var/vorn/.data/tmp"));
  EXPECT_STREQ("/var/vorn/.data//tmp/", u_AppTempPath(nullptr));
  EXPECT_TRUE(IsDirectory("/var/vorn/.data/tmp"));
  ASSERT_EQ(0, system("rm -rf /var/vorn/.data/tmp"));
  EXPECT_EQ("/var/vorn/.data//tmp/", VORN::sPath::AppTempPath().str());
  EXPECT_TRUE(IsDirectory("/var/vorn/.data/tmp"));
}

TEST(PathSet, LogDirectoryIsCreatedWhenMissing) {
  ASSERT_EQ(0, system("rm -rf /var/vorn/log"));
  EXPECT_EQ("/var/vorn/log/", VORN::sPath::LogPath().str());
  EXPECT_TRUE(IsDirectory("/var/vorn/log"));
}

TEST(PathSet, FirstAccessorComputesTheSetFromTheWorkingDirectory) {
  EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    // Creates /opt when it is missing so that chdir can succeed.
    if (chdir("/opt") != 0 && (mkdir("/opt", 0755) != 0 || chdir("/opt") != 0)) return "no /opt";
    // In a new process, the file name is still empty before any other accessor has run.
    std::string fault = Check("file name before", "", u_AppFileName(nullptr));
    // Asking for the data path computes the set from the working directory. As with a null
    // argv[0], "/opt" gives bin "/" and file "opt".
    fault += Check("data path", "/var/vorn/.data/", u_AppDataPath(nullptr));
    fault += Check("bin", "/", u_AppPathBin(nullptr));
    fault += Check("file name after", "opt", u_AppFileName(nullptr));
    return fault;
  });
}

TEST(PathSet, AndroidKeepsItsDataBesideTheProgram) {
  EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    u_App_SetAndroid(true);  // the platform's answer
    u_App_SetStartupDir("/opt/droid/bin/prog");
    // On Android the data path is bin plus "/.data/", so the slash doubles. The temporary path
    // adds a second doubled slash, while the log path stays the same as elsewhere.
    std::string fault = Check("data", "/opt/droid/bin//.data/", u_AppDataPath(nullptr));
    fault += Check("all users", "/opt/droid/bin//.data/", VORN::sPath::GetAllUsersDataPath().str());
    fault += Check("photo", "/opt/droid/bin//.data/fotos/", u_AppPhotoPath(nullptr));
    fault += Check("temp", "/opt/droid/bin//.data//tmp/", u_AppTempPath(nullptr));
    fault += Check("sub", "/opt/droid/bin//.data/sysv/", VORN::sPath::DataPath("sysv").str());
    fault += Check("log", "/var/vorn/log/", VORN::sPath::LogPath().str());
    // The data subfolders are made under the program's directory.
    for (const char* dir : {"/opt/droid/bin/.data/tmp", "/opt/droid/bin/.data/fotos",
                            "/opt/droid/bin/.data/ardex/tmp"}) {
      if (!IsDirectory(dir)) fault += std::string("missing ") + dir + "\n";
    }
    return fault;
  });
}

TEST(PathSet, AndroidMoveWhenTheDataPathIsAskedForFirst) {
  EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    u_App_SetAndroid(true);  // the platform's answer
    if (chdir("/root") != 0) return "no /root";
    // No start-up directory was set, so bin comes from the working directory "/root" and is "/".
    // The data path is then "/" plus "/.data/".
    std::string fault = Check("all users", "//.data/", VORN::sPath::GetAllUsersDataPath().str());
    fault += Check("data", "//.data/", u_AppDataPath(nullptr));
    fault += Check("photo", "//.data/fotos/", u_AppPhotoPath(nullptr));
    return fault;
  });
}

// Whether the device is Android is the platform's to say: the path set never
// asks the device itself.
TEST(PathSet, NotAndroidUntilThePlatformSaysSo) {
  EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    // The environment says Android, but no call to u_App_SetAndroid was made, so the data path
    // stays the non-Android one.
    setenv("ANDROID_DATA", "/data", 1);
    u_App_SetStartupDir("/opt/droid/bin/prog");
    return Check("all users", "/var/vorn/.data/", VORN::sPath::GetAllUsersDataPath().str());
  });
}

// The program's own file, whatever name it was called by: a relative or
// planted name steers nothing.
TEST(PathSet, OwnProgramPathIsTheExecutableNotTheNameGiven) {
  char exe[1024];
  // readlink does not end the text with a zero byte, so only its n bytes are compared.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  // None of these names, including the empty one, changes the answer.
  for (const char* argv0 : {"vorn-wd", "./vorn-wd", "/home/someone/vorn-wd", ""}) {
    EXPECT_EQ(std::string(exe, static_cast<size_t>(n)), u_App_OwnProgramPath(argv0)) << argv0;
  }
}

// The read-only modes' path set: the same texts, no directory made.
TEST(PathSet, CreatingNothingComputesTheTextsOnly) {
  EXPECT_IN_FRESH_PROCESS([]() -> std::string {
    // The removal first lets the loop below catch any directory the calls made.
    if (system("rm -rf /tmp/vorn-ro /var/vorn/.data/fotos /var/vorn/.data/tmp") != 0) return "rm";
    // Called before the start-up directory is set; the texts must come out exactly as in the
    // creating mode.
    u_App_CreateNothing();
    u_App_SetStartupDir("/tmp/vorn-ro/bin/prog");
    std::string fault = Check("bin", "/tmp/vorn-ro/bin/", u_AppPathBin(nullptr));
    fault += Check("photo", "/var/vorn/.data/fotos/", u_AppPhotoPath(nullptr));
    fault += Check("temp", "/var/vorn/.data//tmp/", u_AppTempPath(nullptr));
    for (const char* dir : {"/tmp/vorn-ro", "/var/vorn/.data/fotos", "/var/vorn/.data/tmp"}) {
      if (IsDirectory(dir)) fault += std::string("created ") + dir + "\n";
    }
    return fault;
  });
}

TEST(PathSet, ConcurrentRequestsAgree) {
  ASSERT_EQ(0, u_App_SetStartupDir("/opt/x/bin/prog"));
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (size_t t = 0; t < seen.size(); ++t) {
    // Eight threads, 50 rounds each. Each thread writes only its own slot, so seen needs no lock,
    // and the last value of every slot is compared.
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 50; ++i) {
        seen[t] = VORN::sPath::AppTempPath().str() + "|" + VORN::sPath::AppDataPath().str() + "|" +
                  VORN::sPath::LogPath().str() + "|" + VORN::sPath::DataPath("x").str();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& s : seen) {
    // DataPath("x") is the data path plus "x/".
    EXPECT_EQ("/var/vorn/.data//tmp/|/var/vorn/.data/|/var/vorn/log/|/var/vorn/.data/x/", s);
  }
}

}  // namespace
