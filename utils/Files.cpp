// The product's fixed paths.
#include "utils/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "utils/sPath.h"
#include "utils/sStorage.h"
#include "utils/u_log.h"

namespace {

constexpr const char* kArdexConfigFile = "ardex-config.ini";
constexpr const char* kUpdateBinPath = "/opt/Dravona/app/update/bin/";
constexpr const char* kVornCsBinPath = "/opt/Dravona/app/vorn-cs/bin/";
constexpr const char* kVpnConfigDir = ".vpn/";
// Owner-only rights; compared with st_mode & 07777, so a set setuid, setgid or sticky bit also
// counts as a mismatch.
constexpr mode_t kPrivateDirMode = 0700;

constexpr const char* kMsgVpnDirCreate = "VPN: nao foi possivel criar o diretorio %s: %s";
constexpr const char* kMsgVpnDirOpen = "VPN: %s nao e um diretorio (ou e um link simbolico): %s";
constexpr const char* kMsgVpnDirMode = "VPN: nao foi possivel restringir %s ao modo 0700: %s";

// Each directory constant already ends in "/", so name is appended as is; a null name gives the
// bare directory.
VORN::u_string WithName(const char* dir, const char* name) {
  VORN::u_string path(dir);
  if (name != nullptr) path.append(name);
  return path;
}

void LogFailure(const char* format, const std::string& path, int error) {
  VORN::u_string text;
  text.assign_format(format, path.c_str(), strerror(error));
  LOGE << text;
}

// path (without its trailing "/", so that a symbolic link is not followed)
// becomes a directory of mode 0700.
void EnsurePrivateDirectory(const std::string& path) {
  // An existing entry is accepted here and checked by the open below, which fails on a symbolic
  // link or a non-directory.
  if (::mkdir(path.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    return LogFailure(kMsgVpnDirCreate, path, errno);
  }
  // fstat and fchmod then act on the opened directory itself, not on a name that could be replaced
  // between the checks.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return LogFailure(kMsgVpnDirOpen, path, errno);
  struct stat st = {};
  if (::fstat(fd, &st) != 0) {
    LogFailure(kMsgVpnDirOpen, path, errno);
  } else if ((st.st_mode & 07777) != kPrivateDirMode && ::fchmod(fd, kPrivateDirMode) != 0) {
    LogFailure(kMsgVpnDirMode, path, errno);
  }
  ::close(fd);
}

}  // namespace

namespace VORN {

u_string Files::ARDEX_ConfigFileName() {
  return sPath::GetAllUsersDataPath().append(kArdexConfigFile);
}

u_string Files::UPDATE_BinPath(const char* name) { return WithName(kUpdateBinPath, name); }

u_string Files::VORNCS_BinPath(const char* name) { return WithName(kVornCsBinPath, name); }

u_string Files::VpnConfigPathText() { return sPath::GetAllUsersDataPath().append(kVpnConfigDir); }

u_string Files::VpnConfigPath() {
  const u_string data = sPath::GetAllUsersDataPath();
  // mkdir creates only the last level, so the data directory must exist before .vpn is made under
  // it.
  sStorage::CreateDirectory(data, true);
  const u_string path = VpnConfigPathText();
  std::string dir = path.str();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  EnsurePrivateDirectory(dir);
  return path;
}

}  // namespace VORN
