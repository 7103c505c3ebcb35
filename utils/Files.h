// Files: the product's fixed file and directory paths, built from the
// all-users data path (utils/sPath.h) and the installed product tree.
// No state of its own; any thread may call these once the path set exists.
#pragma once

#include "utils/u_string.h"

namespace VORN {

class Files {
 public:
  // The access-control product's INI configuration file: the all-users data
  // path followed by "ardex-config.ini" ("/var/vorn/.data/ardex-config.ini").
  static u_string ARDEX_ConfigFileName();

  // "/opt/Dravona/app/update/bin/", followed by name when name is not null.
  static u_string UPDATE_BinPath(const char* name = nullptr);

  // "/opt/Dravona/app/vorn-cs/bin/", followed by name when name is not null.
  static u_string VORNCS_BinPath(const char* name = nullptr);

  // The directory where the VPN manager keeps its generated configuration and
  // private keys: the all-users data path followed by ".vpn/"
  // ("/var/vorn/.data/.vpn/"). Every call makes sure it exists as a real
  // directory (not a symbolic link) with mode 0700, creating it or taking
  // group and other rights away; a failure is logged at error and the path is
  // returned all the same (writes into it will then fail).
  static u_string VpnConfigPath();
  // The same path text, with nothing created or changed (for readers such as
  // "-status").
  static u_string VpnConfigPathText();
};

}  // namespace VORN
