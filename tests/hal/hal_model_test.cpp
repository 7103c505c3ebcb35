/*
 * Tests for hardware-model detection. HAL_ClassifyHardware maps a tpHW_SOURCES record (device-tree
 * model, sys_info text, cpuinfo text, CPU and app settings values, Android flag) to a model
 * number, code, description and log text, and HAL_GetHardwareModel reads the real sources. The
 * pure classifier is checked with tables. The board-file tests mount files over /proc/cpuinfo and
 * /sys/class and write /vorn/data/APP.QOR, so they need a sandbox that allows such mounts. Android
 * signs are probed one at a time through HAL_ProbeAndroid, while isAndroid and the start-up path
 * run in death-test children because their verdict is fixed once per process.
 */
#include "hal/hal_model.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "hal/hal_init.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

namespace {

// Death tests re-run the binary, so each child starts from a fresh process
// (the platform state runs once per process, and the tick thread may exist).
class FreshChildren : public ::testing::Environment {
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
::testing::Environment* const kFreshChildren =
    ::testing::AddGlobalTestEnvironment(new FreshChildren);

// Creates the parent directory first. An ASSERT in a void helper returns only from the helper, so
// the caller carries on after a failure here.
void WriteFile(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Removes a tree through the shell; because of -f, a missing path still gives status 0.
void RemoveTree(const char* path) {
  std::string command = std::string("rm -rf '") + path + "'";
  ASSERT_EQ(system(command.c_str()), 0);
}

// One expected classification: model number, code, description and log line.
struct Expect {
  int number;
  const char* code;
  const char* description;
  const char* log;
};

// The settings values default to empty and the Android flag to false, so each table row names only
// the sources it sets.
tpHW_SOURCES Sources(VORN::u_string dt, VORN::u_string sys, VORN::u_string cpu,
                     VORN::u_string ini_cpu = "", VORN::u_string ini_app = "",
                     bool android = false) {
  tpHW_SOURCES s;
  s.device_tree_model = dt;
  s.sys_info = sys;
  s.cpuinfo = cpu;
  s.ini_cpu = ini_cpu;
  s.ini_app = ini_app;
  s.android = android;
  return s;
}

}  // namespace

TEST(HardwareModel, EachRowOfTheTable) {
  // The M3 board line is shared because, as the rows show, the settings values change the result
  // only together with it.
  const char* m3 = "board: RT4450-M3 DRAVONA rev 2";
  struct Case {
    tpHW_SOURCES sources;
    Expect expect;
  };
  // Per the rows, the CPU value NANOPI_M1 turns the M3 board into 29, and the app value AP5538
  // turns it into 31. The same board without either gives 5, and no source at all gives -1 with an
  // empty log text.
  const Case cases[] = {
      {Sources("FriendlyElec NanoPi M3", "", ""),
       {30, "KP7713", "Cortex-A53-S5P6818 FriendlyElec NanoPi M3", "DETECTADO KP7713 - NANOPI M3"}},
      {Sources("", "RT4450-M1 DRAVONA", ""),
       {3, "RC4450-M1", "RT4450-M1 DRAVONA", "DETECTADO RT4450 M1"}},
      {Sources("", m3, "", "NANOPI_M1", ""),
       {29, "KP7713", "FriendlyElec NanoPi M1", "DETECTADO KP7713 - NANOPI M1"}},
      {Sources("", m3, "", "", "AP5538"),
       {31, "RC4450-M3-PCB_PB8821_AP5538", "RT4450-M3 PCB PB8821 - AP5538 DRAVONA",
        "DETECTADO RT4450-M3 PCB PB8821 - AP5538 DRAVONA"}},
      {Sources("", m3, ""), {5, "RC4450-M3", "RT4450-M3 DRAVONA", "DETECTADO RT4450 M3"}},
      {Sources("", "Sun8iw7p1", ""),
       {2, "RC4450-M0", "RT4450-M0 DRAVONA", "DETECTADO RT4450 PROTOTIPO"}},
      {Sources("", "FriendlyElec NanoPi-NEO", ""),
       {6, "RC4450-M4", "RT4450-M4 DRAVONA", "DETECTADO RT4450 PROTOTIPO"}},
      {Sources("", "FriendlyElec NanoPi-M1", ""),
       {4, "RC4450-M2", "RT4450-M2 DRAVONA", "DETECTADO RT4450 PROTOTIPO COM SAIDA HDMI"}},
      {Sources("", "", "model name : ARMv7 Processor rev 4 (v7l)\n"),
       {9, "LX916", "LX916 DRAVONA", "DETECTADO LX916 A20"}},
      {Sources("", "", "Hardware : VORN: QB311 QB312 QB540 QB313\n"),
       {7, "LX834", "LX834 DRAVONA", "DETECTADO LX834"}},
      {Sources("", "", "Hardware : MINI6410\n"), {16, "LX527", "LX527 DRAVONA", "DETECTADO LX527"}},
      {Sources("", "", "", "", "", true), {18, "ANDROID", "ANDROID DRAVONA", "DETECTADO ANDROID"}},
      {Sources("", "", ""), {-1, "UNDEF", "NOT DEFINED", ""}},
  };
  for (const Case& c : cases) {
    tpHW_MODEL m = HAL_ClassifyHardware(c.sources);
    EXPECT_EQ(m.number, c.expect.number);
    EXPECT_EQ(m.code.str(), c.expect.code) << c.expect.number;
    EXPECT_EQ(m.description.str(), c.expect.description) << c.expect.number;
    EXPECT_EQ(m.log_text.str(), c.expect.log) << c.expect.number;
  }
}

TEST(HardwareModel, LetterCaseOrderAndSettingsValues) {
  struct Case {
    const char* what;
    tpHW_SOURCES sources;
    int number;
  };
  // Per the cases, sys_info and cpuinfo markers match in any letter case but the device-tree
  // marker does not. Sources are tried in the order device tree, sys_info, cpuinfo, then the
  // Android flag. The CPU value is compared exactly and wins over the app value, and neither
  // counts without the M3 marker.
  const Case cases[] = {
      {"sys_info marker in small letters", Sources("", "rt4450-m1 dravona", ""), 3},
      {"device-tree marker in other case", Sources("friendlyelec nanopi m3", "", ""), -1},
      {"cpuinfo marker in small letters", Sources("", "", "mini6410"), 16},
      {"device tree first", Sources("FriendlyElec NanoPi M3", "RT4450-M1 DRAVONA", "MINI6410"), 30},
      {"sys_info before cpuinfo", Sources("", "Sun8iw7p1", "MINI6410", "", "", true), 2},
      {"board files before Android", Sources("", "", "MINI6410", "", "", true), 16},
      {"CPU value compared exactly", Sources("", "RT4450-M3 DRAVONA", "", "nanopi_m1", ""), 5},
      {"CPU before app", Sources("", "RT4450-M3 DRAVONA", "", "NANOPI_M1", "AP5538"), 29},
      {"settings without the M3 marker", Sources("", "", "", "NANOPI_M1", "AP5538"), -1},
      {"device-tree text ending in a zero byte",
       Sources(std::string("FriendlyElec NanoPi M3\0", 23), "", ""), 30},
  };
  for (const Case& c : cases) EXPECT_EQ(HAL_ClassifyHardware(c.sources).number, c.number) << c.what;
}

TEST(HardwareModel, APcIsNotDefined) {
  VORN::u_string model = "stale", description = "stale";
  // The test host is expected to match no row, so the real sources give -1 with the UNDEF code and
  // its description.
  EXPECT_EQ(HAL_GetHardwareModel(model, description), -1);
  EXPECT_EQ(model.str(), "UNDEF");
  EXPECT_EQ(description.str(), "NOT DEFINED");
}

// The board files themselves, put in place inside this test's sandbox.
class BoardFiles : public ::testing::Test {
 protected:
  // MNT_DETACH detaches even a busy mount. These unmounts and removals also run when a test
  // mounted or wrote nothing, so their results are not checked.
  void TearDown() override {
    umount2("/proc/cpuinfo", MNT_DETACH);
    umount2("/sys/class", MNT_DETACH);
    unlink("/vorn/data/APP.QOR");
    RemoveTree("/tmp/board");
  }
  void Cpuinfo(const std::string& text) {
    WriteFile("/tmp/board/cpuinfo", text);
    // The bind mount puts the written text where HAL_GetHardwareModel reads cpuinfo.
    ASSERT_EQ(mount("/tmp/board/cpuinfo", "/proc/cpuinfo", nullptr, MS_BIND, nullptr), 0);
  }
  void SysInfo(const std::string& text) {
    // A 64 KiB tmpfs over /sys/class lets sunxi_info/sys_info be created there; the real directory
    // stays hidden until TearDown.
    ASSERT_EQ(mount("board", "/sys/class", "tmpfs", 0, "size=64k"), 0);
    WriteFile("/sys/class/sunxi_info/sys_info", text);
  }
  // Runs the full detection on whatever is mounted, optionally handing back the model code.
  static int Model(std::string* code = nullptr) {
    VORN::u_string model, description;
    int n = HAL_GetHardwareModel(model, description);
    if (code) *code = model.str();
    return n;
  }
};

TEST_F(BoardFiles, CpuinfoIsRead) {
  Cpuinfo("processor : 0\nHardware : MINI6410\n");
  std::string code;
  EXPECT_EQ(Model(&code), 16);
  EXPECT_EQ(code, "LX527");
}

TEST_F(BoardFiles, SysInfoAndTheDeviceSettingsAreRead) {
  SysInfo("sunxi_platform : sun8iw7p1\nboard : rt4450-m3 dravona\n");
  EXPECT_EQ(Model(), 5);  // no settings file
  // CRLF line ends are accepted: CPU=NANOPI_M1 under [device] gives 29.
  WriteFile("/vorn/data/APP.QOR", "[device]\r\nCPU=NANOPI_M1\r\n");
  EXPECT_EQ(Model(), 29);
  // The CPU key under [other] is not read; only app=AP5538 under [device] counts, giving 31.
  WriteFile("/vorn/data/APP.QOR", "[other]\nCPU=NANOPI_M1\n[device]\napp=AP5538\n");
  EXPECT_EQ(Model(), 31);
  // An empty CPU value and an unknown app value leave the plain M3 result, 5.
  WriteFile("/vorn/data/APP.QOR", "[device]\nCPU=\napp=AP5539\n");
  EXPECT_EQ(Model(), 5);
}

TEST_F(BoardFiles, OnlyTheFirst32KiBOfABoardFileCount) {
  // The marker starts at byte 40000, past the first 32 KiB, so it is not seen. Starting at 32760,
  // its 8 bytes end exactly at 32768 and it is found.
  Cpuinfo(std::string(40000, 'x') + "MINI6410\n");
  EXPECT_EQ(Model(), -1);
  // The first bind mount is removed before the second one is laid over /proc/cpuinfo.
  umount2("/proc/cpuinfo", MNT_DETACH);
  Cpuinfo(std::string(32760, 'x') + "MINI6410\n");
  EXPECT_EQ(Model(), 16);
}

// ---- Android ----

class AndroidProbe : public ::testing::Test {
 protected:
  // Clears every sign the cases may set, including both environment variables and the bind over
  // /proc/version. The test also calls this between cases.
  void TearDown() override {
    unsetenv("ANDROID_DATA");
    unsetenv("ANDROID_ROOT");
    umount2("/proc/version", MNT_DETACH);
    RemoveTree("/system");
    RemoveTree("/storage");
    RemoveTree("/data");
    RemoveTree("/sdcard");
    RemoveTree("/tmp/android");
  }
};

TEST_F(AndroidProbe, EachSignOnItsOwn) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int expected;
  };
  // Per the cases, each of these is enough on its own: a non-empty ANDROID_DATA or ANDROID_ROOT,
  // /system/build.prop, the shared-storage data directory, or an android marker in the kernel
  // version. /data/local/tmp and /sdcard count only together.
  const Case cases[] = {
      {"nothing", [] {}, 0},
      {"ANDROID_DATA", [] { setenv("ANDROID_DATA", "/data", 1); }, 1},
      {"empty ANDROID_DATA", [] { setenv("ANDROID_DATA", "", 1); }, 0},
      {"ANDROID_ROOT", [] { setenv("ANDROID_ROOT", "/system", 1); }, 1},
      {"build.prop", [] { WriteFile("/system/build.prop", "ro.build=1\n"); }, 1},
      {"shared storage",
       [] { ASSERT_EQ(system("mkdir -p /storage/self/primary/Android/data"), 0); }, 1},
      {"/data/local/tmp alone", [] { ASSERT_EQ(system("mkdir -p /data/local/tmp"), 0); }, 0},
      {"/sdcard alone", [] { ASSERT_EQ(system("mkdir -p /sdcard"), 0); }, 0},
      {"/data/local/tmp and /sdcard",
       [] { ASSERT_EQ(system("mkdir -p /data/local/tmp /sdcard"), 0); }, 1},
      {"kernel version",
       [] {
         WriteFile("/tmp/android/version", "Linux version 4.9.0 (android-build@abfarm) #1\n");
         ASSERT_EQ(mount("/tmp/android/version", "/proc/version", nullptr, MS_BIND, nullptr), 0);
       },
       1},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(HAL_ProbeAndroid(), c.expected) << c.what;
    // Clears the signs after each case so the next case sees only its own arrangement.
    TearDown();
  }
}

TEST(AndroidVerdict, DecidedOnceAndKept) {
  // isAndroid first gives 0. After build.prop appears the probe says 1, but isAndroid still gives
  // 0, so its answer is kept for the process; hence the child.
  EXPECT_EXIT(
      {
        int first = isAndroid();
        WriteFile("/system/build.prop", "ro.build=1\n");
        bool ok = first == 0 && isAndroid() == 0 && HAL_ProbeAndroid() == 1;
        unlink("/system/build.prop");
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Starts the system object with RUNNING_IN_ANDROID on the command line; exits 0
// when the platform then counts as Android.
void StartAsAndroid() {
  static char arg0[] = "/opt/Dravona/app/vorn-wd";
  static char arg1[] = "RUNNING_IN_ANDROID";
  static char* argv[] = {arg0, arg1, nullptr};
  // sSystem is started with the RUNNING_IN_ANDROID argument, then _init with the same argv. Both
  // HAL_GetHardwareModel and the platform state must then report model 18.
  VORN::sSystem::Initialize(2, argv, "vorn-wd");
  _init(2, argv);
  VORN::u_string model, description;
  int n = HAL_GetHardwareModel(model, description);
  bool ok = isAndroid() == 1 && n == 18 && model == "ANDROID" && VORNS4_State().model.number == 18;
  if (!ok) fprintf(stderr, "model %d %s\n", n, model.c_str());
  // The platform handed its answer to the path set: the data beside the program.
  const std::string beside = std::string(u_AppPathBin(nullptr)) + "/.data/";
  // Both the path set's all-users data path and u_AppDataPath must be the .data directory beside
  // the program binary.
  if (VORN::sPath::GetAllUsersDataPath().str() != beside || u_AppDataPath(nullptr) != beside) {
    fprintf(stderr, "data path %s\n", u_AppDataPath(nullptr));
    ok = false;
  }
  _exit(ok ? 0 : 1);
}

TEST(AndroidVerdict, TheArgumentMakesAPcAnAndroidDevice) {
  EXPECT_EXIT(StartAsAndroid(), ::testing::ExitedWithCode(0), "");
}
