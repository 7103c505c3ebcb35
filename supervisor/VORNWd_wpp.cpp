// The messaging connector: the suite's four messaging programs on the common
// loop and, when the wppconnect-server installation is present, that server
// (found again when it runs; every node process killed right before each
// start) and the one session-start
// request three minutes after the group's start.
#include <string>

#include "net/HttpClient.h"
#include "supervisor/VORNWd.h"
#include "supervisor/runVpn.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSettings.h"
#include "utils/sSystem.h"

namespace VORN {
namespace {

constexpr const char kStart[] = "Start: %s";
constexpr const char kStopped[] = "Stopped: %s";
constexpr const char kDots[] = "...";

// The four programs, in start order, all in the cloud directory.
const tpSERVICE kPrograms[] = {
    {"vorn_wpp", "vorn-wpp", "vorn-wpp", tpDIR::cloud, kStart, kStopped, 0},
    {"vorn_wpp", "zupatelegram", "vorn-zupa-telegram.exe", tpDIR::cloud, kStart, kStopped, 0},
    {"vorn_wpp", "qorwppctw", "vorn-wpp-ctw.exe", tpDIR::cloud, kStart, kStopped, 0},
    {"vorn_wpp", "zupa-track-email.exe", "zupa-track-email.exe", tpDIR::cloud, kStart, kStopped,
     0},
};

// The wppconnect-server installation and its supervisor.
constexpr const char kServerScript[] = "/vorn/app/vorn-cs/wppconnect-server/run.sh";
// node running a file of the server's directory (a script that execs node
// leaves no shell holding the script's name).
constexpr const char kServerNode[] = "node /vorn/app/vorn-cs/wppconnect-server/";
constexpr const char kServerRunning[] = "JA ESTA RODANDO: ";
constexpr int kServerRunningPauseMs = 5000;
constexpr const char kServerThread[] = "wppconn";
constexpr const char kKillAllNode[] = "KILL ALL NODE";
constexpr const char kNodeProgram[] = "/usr/bin/node";
constexpr const char kNodeImage[] = "node";
constexpr const char kStartLabel[] = "Start: ";
constexpr const char kStoppedLabel[] = "Stopped: ";
constexpr int kNodeKillPauseMs = 5000;

// The session-start request.
constexpr const char kSessionUrl[] = "http://127.0.0.1:21466/api/3387905566/start-session";
constexpr const char kAuthorization[] = "Authorization";
constexpr const char kBearer[] = "Bearer ";
constexpr int kSessionDelaySeconds = 180;

// Settings: deployment secrets and the chat-support address, built-in
// defaults as shipped. None of these values is ever logged.
constexpr const char kSection[] = "wpp";
constexpr const char kKeyToken[] = "token";
constexpr const char kKeyChatwootToken[] = "chatwoot_token";
constexpr const char kKeyInboxId[] = "inbox_id";
constexpr const char kKeyAccountId[] = "account_id";
constexpr const char kKeyChatwootUrl[] = "chatwoot_url";
constexpr const char kDefaultToken[] = "$7j$29$Rk7pWq2mZx9TnB4vLc6HsJ0dFy3GeQ8aUo1iXw5rMt.Pn7Kb2VhYs";
constexpr const char kDefaultChatwootToken[] = "Hn4QzT8vKp2XcR6wLm0YdJ3s";
constexpr const char kDefaultInboxId[] = "21";
constexpr const char kDefaultAccountId[] = "1";
constexpr const char kDefaultChatwootUrl[] = "http://127.0.0.1:3000";

void StartProgramLoop(const tpSERVICE& program) {
  StartThread(program.thread, [&program] {
    sSystem::SetThreadName(program.thread);
    const u_string full_path = ServiceDirectory(program.dir).append(program.image);
    for (;;) ServicePass(program, full_path);
  });
}

[[noreturn]] void WppServerLoop(const char* origin) {
  sSystem::SetThreadName(kServerThread);
  for (;;) WppServerPass(origin);
}

}  // namespace

tpWPP_SETTINGS WppSettings() {
  tpWPP_SETTINGS s;
  s.token = sSettings::GetString(kSection, kKeyToken, kDefaultToken);
  s.chatwoot_token = sSettings::GetString(kSection, kKeyChatwootToken, kDefaultChatwootToken);
  s.inbox_id = sSettings::GetString(kSection, kKeyInboxId, kDefaultInboxId);
  s.account_id = sSettings::GetString(kSection, kKeyAccountId, kDefaultAccountId);
  s.chatwoot_url = sSettings::GetString(kSection, kKeyChatwootUrl, kDefaultChatwootUrl);
  return s;
}

JsonObject WppSessionBody(const tpWPP_SETTINGS& settings) {
  JsonObject chat_woot;
  chat_woot["enable"] = true;
  chat_woot["baseURL"] = settings.chatwoot_url.str();
  chat_woot["token"] = settings.chatwoot_token.str();
  chat_woot["inbox_id"] = settings.inbox_id.str();
  chat_woot["account_id"] = settings.account_id.str();
  JsonObject body;
  body["webhook"] = nullptr;
  body["waitQrCode"] = true;
  body["emitQrCode"] = true;
  body["chatWoot"] = chat_woot;
  return body;
}

u_string WppAuthorization(const tpWPP_SETTINGS& settings) {
  return u_string(kBearer).append(settings.token);
}

void WppSendSession() {
  const tpWPP_SETTINGS settings = WppSettings();
  HttpClient client;
  client.addHeader(kAuthorization, WppAuthorization(settings));
  client.postJson(kSessionUrl, WppSessionBody(settings));  // the reply is of no use
}

void wpp_start_session() {
  sSystem::SleepSeconds(kSessionDelaySeconds);
  WppSendSession();
}

// The messaging server of an earlier life of the daemon, or one left by a
// script that ended, is found again like any other program.
bool WppServerRuns() {
  return sSystem::FindProcessByCommand(kServerScript) > 0 ||
         sSystem::FindProcessByCommand(kServerNode) > 0;
}

void WppServerPass(const char* origin) {
  if (WppServerRuns()) {
    LOGI_AS(origin) << kServerRunning << kServerScript;
    sSystem::Sleep(kServerRunningPauseMs);
    return;
  }
  // Every node goes only now, right before the server is started.
  LOGI_AS(origin) << kKillAllNode;
  sSystem::KillAll(kNodeProgram);
  sSystem::Sleep(kNodeKillPauseMs);
  sSystem::KillAll(kNodeImage);
  sSystem::Sleep(kNodeKillPauseMs);
  LOGI_AS(origin) << kStartLabel << kServerScript;
  sConsole::Execute(kServerScript);
  LOGI_AS(origin) << kStoppedLabel << kServerScript;
}

void wpp_server() { WppServerLoop(__PRETTY_FUNCTION__); }

void StartMessagingConnector() {
  VORN_TRACE("%s", kDots);
  for (const tpSERVICE& program : kPrograms) StartProgramLoop(program);
  if (!sPath::FileExists(kServerScript)) return;
  StartThread("wpp_start_session", [] { wpp_start_session(); });
  StartThread("wpp_server", [] { wpp_server(); });
}

}  // namespace VORN
