// The web front stack: nginx and php-fpm, probed at every pass and started
// only when absent, after competing instances are cleared out. (The front
// proxy is started by the run sequence.) What is probed is each server's
// master: its workers carry the same program name and outlive a master
// killed alone, yet without a master nothing respawns them or reloads, so a
// server whose master is gone counts as absent and its workers are cleared
// out with the rest.
#include "hal/hal_fs.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_catalog.h"
#include "utils/sPath.h"
#include "utils/sStorage.h"
#include "utils/sSystem.h"
#include "utils/u_result.h"

namespace VORN {
namespace {

// nginx.
constexpr const char kNginxStart[] =
    "#!/bin/sh\ncd /opt/Dravona/app/nginx/sbin/\n/opt/Dravona/app/nginx/sbin/vorn-nginx";
constexpr const char* kNginxWorkDirs[] = {"temp", "logs"};  // inside AppTempPath
constexpr const char* kNginxPrepare[] = {
    "systemctl stop nginx > /dev/null 2>&1",      "systemctl disable nginx > /dev/null 2>&1",
    "systemctl stop vorn-nginx > /dev/null 2>&1", "systemctl disable vorn-nginx > /dev/null 2>&1",
    "mkdir -p /var/log/nginx/ > /dev/null 2>&1",
};
// Only when something runs: kill with no pid prints its usage message.
constexpr const char kKillDistributionNginx[] = "pids=$(pidof nginx) && kill -9 $pids";
constexpr const char kDisableDistributionNginx[] = "chmod -x /usr/sbin/nginx";
constexpr const char kDistributionImage[] = "nginx";
constexpr const char kNginxMissing[] = "NGINX NAO EXISTE";
constexpr const char kNginxRunning[] = "JA ESTA RODANDO: nginx";
constexpr const char kNginxAbsent[] = "NGINX NAO ESTA RODANDO";
constexpr const char kExecuting[] = "EXECUTANDO: ";
constexpr int kNginxMissingPauseMs = 10000;
constexpr int kNginxRunningPauseMs = 5000;
constexpr int kNginxPassPauseMs = 3000;

// php-fpm.
constexpr const char kPhpStart[] =
    "/opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm -y /var/vorn/.etc/php/7.4/fpm/php-fpm.conf";
constexpr const char kPhpMissing[] = "%s NAO EXISTE";
constexpr const char kPhpRunning[] = "JA ESTA RODANDO: vorn-php-fpm";
constexpr int kPhpMissingPauseMs = 30000;
constexpr int kPhpRunningPauseMs = 5000;
constexpr int kPhpPassPauseMs = 500;

// The master shows the program file in its command line: as started and,
// once running, in its title ("nginx: master process /opt/.../vorn-nginx").
// Workers show only "nginx: worker process".
bool NginxMasterRuns() { return sSystem::FindProcessByCommand(Service(tpSVC::nginx).texts[0]) > 0; }

// php-fpm's master as started (the program file) and, once running, by its
// title; workers show "php-fpm: pool <name>".
bool PhpFpmMasterRuns() {
  const tpSERVICE& php = Service(tpSVC::php_fpm);
  return sSystem::FindProcessByCommand(php.texts[0]) > 0 ||
         sSystem::FindProcessByCommand(php.texts[1]) > 0;
}

void StartNginx(const char* origin, const tpPROBED& nginx) {
  LOGI_AS(origin) << kNginxAbsent;
  sConsole::ExecuteHelper(kKillDistributionNginx);
  sConsole::ExecuteHelper(kDisableDistributionNginx);
  sSystem::KillAll(kDistributionImage);
  sSystem::KillAll(Service(tpSVC::nginx).image);
  LOGI_AS(origin) << kExecuting << nginx.program;
  sConsole::Execute(nginx.command);
}

void StartPhpFpm(const char* origin, const tpPROBED& php) {
  sSystem::KillAll(Service(tpSVC::php_fpm).image);
  LOGI_AS(origin) << kExecuting << php.command;
  sConsole::Execute(php.command);
}

const tpPROBED kNginxProbe = {Service(tpSVC::nginx).image,
                              Service(tpSVC::nginx).program,
                              ProgramFileExists,
                              true,
                              kNginxMissing,
                              kNginxMissingPauseMs,
                              NginxMasterRuns,
                              true,
                              kNginxRunning,
                              kNginxRunningPauseMs,
                              kNginxStart,
                              StartNginx,
                              kNginxPassPauseMs};
const tpPROBED kPhpFpmProbe = {Service(tpSVC::php_fpm).image,
                               Service(tpSVC::php_fpm).program,
                               ProgramFileExists,
                               true,
                               kPhpMissing,
                               kPhpMissingPauseMs,
                               PhpFpmMasterRuns,
                               false,
                               kPhpRunning,
                               kPhpRunningPauseMs,
                               kPhpStart,
                               StartPhpFpm,
                               kPhpPassPauseMs};

}  // namespace

void NginxPrepare(const char* origin) {
  const u_string temp = sPath::AppTempPath();
  for (const char* name : kNginxWorkDirs) {
    const u_string dir = u_string(temp).append(name);
    if (DirExists(dir.c_str()) != RESULT_OK && FS_mkdir(dir.c_str()) != 0) {
      LOGE_AS(origin) << "Directory not created: " << dir;
    }
  }
  for (const char* command : kNginxPrepare) sConsole::ExecuteHelper(command);
}

void NginxPass(const char* origin) { ProbePass(kNginxProbe, origin); }

void tknginx() {
  sSystem::SetThreadName(Service(tpSVC::nginx).thread);
  NginxPrepare(__PRETTY_FUNCTION__);
  for (;;) NginxPass(__PRETTY_FUNCTION__);
}

void PhpFpmPass(const char* origin) { ProbePass(kPhpFpmProbe, origin); }

void tkphp_fpm() {
  sSystem::SetThreadName(Service(tpSVC::php_fpm).thread);
  for (;;) PhpFpmPass(__PRETTY_FUNCTION__);
}

void VORNWd::httpd() {
  LOGI << kRecordDots;
  StartThread("tknginx", [] { tknginx(); });
  StartThread("tkphp_fpm", [] { tkphp_fpm(); });
}

}  // namespace VORN
