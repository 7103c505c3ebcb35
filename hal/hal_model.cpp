// Hardware model and Android detection. The decision is a table over the
// texts of the board files (HAL_ClassifyHardware); HAL_GetHardwareModel only
// gathers those texts.
#include "hal/hal_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hal/hal_init.h"
#include "utils/sIni.h"
#include "utils/sPath.h"
#include "utils/sStorage.h"
#include "utils/sSystem.h"
#include "utils/u_log.h"

namespace {

// This is the text for Source::device_tree, which only the NanoPi M3 row reads, case-sensitively.
const char kDeviceTreeModel[] = "/proc/device-tree/model";
const char kSysInfo[] = "/sys/class/sunxi_info/sys_info";
const char kCpuInfo[] = "/proc/cpuinfo";
// This settings file is read only when sys_info holds kM3Marker. Its device CPU and app values
// separate the three M3 rows.
const char kDeviceSettings[] = "/vorn/data/APP.QOR";
const char kDeviceSection[] = "device";
const char kCpuKey[] = "CPU";
const char kAppKey[] = "app";
const char kCpuNanoPiM1[] = "NANOPI_M1";
const char kAppAP5538[] = "AP5538";
// Three rows share this marker. Their Extra conditions, tried in table order, decide between model
// 29, model 31 and the plain M3.
const char kM3Marker[] = "RT4450-M3 DRAVONA";
const char kTraceModel[] = "%s";
const char kDetectedFormat[] = "DETECTADO %s";

const char kAndroidArg[] = "RUNNING_IN_ANDROID";
const char kAndroidData[] = "ANDROID_DATA";
const char kAndroidRoot[] = "ANDROID_ROOT";
const char kProcVersion[] = "/proc/version";
const char kProcCmdline[] = "/proc/cmdline";
const char kAndroidWord[] = "ANDROID";
const char kBuildProp[] = "/system/build.prop";
const char kAndroidStorage[] = "/storage/self/primary/Android/data/";
const char kLocalTmp[] = "/data/local/tmp";
const char kSdcard[] = "/sdcard";

// Board files are small; a larger one is read only this far.
const size_t kMaxBoardText = 32768;

// Source picks which gathered text a row searches, and Extra adds a condition on the settings-file
// values.
enum class Source { device_tree, sys_info, cpuinfo };
enum class Extra { none, ini_cpu_nanopi_m1, ini_app_ap5538 };

struct tpMODEL_ROW {
  Source source;
  bool case_sensitive;
  const char* marker;
  Extra extra;
  int number;
  const char* code;
  const char* description;
  // Row 31 leaves this null, so its log becomes "DETECTADO RT4450-M3 PCB PB8821 - AP5538 DRAVONA".
  const char* log_text;  // null: "DETECTADO <description>"
};

// In order; the first match decides.
const tpMODEL_ROW kModelRows[] = {
    {Source::device_tree, true, "FriendlyElec NanoPi M3", Extra::none, 30, "KP7713",
     "Cortex-A53-S5P6818 FriendlyElec NanoPi M3", "DETECTADO KP7713 - NANOPI M3"},
    {Source::sys_info, false, "RT4450-M1 DRAVONA", Extra::none, 3, "RC4450-M1", "RT4450-M1 DRAVONA",
     "DETECTADO RT4450 M1"},
    {Source::sys_info, false, kM3Marker, Extra::ini_cpu_nanopi_m1, 29, "KP7713",
     "FriendlyElec NanoPi M1", "DETECTADO KP7713 - NANOPI M1"},
    {Source::sys_info, false, kM3Marker, Extra::ini_app_ap5538, 31, "RC4450-M3-PCB_PB8821_AP5538",
     "RT4450-M3 PCB PB8821 - AP5538 DRAVONA", nullptr},
    {Source::sys_info, false, kM3Marker, Extra::none, 5, "RC4450-M3", "RT4450-M3 DRAVONA",
     "DETECTADO RT4450 M3"},
    {Source::sys_info, false, "Sun8iw7p1", Extra::none, 2, "RC4450-M0", "RT4450-M0 DRAVONA",
     "DETECTADO RT4450 PROTOTIPO"},
    {Source::sys_info, false, "FriendlyElec NanoPi-NEO", Extra::none, 6, "RC4450-M4",
     "RT4450-M4 DRAVONA", "DETECTADO RT4450 PROTOTIPO"},
    {Source::sys_info, false, "FriendlyElec NanoPi-M1", Extra::none, 4, "RC4450-M2",
     "RT4450-M2 DRAVONA", "DETECTADO RT4450 PROTOTIPO COM SAIDA HDMI"},
    {Source::cpuinfo, false, "ARMv7 Processor rev 4 (v7l)", Extra::none, 9, "LX916",
     "LX916 DRAVONA", "DETECTADO LX916 A20"},
    {Source::cpuinfo, false, "VORN: QB311 QB312 QB540 QB313", Extra::none, 7, "LX834",
     "LX834 DRAVONA", "DETECTADO LX834"},
    {Source::cpuinfo, false, "MINI6410", Extra::none, 16, "LX527", "LX527 DRAVONA",
     "DETECTADO LX527"},
};

// This row is outside kModelRows and is never searched. HAL_ClassifyHardware returns it only when
// no row matched and sources.android is set.
const tpMODEL_ROW kAndroidRow = {
    Source::cpuinfo, false, "", Extra::none, 18, "ANDROID", "ANDROID DRAVONA", "DETECTADO ANDROID"};

const VORN::u_string& SourceText(const tpHW_SOURCES& s, Source source) {
  switch (source) {
    case Source::device_tree:
      return s.device_tree_model;
    case Source::sys_info:
      return s.sys_info;
    case Source::cpuinfo:
      break;
  }
  // Source::cpuinfo breaks out of the switch to this return, so every path returns a reference.
  return s.cpuinfo;
}

bool ExtraHolds(const tpHW_SOURCES& s, Extra extra) {
  switch (extra) {
    case Extra::none:
      return true;
    case Extra::ini_cpu_nanopi_m1:
      // This is an exact, case-sensitive comparison with the settings value, so "nanopi_m1" does
      // not satisfy it.
      return s.ini_cpu == kCpuNanoPiM1;
    case Extra::ini_app_ap5538:
      return s.ini_app == kAppAP5538;
  }
  // This is reached only for a value outside Extra's enumerators.
  return false;
}

bool RowMatches(const tpHW_SOURCES& s, const tpMODEL_ROW& row) {
  const VORN::u_string& text = SourceText(s, row.source);
  // Example: the sys_info text "... rt4450-m1 dravona ..." matches the M1 row because sys_info and
  // cpuinfo rows ignore case.
  bool found =
      row.case_sensitive ? text.contains(row.marker) : text.contains_ignore_case(row.marker);
  return found && ExtraHolds(s, row.extra);
}

tpHW_MODEL ModelOf(const tpMODEL_ROW& row) {
  tpHW_MODEL m;
  m.number = row.number;
  m.code = row.code;
  m.description = row.description;
  if (row.log_text) {
    m.log_text = row.log_text;
  } else {
    m.log_text.assign_format(kDetectedFormat, row.description);
  }
  return m;
}

// Up to max bytes of a file; "" when it cannot be opened.
VORN::u_string ReadText(const char* path, size_t max = kMaxBoardText) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return VORN::u_string();
  std::string text;
  char buf[4096];
  while (text.size() < max) {
    // The request shrinks near the end, so the text never grows past max.
    ssize_t n = read(fd, buf, std::min(sizeof buf, max - text.size()));
    // An interrupted read is retried. Any other error or end of file stops the loop with what was
    // read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fd);
  return VORN::u_string(text);
}

bool EnvSet(const char* name) {
  const char* value = getenv(name);
  // A variable set to an empty value counts as unset.
  return value && *value;
}

bool HasPlatformArg(const char* text) {
  // The process arguments are checked first, then the argv that _init keeps. Before _init that
  // argv is null and the loop is skipped.
  if (VORN::sConsole::HasArg(text)) return true;
  const tpPLATFORM_STATE& state = VORNS4_State();
  for (int i = 1; state.argv && i < state.argc; ++i) {
    if (state.argv[i] && strcmp(state.argv[i], text) == 0) return true;
  }
  return false;
}

bool KernelSaysAndroid() {
  // Both kernel texts are joined and searched once, ignoring case, so "Android" in either one
  // counts.
  VORN::u_string text = ReadText(kProcVersion);
  text.append(ReadText(kProcCmdline));
  return text.contains_ignore_case(kAndroidWord);
}

void FillDeviceSettings(tpHW_SOURCES& s) {
  VORN::sIni ini(1);
  (void)ini.Load(kDeviceSettings);
  s.ini_cpu = ini.GetString(kDeviceSection, kCpuKey, "", 0);
  s.ini_app = ini.GetString(kDeviceSection, kAppKey, "", 0);
}

// The verdict is computed once by isAndroid and returned from here afterwards.
std::atomic<int> g_android{-1};  // -1 not decided yet, 0 not Android, 1 Android

}  // namespace

tpHW_MODEL HAL_ClassifyHardware(const tpHW_SOURCES& sources) {
  // Order matters: the M3 rows with settings conditions come before the plain M3 row, or that row
  // would always win.
  for (const tpMODEL_ROW& row : kModelRows) {
    if (RowMatches(sources, row)) return ModelOf(row);
  }
  if (sources.android) return ModelOf(kAndroidRow);
  // With no match and no Android flag the default model is returned. HAL_GetHardwareModel tests
  // its number against -1 and logs nothing for it.
  return tpHW_MODEL();
}

int HAL_GetHardwareModel(VORN::u_string& model, VORN::u_string& description) {
  tpHW_SOURCES s;
  // The device tree text is traced as read, even when it is empty because the file is missing.
  s.device_tree_model = ReadText(kDeviceTreeModel);
  TRACE_HEADER();
  trace_printf(kTraceModel, s.device_tree_model.c_str());
  s.sys_info = ReadText(kSysInfo);
  if (s.sys_info.contains_ignore_case(kM3Marker)) FillDeviceSettings(s);
  s.cpuinfo = ReadText(kCpuInfo);
  tpHW_MODEL m = HAL_ClassifyHardware(s);
  // isAndroid is consulted only when no board row matched, and the table is then tried again with
  // the Android flag set.
  if (m.number == -1 && isAndroid()) {
    s.android = true;
    m = HAL_ClassifyHardware(s);
  }
  if (!m.log_text.empty()) LOGI << m.log_text;
  model = m.code;
  description = m.description;
  return m.number;
}

int HAL_ProbeAndroid() {
  // The checks run in a fixed order and the first one that holds returns 1.
  if (HasPlatformArg(kAndroidArg)) return 1;
  if (EnvSet(kAndroidData) || EnvSet(kAndroidRoot)) return 1;
  if (KernelSaysAndroid()) return 1;
  if (VORN::sPath::FileExists(kBuildProp)) return 1;
  if (VORN::sStorage::DirectoryExists(kAndroidStorage)) return 1;
  // The storage test needs both directories: /data/local/tmp alone or /sdcard alone gives 0.
  return VORN::sStorage::DirectoryExists(kLocalTmp) && VORN::sStorage::DirectoryExists(kSdcard) ? 1
                                                                                                : 0;
}

int isAndroid() {
  int verdict = g_android.load(std::memory_order_acquire);
  // A stored 0 or 1 is returned without probing again. The release store below pairs with this
  // acquire load.
  if (verdict >= 0) return verdict;
  verdict = HAL_ProbeAndroid();
  g_android.store(verdict, std::memory_order_release);
  return verdict;
}
