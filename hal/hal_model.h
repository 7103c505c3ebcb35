// Hardware model and Android detection: which of the suite's devices (or a PC)
// the program runs on, from kernel and board information files, and whether it
// runs on Android. Stateless except the Android verdict, which is decided on
// first use and never revised.
// Thread: any. The verdict is written without a lock; two first calls compute
// the same answer, so the race is harmless (it is an atomic value).
#pragma once

#include "utils/u_string.h"

// Identifies the device. model := the model code, description := its text;
// both "UNDEF" / "NOT DEFINED" when nothing matches.
// Returns: the model number, -1 when no row matches (an ordinary PC).
// Reads "/proc/device-tree/model", "/sys/class/sunxi_info/sys_info",
// "/proc/cpuinfo" and "/vorn/data/APP.QOR"; logs the detection at info.
int HAL_GetHardwareModel(VORN::u_string& model, VORN::u_string& description);

// 1 on an Android device, else 0; decided once per process (HAL_ProbeAndroid).
int isAndroid();

// The Android tests without the kept verdict: the argument "RUNNING_IN_ANDROID",
// the environment variables "ANDROID_DATA" and "ANDROID_ROOT", "ANDROID" in
// "/proc/version" + "/proc/cmdline" (any case), "/system/build.prop",
// "/storage/self/primary/Android/data/", and "/data/local/tmp" with "/sdcard".
// Returns 1 for Android, else 0.
int HAL_ProbeAndroid();

// ---- The decision itself, apart from the files (for tests and fuzzing) ----------

// What the board files and the device settings say. Texts missing files as "".
struct tpHW_SOURCES {
  VORN::u_string device_tree_model;  // "/proc/device-tree/model"
  VORN::u_string sys_info;           // "/sys/class/sunxi_info/sys_info"
  VORN::u_string cpuinfo;            // "/proc/cpuinfo"
  VORN::u_string ini_cpu;            // "/vorn/data/APP.QOR" [device] CPU
  VORN::u_string ini_app;            // "/vorn/data/APP.QOR" [device] app
  bool android = false;              // isAndroid()
};

struct tpHW_MODEL {
  int number = -1;
  VORN::u_string code = "UNDEF";
  VORN::u_string description = "NOT DEFINED";
  VORN::u_string log_text;  // the detection's log line; empty when nothing matched
};

// The first matching row of the model table for these sources.
tpHW_MODEL HAL_ClassifyHardware(const tpHW_SOURCES& sources);
