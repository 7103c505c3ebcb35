// The telephony server (asterisk from whichever installation is present, its
// message log reset before each start) and the log cleaner (five log files of
// the outside servers kept under 2 MiB, looked at every 15 minutes).
#include "supervisor/VORNWd_telephony_logclean.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hal/hal_timer.h"
#include "supervisor/ThreadRetry.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_loops.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

namespace VORN {
namespace {

// Telephony: the 16.2.1 tree when present, else the row's program.
constexpr const char kAsterisk16Program[] = "/vorn/app/asterisk16.2.1/sbin/asterisk";
constexpr const char kAsterisk16Start[] =
    "LD_LIBRARY_PATH=/vorn/app/asterisk16.2.1/lib /vorn/app/asterisk16.2.1/sbin/asterisk -C "
    "/vorn/app/asterisk16.2.1/etc/asterisk/asterisk.conf";
constexpr const char kAsteriskResetLog[] = "rm /var/vorn/log/asterisk/messages > /dev/null 2>&1";
constexpr const char kAsteriskTouchLog[] = "touch /var/vorn/log/asterisk/messages > /dev/null 2>&1";
constexpr const char kAsteriskMissing[] = "ASTERISK NAO EXISTE";
constexpr const char kAsteriskRunning[] = "JA ESTA RODANDO: ASTERISK";

// Log cleaner.
constexpr const char kCleanerTimer[] = "LogClean";
constexpr const char* kCleanedFiles[] = {
    "/opt/Dravona/app/asterisk/var/log/asterisk/messages",
    "/var/vorn/log/asterisk/var/log/asterisk/messages",
    "/var/vorn/log/vorn-php7.4-fpm.log",
    "/var/vorn/log/nginx/access.log",
    "/var/vorn/log/nginx/error.log",
};
constexpr long kCleanLimit = 2097152;
constexpr int kCleanPeriodSeconds = 900;
constexpr int kCleanLookSeconds = 30;

// Leaves an empty file at path: a regular file is truncated in place (the
// servers writing to it keep their descriptors), a missing one created. A
// symbolic link, a FIFO or a device is not touched: the log directories may be
// writable by the servers, and root must not truncate where a link points.
void EmptyFile(const char* path) {
  const int fd =
      open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return;  // e.g. the directory does not exist: tried again next pass
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    LOGE << "Arquivo de log nao esvaziado: " << path;
  }
  close(fd);
}

[[noreturn]] void AsteriskLoop(const char* origin) {
  sSystem::SetThreadName(Service(tpSVC::asterisk).thread);
  const char* program = nullptr;
  const char* start = nullptr;
  AsteriskInstallation(&program, &start);
  for (;;) AsteriskPass(program, start, origin);
}

[[noreturn]] void CleanerLoop() {
  sSystem::SetThreadName(Service(tpSVC::log_clean).thread);
  HalTimer timer(HAL_TIMER_1S, kCleanerTimer);
  timer = kCleanPeriodSeconds;
  for (;;) {
    sSystem::SleepSeconds(kCleanLookSeconds);
    if (!timer.Stopped()) continue;
    timer = kCleanPeriodSeconds;
    VORN_TRACE_AS("LogClean", "Apagando logs\n");
    size_t count = 0;
    const char* const* files = CleanedLogFiles(&count);
    CleanLogFiles(files, count, kCleanLimit);
  }
}

}  // namespace

void AsteriskInstallation(const char** program, const char** start_command) {
  const bool release16 = u_FileExists(kAsterisk16Program);
  *program = release16 ? kAsterisk16Program : Service(tpSVC::asterisk).program;
  *start_command = release16 ? kAsterisk16Start : Service(tpSVC::asterisk).command;
}

namespace {

// The message log is reset before each start.
void StartAsterisk(const char*, const tpPROBED& asterisk) {
  sSystem::KillAll(Service(tpSVC::asterisk).image);
  sConsole::ExecuteHelper(kAsteriskResetLog);
  sConsole::ExecuteHelper(kAsteriskTouchLog);
  sConsole::Execute(ProbeCommand(asterisk));
}

}  // namespace

void AsteriskPass(const char* program, const char* start_command, const char* origin) {
  const tpPROBED probe = ProbeOf(tpSVC::asterisk)
                             .Program(program)
                             .Command(start_command)
                             .Missing(Inform(kAsteriskMissing, 10000))
                             .Running(Inform(kAsteriskRunning, 5000))
                             .Start(StartAsterisk)
                             .Pass(500);
  ProbePass(probe, origin);
}

const char* const* CleanedLogFiles(size_t* count) {
  *count = sizeof kCleanedFiles / sizeof kCleanedFiles[0];
  return kCleanedFiles;
}

// The size is taken from the directory entry: opening a FIFO left in a log
// file's place to measure it would block the cleaner for good.
void CleanLogFiles(const char* const* files, size_t count, long limit) {
  for (size_t i = 0; i < count; ++i) {
    struct stat st;
    if (lstat(files[i], &st) != 0) {
      EmptyFile(files[i]);  // missing: created empty when its directory exists
    } else if (S_ISREG(st.st_mode) && st.st_size > limit) {
      EmptyFile(files[i]);
    }
  }
}

void VORNWd::tkAsterisk() {
  StartThread("tkAsterisk", [] { AsteriskLoop(Service(tpSVC::asterisk).origin); });
}

void VORNWd::LogClean() {
  StartThread("LogClean", [] { CleanerLoop(); });
}

}  // namespace VORN
