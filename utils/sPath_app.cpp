// The application path set: where the program lies (from the path handed to
// u_App_SetStartupDir, which the platform takes from /proc/self/exe), the
// all-users data path with its photo and temporary directories, and the log
// directory. Values are kept in fixed process-wide buffers, so the C texts
// handed out stay valid for the life of the process.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "utils/sPath.h"
#include "utils/sStorage.h"
#include "utils/u_log.h"
#include "utils/u_result.h"

namespace {

// ---- Fixed paths and names ---------------------------------------------------
constexpr const char* kLinuxDataPath = "/var/vorn/.data/";
constexpr const char* kLogPath = "/var/vorn/log/";
constexpr const char* kAndroidDataDir = ".data/";
constexpr const char* kPhotoDir = "fotos/";
constexpr const char* kAppTempDir = "tmp/";
constexpr const char* kTempSuffix = "/tmp/";
constexpr const char* kArdexDir = "ardex";

constexpr const char* kOwnExe = "/proc/self/exe";
constexpr const char* kDeletedSuffix = " (deleted)";  // the file was replaced since the start

constexpr size_t kPathSize = 1024;  // paths up to 1023 bytes
constexpr size_t kCwdSize = 4096;

// The path set. Written during start-up (or on first use), read afterwards.
// The lock is recursive because the pieces compute each other on demand.
std::recursive_mutex g_paths_mutex;
char g_path_bin[kPathSize];    // AppPathBin
char g_file_name[kPathSize];   // AppFileName
char g_path_app[kPathSize];    // AppPath
char g_path_data[kPathSize];   // AppDataPath
char g_path_photo[kPathSize];  // AppPhotoPath
char g_all_users[kPathSize];   // the all-users data path, kept once computed
char g_path_temp[kPathSize];   // AppTempPath text, built once
// Set by the read-only modes before the path set is computed.
std::atomic<bool> g_create_nothing{false};
// The platform's answer, handed before the path set is computed.
std::atomic<bool> g_android{false};

void Store(char* dst, const std::string& value) {
  const size_t n = value.size() < kPathSize ? value.size() : kPathSize - 1;
  memcpy(dst, value.data(), n);
  dst[n] = '\0';
}

const char* Hand(const char* value, char* out) {
  if (out == nullptr) return value;
  strcpy(out, value);
  return out;
}

// Index of the last "/" or "\", npos when there is none.
size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

std::string WorkingDirectory() {
  char cwd[kCwdSize];
  return getcwd(cwd, sizeof(cwd)) ? std::string(cwd) : std::string();
}

// "./x" is taken below the working directory as "<cwd>/x". Any other name
// starting with "." ("../x", ".hidden/x") gets a separator in between, so that
// it still names the same file.
std::string ProgramPath(const char* argv0, const std::string& cwd) {
  if (argv0 == nullptr) return cwd;
  if (argv0[0] != '.') return argv0;
  if (argv0[1] == '/' || argv0[1] == '\\' || argv0[1] == '\0') return cwd + (argv0 + 1);
  return cwd + "/" + argv0;
}

// Creates path when it cannot be opened as a directory, through the shell.
void EnsureDirectoryShell(const std::string& path) {
  if (g_create_nothing) return;
  if (DirExists(path.c_str()) != RESULT_OK) MakeDirectoryShell(path.c_str());
}

void CreateDirectory(const std::string& path) {
  if (!g_create_nothing) VORN::sStorage::CreateDirectory(path, true);
}

const char* LazyPath(const char* value, char* out) {
  std::lock_guard<std::recursive_mutex> lock(g_paths_mutex);
  if (value[0] == '\0') u_App_SetStartupDir(nullptr);
  return Hand(value, out);
}

const char* TempPathText() {
  std::lock_guard<std::recursive_mutex> lock(g_paths_mutex);
  if (g_path_temp[0] == '\0') {
    Store(g_path_temp, VORN::sPath::GetAllUsersDataPath().str() + kTempSuffix);
  }
  return g_path_temp;
}

}  // namespace

int u_App_SetStartupDir(const char* argv0) {
  std::lock_guard<std::recursive_mutex> lock(g_paths_mutex);
  TRACE_HEADER();
  trace_printf("argv0=%s", argv0 ? argv0 : "(null)");
  const std::string cwd = WorkingDirectory();
  TRACE_HEADER();
  trace_printf("exepath=%s", cwd.c_str());

  const std::string program = ProgramPath(argv0, cwd);
  TRACE_HEADER();
  trace_printf("%s", program.c_str());

  const size_t sep = LastSeparator(program);
  std::string bin = sep == std::string::npos ? program : program.substr(0, sep);
  Store(g_file_name, sep == std::string::npos ? std::string() : program.substr(sep + 1));
  const size_t bin_sep = LastSeparator(bin);
  const std::string app = (bin_sep == std::string::npos ? bin : bin.substr(0, bin_sep)) + "/";
  Store(g_path_app, app);
  Store(g_path_bin, bin + "/");

  Store(g_path_data, VORN::sPath::GetAllUsersDataPath().str());
  CreateDirectory(g_path_data);
  CreateDirectory(app + kAppTempDir);
  Store(g_path_photo, std::string(g_path_data) + kPhotoDir);
  CreateDirectory(g_path_photo);

  EnsureDirectoryShell(VORN::sPath::GetAllUsersDataPath().str() + "/" + kArdexDir + "/" +
                       kTempSuffix);
  EnsureDirectoryShell(g_path_bin);
  EnsureDirectoryShell(g_path_data);
  EnsureDirectoryShell(u_AppTempPath(nullptr));
  return 0;
}

const char* u_AppPathBin(char* out) { return LazyPath(g_path_bin, out); }
const char* u_AppPath(char* out) { return LazyPath(g_path_app, out); }
const char* u_AppDataPath(char* out) { return LazyPath(g_path_data, out); }
const char* u_AppPhotoPath(char* out) { return LazyPath(g_path_photo, out); }

const char* u_AppFileName(char* out) {
  std::lock_guard<std::recursive_mutex> lock(g_paths_mutex);
  return Hand(g_file_name, out);
}

const char* u_AppTempPath(char* out) {
  const char* path = TempPathText();
  CreateDirectory(path);
  return Hand(path, out);
}

void u_App_CreateNothing() { g_create_nothing = true; }

void u_App_SetAndroid(bool android) { g_android = android; }

std::string u_App_OwnProgramPath(const char* argv0) {
  char path[kPathSize];
  const ssize_t n = readlink(kOwnExe, path, sizeof(path) - 1);
  if (n <= 0) return argv0 != nullptr ? argv0 : "";
  std::string own(path, static_cast<size_t>(n));
  const size_t suffix = strlen(kDeletedSuffix);
  if (own.size() > suffix && own.compare(own.size() - suffix, suffix, kDeletedSuffix) == 0) {
    own.resize(own.size() - suffix);
  }
  return own;
}

const char* u_AppTempPath(const char* /*name*/, char* out) { return u_AppTempPath(out); }

namespace VORN {

u_string sPath::AppPathBin() { return u_string(u_AppPathBin(nullptr)); }
u_string sPath::AppFileName() { return u_string(u_AppFileName(nullptr)); }
u_string sPath::AppPath() { return u_string(u_AppPath(nullptr)); }
u_string sPath::AppDataPath() { return u_string(u_AppDataPath(nullptr)); }
u_string sPath::AppPhotoPath() { return u_string(u_AppPhotoPath(nullptr)); }
u_string sPath::AppTempPath() { return u_string(u_AppTempPath(nullptr)); }

// On Android the data tree lives beside the program, and the data and photo
// paths computed so far move under it.
u_string sPath::GetAllUsersDataPath() {
  std::lock_guard<std::recursive_mutex> lock(g_paths_mutex);
  if (g_all_users[0] != '\0') return u_string(g_all_users);
  if (g_android) {
    const std::string bin = u_AppPathBin(nullptr);
    TRACE_HEADER();
    trace_printf("ANDROID.... u_AppPathBin: %s", bin.c_str());
    Store(g_all_users, bin + "/" + kAndroidDataDir);
    Store(g_path_data, g_all_users);
    CreateDirectory(std::string(g_path_data) + kAppTempDir);
    Store(g_path_photo, std::string(g_path_data) + kPhotoDir);
    CreateDirectory(g_path_photo);
  } else {
    Store(g_all_users, kLinuxDataPath);
  }
  return u_string(g_all_users);
}

u_string sPath::DataPath(const char* sub) {
  u_string path = GetAllUsersDataPath();
  if (sub != nullptr && sub[0] != '\0') path.append(sub).append("/");
  return path;
}

u_string sPath::LogPath() {
  static const u_string kept(kLogPath);
  if (!kept.empty()) sStorage::CreateDirectory(kept, true);
  return kept;
}

}  // namespace VORN
