// The web front stack: nginx and php-fpm, probed at every pass and started
// only when absent, after competing instances are cleared out. (The front
// proxy is started by the run sequence.) What is probed is each server's
// master: its workers carry the same program name and outlive a master
// killed alone, yet without a master nothing respawns them or reloads, so a
// server whose master is gone counts as absent and its workers are cleared
// out with the rest.
#include "supervisor/VORNWd_web.h"

#include "hal/hal_fs.h"
#include "supervisor/ThreadRetry.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_loops.h"
#include "utils/sPath.h"
#include "utils/sStorage.h"
#include "utils/sSystem.h"
#include "utils/u_result.h"

namespace VORN {
namespace {

// nginx.
constexpr const char* kNginxWorkDirs[] = {"temp", "logs"};  // inside AppTempPath
constexpr const char* kNginxPrepare[] = {
    "systemctl stop nginx > /dev/null 2>&1",      "systemctl disable nginx > /dev/null 2>&1",
    "systemctl stop vorn-nginx > /dev/null 2>&1", "systemctl disable vorn-nginx > /dev/null 2>&1",
    "mkdir -p /var/log/nginx/ > /dev/null 2>&1",
};
// Only when something runs: kill with no pid prints its usage message.
constexpr const char kKillDistributionNginx[] = "pids=$(pidof nginx) && kill -9 $pids";
// Output discarded as for the kill: where no distribution nginx is installed,
// chmod's complaint would land in the journal at every start.
constexpr const char kDisableDistributionNginx[] = "chmod -x /usr/sbin/nginx > /dev/null 2>&1";
constexpr const char kDistributionImage[] = "nginx";
constexpr const char kNginxMissing[] = "NGINX NAO EXISTE";
constexpr const char kNginxRunning[] = "JA ESTA RODANDO: nginx";
constexpr const char kNginxAbsent[] = "NGINX NAO ESTA RODANDO";
constexpr const char kExecuting[] = "EXECUTANDO: ";

// php-fpm.
constexpr const char kPhpMissing[] = "%s NAO EXISTE";
constexpr const char kPhpRunning[] = "JA ESTA RODANDO: vorn-php-fpm";

// Each server is found by its master (its row's probe texts): the master
// shows the program file in its command line as started, and its title once
// running ("nginx: master process /opt/.../vorn-nginx", "php-fpm: master
// process (<config>)"); workers show only "nginx: worker process" and
// "php-fpm: pool <name>".

void StartNginx(const char* origin, const tpPROBED& nginx) {
  LOGI_AS(origin) << kNginxAbsent;
  sConsole::ExecuteHelper(kKillDistributionNginx);
  sConsole::ExecuteHelper(kDisableDistributionNginx);
  sSystem::KillAll(kDistributionImage);
  sSystem::KillAll(Service(tpSVC::nginx).image);
  LOGI_AS(origin) << kExecuting << Service(tpSVC::nginx).program;
  sConsole::Execute(ProbeCommand(nginx));
}

void StartPhpFpm(const char* origin, const tpPROBED& php) {
  sSystem::KillAll(Service(tpSVC::php_fpm).image);
  LOGI_AS(origin) << kExecuting << ProbeCommand(php);
  sConsole::Execute(ProbeCommand(php));
}

constexpr tpPROBED kNginxProbe = ProbeOf(tpSVC::nginx)
                                     .Missing(Warn(kNginxMissing, 10000))
                                     .Running(Warn(kNginxRunning, 5000))
                                     .Start(StartNginx)
                                     .Pass(3000);
constexpr tpPROBED kPhpFpmProbe = ProbeOf(tpSVC::php_fpm)
                                      .Missing(Warn(kPhpMissing, 30000))
                                      .Running(Inform(kPhpRunning, 5000))
                                      .Start(StartPhpFpm)
                                      .Pass(500);

}  // namespace

void NginxPrepare(const char* origin) {
  const u_string temp = sPath::AppTempPath();
  for (const char* name : kNginxWorkDirs) {
    const u_string dir = u_string(temp).append(name);
    if (DirExists(dir.c_str()) != RESULT_OK && FS_mkdir(dir.c_str()) != 0) {
      LOGE_AS(origin) << "Diretorio nao criado: " << dir;
    }
  }
  for (const char* command : kNginxPrepare) sConsole::ExecuteHelper(command);
}

void NginxPass(const char* origin) { ProbePass(kNginxProbe, origin); }

void tknginx() {
  sSystem::SetThreadName(Service(tpSVC::nginx).thread);
  const char* origin = Service(tpSVC::nginx).origin;
  NginxPrepare(origin);
  for (;;) NginxPass(origin);
}

void PhpFpmPass(const char* origin) { ProbePass(kPhpFpmProbe, origin); }

void tkphp_fpm() {
  sSystem::SetThreadName(Service(tpSVC::php_fpm).thread);
  for (;;) PhpFpmPass(Service(tpSVC::php_fpm).origin);
}

void VORNWd::httpd() {
  LOGI << kRecordDots;
  StartThread("tknginx", [] { tknginx(); });
  StartThread("tkphp_fpm", [] { tkphp_fpm(); });
}

}  // namespace VORN
