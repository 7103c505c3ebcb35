// The messaging connector: the suite's four messaging programs on the common
// loop and, when the wppconnect-server installation is present, that server
// (found again when it runs; every node process killed right before each
// start) and the one session-start
// request three minutes after the group's start.
#include "supervisor/VORNWd_wpp.h"

#include <string>

#include "net/HttpClient.h"
#include "supervisor/ThreadRetry.h"
#include "supervisor/VORNWd.h"
#include "supervisor/VORNWd_loops.h"
#include "utils/Files.h"
#include "utils/sPath.h"
#include "utils/sSettings.h"
#include "utils/sSystem.h"

namespace VORN {
namespace {

// The messaging server (its row holds the start script and what shows it
// running).
constexpr const char kServerRunning[] = "JA ESTA RODANDO: %s";
constexpr int kServerRunningPauseMs = 5000;
constexpr const char kKillAllNode[] = "KILL ALL NODE";
constexpr const char kNodeProgram[] = "/usr/bin/node";
constexpr const char kNodeImage[] = "node";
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
constexpr const char kDefaultToken[] =
    "$7j$29$Rk7pWq2mZx9TnB4vLc6HsJ0dFy3GeQ8aUo1iXw5rMt.Pn7Kb2VhYs";
constexpr const char kDefaultChatwootToken[] = "Hn4QzT8vKp2XcR6wLm0YdJ3s";
constexpr const char kDefaultInboxId[] = "21";
constexpr const char kDefaultAccountId[] = "1";
constexpr const char kDefaultChatwootUrl[] = "http://127.0.0.1:3000";

const char* ServerScript() { return Service(tpSVC::wpp_server).program; }

// Every node goes only now, right before the server is started.
void KillAllNode(const char* origin) {
  LOGI_AS(origin) << kKillAllNode;
  sSystem::KillAll(kNodeProgram);
  sSystem::Sleep(kNodeKillPauseMs);
  sSystem::KillAll(kNodeImage);
  sSystem::Sleep(kNodeKillPauseMs);
}

// The messaging server of an earlier life of the daemon, or one left by a
// script that ended, is found again like any other program; the start
// script runs to its end between its row's records.
constexpr tpPROBED kServerProbe = ProbeOf(tpSVC::wpp_server)
                                      .Exists(NoFileTest)
                                      .Running(Inform(kServerRunning, kServerRunningPauseMs))
                                      .RunToEnd(KillAllNode, nullptr, 0);

[[noreturn]] void WppServerLoop(const char* origin) {
  sSystem::SetThreadName(Service(tpSVC::wpp_server).thread);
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

bool WppServerRuns() { return RowRuns(Service(tpSVC::wpp_server)); }

void WppServerPass(const char* origin) { ProbePass(kServerProbe, origin); }

void wpp_server() { WppServerLoop(Service(tpSVC::wpp_server).origin); }

void StartMessagingConnector() {
  VORN_TRACE_AS("vorn_wpp", "%s", kRecordDots);
  for (const tpSERVICE* program : Group(tpSVC::vorn_wpp)) {
    if (program->loop == tpLOOP::common) StartServiceLoop(*program, program->thread);
  }
  if (!sPath::FileExists(ServerScript())) return;
  StartThread("wpp_start_session", [] { wpp_start_session(); });
  StartThread("wpp_server", [] { wpp_server(); });
}

}  // namespace VORN
