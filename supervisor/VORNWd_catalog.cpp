// The table of the suite. Common-loop programs need nothing but their row: the
// run sequence starts a leading row without a start function on the common
// loop itself.
#include "supervisor/VORNWd_catalog.h"

#include <cstring>
#include <map>

#include "supervisor/ThreadRetry.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_loops.h"
#include "supervisor/VORNWd_media.h"
#include "supervisor/VORNWd_run.h"
#include "supervisor/VORNWd_web.h"
#include "supervisor/VORNWd_wpp.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSystem.h"

namespace VORN {
namespace {

// 64 bits: on a 32-bit board 4 * an unsigned long GiB is 0 ("always").
constexpr std::uint64_t kGiB = 1073741824ULL;

// FastCGI workers: more with more memory.
constexpr tpINSTANCE kFcgiInstances[] = {
    {"-port %d", 9190, 0},
    {"-port %d", 9191, 1 * kGiB},
    {"-port %d", 9192, 4 * kGiB},
    {"-port %d", 9193, 8 * kGiB},
};
constexpr tpINSTANCE_SET kFcgiSet = {kFcgiInstances, 4, 2000};

// Local media server: one full instance, detection-only ones with more memory.
constexpr tpINSTANCE kTembraInstances[] = {
    {"-port %d", 59002, 0},
    {"-port %d -only-detect", 59003, 4 * kGiB},
    {"-port %d -only-detect", 59004, 8 * kGiB},
    {"-port %d -only-detect", 59005, 16 * kGiB},
};
constexpr tpINSTANCE_SET kTembraSet = {kTembraInstances, 4, 5};

// Cloud media server in front-proxy mode: one launcher.
constexpr tpINSTANCE kTembraCsInstances[] = {{"-port %d", 59002, 0}};
constexpr tpINSTANCE_SET kTembraCsSet = {kTembraCsInstances, 1, 0};

// Each path once: the rows and their commands are built from these.
#define VORN_NGINX_DIR "/opt/Dravona/app/nginx/sbin/"
#define VORN_NGINX VORN_NGINX_DIR "vorn-nginx"
#define VORN_PHP_FPM "/opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm"
#define VORN_PHP_FPM_CONFIG "/var/vorn/.etc/php/7.4/fpm/php-fpm.conf"
#define VORN_VPN_SERVER "openvpn --config /etc/openvpn/server.conf"
#define VORN_WPP_SERVER "/vorn/app/vorn-cs/wppconnect-server/"

constexpr tpDIR kApp = tpDIR::application;
constexpr tpDIR kCloud = tpDIR::cloud;
constexpr tpLOOP kCommon = tpLOOP::common;
constexpr tpLOOP kOwn = tpLOOP::own;

void StartFrontProxy(VORNWd*) {
  if (!haproxy_configured()) return;
  const tpSERVICE& proxy = Service(tpSVC::front_proxy);
  StartLauncher(proxy.program, proxy.image, proxy.args);
}

// Thread bodies of the run sequence.
void StartQorcs(VORNWd* wd) {
  StartThread("qorcs", [wd] { wd->qorcs(); });
}
void StartArdexFcgi(VORNWd* wd) {
  StartThread("ardex_fcgi", [wd] { wd->ardex_fcgi(); });
}
void StartTembra(VORNWd* wd) {
  StartThread("tembra", [wd] { wd->tembra(); });
}

// The name of a function that exists: the table does not compile when the
// function its records name is renamed or removed.
template <typename F>
constexpr const char* Named(F, const char* name) {
  return name;
}
#define VORN_WD(name) Named(&VORNWd::name, "VORN::VORNWd::" #name)
#define VORN_FN(name) Named(&name, "VORN::" #name)
// A common-loop row without a starter of its own: its loop is the thread body.
#define VORN_LOOP VORN_FN(ServiceLoop)

// Shorthands for the table's columns.
constexpr tpSERVICE Row(tpSVC id, const char* starter, const char* origin, void (*start)(VORNWd*),
                        const char* thread, const char* image, tpDIR dir, tpLOOP loop) {
  tpSERVICE row{};
  row.id = id;
  row.starter = starter;
  row.origin = origin;
  row.start = start;
  row.thread = thread;
  row.image = image;
  row.dir = dir;
  row.loop = loop;
  row.probe = tpPROBE::name;
  return row;
}

constexpr tpSERVICE Common(tpSVC id, const char* starter, const char* origin,
                           void (*start)(VORNWd*), const char* thread, const char* image, tpDIR dir,
                           const char* before = nullptr, const char* after = nullptr,
                           int pause_ms = 0) {
  tpSERVICE row = Row(id, starter, origin, start, thread, image, dir, kCommon);
  row.before = before;
  row.after = after;
  row.pause_after_ms = pause_ms;
  return row;
}

constexpr tpSERVICE Own(tpSVC id, const char* starter, const char* origin, void (*start)(VORNWd*),
                        const char* thread, const char* image, tpDIR dir,
                        const char* program = nullptr, tpPROBE probe = tpPROBE::name,
                        const char* text1 = nullptr, const char* text2 = nullptr) {
  tpSERVICE row = Row(id, starter, origin, start, thread, image, dir, kOwn);
  row.program = program;
  row.probe = probe;
  row.texts[0] = text1;
  row.texts[1] = text2;
  return row;
}

constexpr tpSERVICE WithArgs(tpSERVICE service, const char* args) {
  service.args = args;
  service.probe = tpPROBE::launcher;
  return service;
}

constexpr tpSERVICE WithInstances(tpSERVICE service, const tpINSTANCE_SET* set, int pause_ms) {
  service.instances = set;
  service.pause_after_ms = pause_ms;
  return service;
}

constexpr tpSERVICE WithRecords(tpSERVICE service, const char* before, const char* after) {
  service.before = before;
  service.after = after;
  return service;
}

constexpr tpSERVICE WithCommand(tpSERVICE service, const char* command) {
  service.command = command;
  return service;
}

constexpr tpSERVICE Optional(tpSERVICE service) {
  service.optional = true;
  return service;
}

#define VORN_MEMBER(name) [](VORNWd* wd) { wd->name(); }

constexpr tpSERVICE kSuite[] = {
    Optional(
        WithArgs(Own(tpSVC::front_proxy, "front_proxy", VORN_WD(Run), StartFrontProxy, nullptr,
                     "vorn-haproxy", tpDIR::fixed, "/opt/Dravona/app/haproxy/bin/vorn-haproxy"),
                 "-f /var/vorn/.etc/haproxy/haproxy-ardex.conf")),
    Common(tpSVC::devices2, "devices2", VORN_WD(devices2), VORN_MEMBER(devices2), "vorn-devices2",
           "vorn-devices2.exe", kApp, kRecordStart, kRecordStopped),
    Common(tpSVC::olvex, "olvex", VORN_LOOP, nullptr, "olvex", "olvex.exe", kApp),
    Common(tpSVC::quasel, "quasel", VORN_LOOP, nullptr, "quasel", "quasel.exe", kApp),
    Common(tpSVC::zupa_bridge, "zupa_bridge", VORN_LOOP, nullptr, "zupa-bridge", "zupa-bridge.exe",
           kApp),
    Common(tpSVC::qorcs, "qorcs", VORN_WD(qorcs), StartQorcs, "vorncs", "vorn-cs.exe", kCloud,
           nullptr, nullptr, 500),
    WithInstances(Own(tpSVC::ardex_fcgi, "ardex_fcgi", VORN_WD(ardex_fcgi), StartArdexFcgi, "afcgi",
                      "ardex-fcgi.exe", kApp),
                  &kFcgiSet, 500),
    Common(tpSVC::qormonitor, "qormonitor", VORN_LOOP, nullptr, "vornmonitor", "vorn-monitor.exe",
           kCloud),
    Common(tpSVC::olvex_cloud, "olvex_cloud", VORN_LOOP, nullptr, "olvxcloud", "olvex-cloud.exe",
           kCloud),
    Common(tpSVC::vorn_messenger, "vorn_messenger", VORN_LOOP, nullptr, "vornmess",
           "vorn-messenger.exe", kCloud),
    WithInstances(
        Own(tpSVC::tembra, "tembra", VORN_WD(tembra), StartTembra, "tembra", "tembra.exe", kApp),
        &kTembraSet, 500),
    // Without the front proxy the cloud media server's runs are waited for.
    Optional(WithCommand(WithInstances(Own(tpSVC::tembra_cs, "tembra", VORN_FN(tkTEMBRAs_CS),
                                           nullptr, "TEMBRACS", "vorn-tembra-cs.exe", kCloud),
                                       &kTembraCsSet, 500),
                         "/opt/Dravona/app/vorn-cs/bin/vorn-tembra-cs.exe  > /dev/null 2>&1")),
    // Under wine the companion runs with the row's image as name (its Windows
    // path as argv[0], its file name as the kernel's short name), the name the
    // stop list kills; wine is the row's program.
    WithCommand(Own(tpSVC::tembra2, "tembra2", VORN_WD(tembra2), VORN_MEMBER(tembra2), "tembra2",
                    "tembra2.exe", tpDIR::fixed, "/vorn/app/linux/bin/wine"),
                "/vorn/app/linux/bin/wine \"c:/vorn/app/brisal/bin/tembra2.exe\""),
    Common(tpSVC::halvo, "halvo", VORN_WD(halvo), VORN_MEMBER(halvo), "halvo", "halvo.exe", kApp,
           kRecordStart, kRecordStoped),
    Own(tpSVC::ardex, "ardex", VORN_WD(ardex), VORN_MEMBER(ardex), "aserver", "ardex-server.exe",
        kApp),
    Optional(Own(tpSVC::ardex_cloud, "ardex", VORN_WD(ardex), nullptr, "aserver",
                 "vorn-ardex-server-cs.exe", kCloud)),
    Common(tpSVC::ardex_messenger, "ardex_messenger", VORN_LOOP, nullptr, "amessenger",
           "ardex-messenger.exe", kApp),
    // The web servers are probed for their masters: nginx by its program file
    // in the command line, php-fpm by its master's title or its program file.
    // Started from its own directory: a comment line, the change of directory,
    // the program.
    WithCommand(Own(tpSVC::nginx, "httpd", VORN_FN(tknginx), VORN_MEMBER(httpd), "nginx",
                    "vorn-nginx", tpDIR::fixed, VORN_NGINX, tpPROBE::command, VORN_NGINX),
                "#!/bin/sh\ncd " VORN_NGINX_DIR "\n" VORN_NGINX),
    WithCommand(Own(tpSVC::php_fpm, "httpd", VORN_FN(tkphp_fpm), nullptr, "php", "vorn-php-fpm",
                    tpDIR::fixed, VORN_PHP_FPM, tpPROBE::command,
                    "php-fpm: master process (" VORN_PHP_FPM_CONFIG ")", VORN_PHP_FPM),
                VORN_PHP_FPM " -y " VORN_PHP_FPM_CONFIG),
    Common(tpSVC::bridge, "bridge", VORN_LOOP, nullptr, "hwbridge", "vorn-hwbridge.exe", kApp),
    Own(tpSVC::fendro, "fendro", VORN_WD(fendro), VORN_MEMBER(fendro), "fendro", "fendro.exe",
        kApp),
    Optional(Own(tpSVC::fendro_cs, "fendro", VORN_WD(fendro), nullptr, "vorn-fendro-cs",
                 "vorn-fendro-cs.exe", kCloud)),
    Common(tpSVC::fendrolpr, "fendrolpr", VORN_WD(fendrolpr), VORN_MEMBER(fendrolpr), "fendrolpr",
           "fendrolpr.exe", kApp, kRecordDots),
    // The VPN server is found by its own command: the client tunnel is not it.
    // Output discarded and the server put in the background; the shell
    // reports the server's pid ("$!" is openvpn itself: the shell execs a
    // background simple command).
    Optional(WithCommand(
        Own(tpSVC::vpn_server, "tkVpnServer", VORN_WD(tkVpnServer), VORN_MEMBER(tkVpnServer),
            "OpenVpnS", nullptr, tpDIR::none, nullptr, tpPROBE::command, VORN_VPN_SERVER),
        VORN_VPN_SERVER " > /dev/null 2>&1 & echo $!")),
    Common(tpSVC::qorinternet, "qorinternet", VORN_LOOP, nullptr, "qinternet", "vorn-internet.exe",
           kApp),
    WithArgs(Own(tpSVC::qornetwork, "qornetwork", VORN_WD(qornetwork), VORN_MEMBER(qornetwork),
                 "qnetwork", "vorn-network.exe", kApp),
             "-main"),
    WithCommand(
        Own(tpSVC::asterisk, "tkAsterisk", VORN_WD(tkAsterisk), VORN_MEMBER(tkAsterisk), "Asterisk",
            "asterisk", tpDIR::fixed, "/opt/Dravona/app/asterisk/sbin/asterisk"),
        "LD_LIBRARY_PATH=/opt/Dravona/app/asterisk/lib "
        "/opt/Dravona/app/asterisk/sbin/asterisk -C /var/vorn/.etc/asterisk/asterisk.conf"),
    Own(tpSVC::log_clean, "LogClean", VORN_WD(LogClean), VORN_MEMBER(LogClean), "LogClean", nullptr,
        tpDIR::none, nullptr, tpPROBE::none),
    Optional(Own(tpSVC::vpn_tunnel, "wd_vorn_vpn", VORN_WD(wd_vorn_vpn), VORN_MEMBER(wd_vorn_vpn),
                 "vpn", nullptr, tpDIR::none, nullptr, tpPROBE::tunnel)),
    Own(tpSVC::update, "update", VORN_WD(update), VORN_MEMBER(update), "vorn-zupaup",
        "vorn-zupaup.exe", tpDIR::update),
    Common(tpSVC::devices, "devices", VORN_WD(devices), VORN_MEMBER(devices), "vorn-devices",
           "vorn-devices.exe", kApp, kRecordStart, kRecordStopped),
    // The messaging connector's programs, on the common loop of their group.
    Common(tpSVC::vorn_wpp, "vorn_wpp", VORN_WD(vorn_wpp), VORN_MEMBER(vorn_wpp), "vorn-wpp",
           "vorn-wpp", kCloud, kRecordStart, kRecordStopped),
    Common(tpSVC::zupa_telegram, "vorn_wpp", VORN_WD(vorn_wpp), nullptr, "zupatelegram",
           "vorn-zupa-telegram.exe", kCloud, kRecordStart, kRecordStopped),
    Common(tpSVC::wpp_ctw, "vorn_wpp", VORN_WD(vorn_wpp), nullptr, "qorwppctw", "vorn-wpp-ctw.exe",
           kCloud, kRecordStart, kRecordStopped),
    Common(tpSVC::track_email, "vorn_wpp", VORN_WD(vorn_wpp), nullptr, "zupa-track-email.exe",
           "zupa-track-email.exe", kCloud, kRecordStart, kRecordStopped),
    // The messaging server: its start script, or node on a file of its
    // directory (a script that execs node leaves no shell with its name).
    Optional(WithRecords(Own(tpSVC::wpp_server, "vorn_wpp", VORN_FN(wpp_server), nullptr, "wppconn",
                             nullptr, tpDIR::fixed, VORN_WPP_SERVER "run.sh", tpPROBE::command,
                             VORN_WPP_SERVER "run.sh", "node " VORN_WPP_SERVER),
                         kRecordStart, kRecordStopped)),
};

#undef VORN_MEMBER
#undef VORN_WD
#undef VORN_FN
#undef VORN_LOOP
#undef VORN_NGINX_DIR
#undef VORN_NGINX
#undef VORN_PHP_FPM
#undef VORN_PHP_FPM_CONFIG
#undef VORN_VPN_SERVER
#undef VORN_WPP_SERVER

constexpr size_t kSuiteRows = sizeof kSuite / sizeof kSuite[0];

// Every tpSVC value has its row, at its own place.
constexpr bool RowsInIdOrder() {
  for (size_t i = 0; i < kSuiteRows; ++i) {
    if (static_cast<size_t>(kSuite[i].id) != i) return false;
  }
  return static_cast<size_t>(tpSVC::wpp_server) + 1 == kSuiteRows;
}
static_assert(RowsInIdOrder(), "the rows follow tpSVC, one each");

}  // namespace

const tpSERVICE* Suite(size_t* count) {
  *count = kSuiteRows;
  return kSuite;
}

const tpSERVICE& Service(tpSVC id) { return kSuite[static_cast<size_t>(id)]; }

bool LeadsGroup(const tpSERVICE& service) {
  const tpSERVICE* row = &service;
  if (row <= kSuite || row >= kSuite + kSuiteRows) return true;  // the first, or not a row
  return strcmp(row[-1].starter, service.starter) != 0;
}

std::vector<const tpSERVICE*> Group(tpSVC id) {
  std::vector<const tpSERVICE*> rows;
  const tpSERVICE& lead = Service(id);
  for (const tpSERVICE* row = &lead; row < kSuite + kSuiteRows; ++row) {
    if (row != &lead && LeadsGroup(*row)) break;
    rows.push_back(row);
  }
  return rows;
}

u_string ServiceDirectory(tpDIR dir) {
  switch (dir) {
    case tpDIR::application:
      return sPath::AppPathBin();
    case tpDIR::cloud:
      return Files::VORNCS_BinPath();
    case tpDIR::update:
      return Files::UPDATE_BinPath();
    case tpDIR::fixed:
    case tpDIR::none:
      break;
  }
  return u_string();
}

u_string ServiceProgram(const tpSERVICE& service) {
  if (service.dir == tpDIR::fixed) return u_string(service.program);
  if (service.dir == tpDIR::none || service.image == nullptr) return u_string();
  return ServiceDirectory(service.dir).append(service.image);
}

namespace {

bool RowAccepts(const tpSERVICE& row, const tpPROCESS& process) {
  switch (row.probe) {
    case tpPROBE::name:
      return sSystem::ProcessHasName(process, row.image, nullptr);
    case tpPROBE::launcher:
      return sSystem::ProcessHasName(process, row.image, row.args);
    case tpPROBE::command:
    case tpPROBE::tunnel:
      for (const char* text : row.texts) {
        if (text != nullptr && sSystem::ProcessHasCommand(process, text)) return true;
      }
      return false;
    case tpPROBE::none:
      break;
  }
  return false;
}

}  // namespace

bool RowRunsIn(const tpSERVICE& row, const std::vector<tpPROCESS>& table, std::vector<int>* pids) {
  pids->clear();
  bool args_found = row.probe != tpPROBE::launcher;
  for (const tpPROCESS& process : table) {
    if (RowAccepts(row, process)) pids->push_back(process.pid);
    if (!args_found) args_found = sSystem::ProcessHasCommand(process, row.args);
  }
  return !pids->empty() && args_found;
}

namespace {

// What a row's handle holds a process for (as sProcessHandle takes it): the
// row's name rule, its launcher's name and arguments, or its probe text
// number which.
struct tpROW_HOLD {
  const char* name = nullptr;
  const char* args = nullptr;
  const char* text = nullptr;
};

tpROW_HOLD RowHold(const tpSERVICE& row, size_t which) {
  switch (row.probe) {
    case tpPROBE::name:
      return {row.image, nullptr, nullptr};
    case tpPROBE::launcher:
      return {row.image, row.args, row.args};
    case tpPROBE::command:
    case tpPROBE::tunnel:
      return {nullptr, nullptr, row.texts[which]};
    case tpPROBE::none:
      break;
  }
  return {};
}

// Which hold of row process shows the row running by itself; false when none
// does (a launcher whose arguments show in another process).
bool HoldOf(const tpSERVICE& row, const tpPROCESS& process, size_t* which) {
  for (*which = 0; *which < 2; ++*which) {
    const tpROW_HOLD hold = RowHold(row, *which);
    if (hold.name == nullptr && hold.text == nullptr) continue;
    const bool named =
        hold.name == nullptr || sSystem::ProcessHasName(process, hold.name, hold.args);
    if (named && (hold.text == nullptr || sSystem::ProcessHasCommand(process, hold.text))) {
      return true;
    }
  }
  return false;
}

// A thread's hold on the process it last found running for one row.
struct tpHELD {
  sProcessHandle handle;
  size_t which = 0;
};

bool Holds(tpHELD* held, const tpSERVICE& row) {
  const tpROW_HOLD hold = RowHold(row, held->which);
  return held->handle.Holds(hold.name, hold.args, hold.text);
}

// Holds the first process of table that shows row running by itself.
void HoldFound(tpHELD* held, const tpSERVICE& row, const std::vector<tpPROCESS>& table) {
  for (const tpPROCESS& process : table) {
    if (!HoldOf(row, process, &held->which)) continue;
    const tpROW_HOLD hold = RowHold(row, held->which);
    held->handle.Hold(process.pid, hold.name, hold.args, hold.text);
    return;
  }
}

}  // namespace

bool RowRuns(const tpSERVICE& row) {
  // One hold per row a thread probes: the probe threads ask the process they
  // found at every pass, and walk the table only when it is gone or changed.
  thread_local std::map<tpSVC, tpHELD> held;
  tpHELD& mine = held[row.id];
  if (Holds(&mine, row)) return true;
  std::vector<tpPROCESS> table;
  if (sSystem::ListProcesses(&table) < 0) return true;
  std::vector<int> pids;
  if (!RowRunsIn(row, table, &pids)) return false;
  HoldFound(&mine, row, table);
  return true;
}

bool InstanceWanted(const tpINSTANCE& instance, std::uint64_t memory, std::string* args) {
  u_string text;
  text.assign_format(instance.format, instance.port);
  *args = text.str();
  return instance.above == 0 || memory > instance.above;
}

std::vector<std::string> InstanceArgs(const tpINSTANCE_SET& set, std::uint64_t memory) {
  std::vector<std::string> wanted;
  std::string args;
  for (size_t i = 0; i < set.count; ++i) {
    if (InstanceWanted(set.instances[i], memory, &args)) wanted.push_back(args);
  }
  return wanted;
}

std::string RecordText(const char* text, const char* value) {
  std::string out = text;
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace VORN
