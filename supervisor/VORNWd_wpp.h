// The messaging connector: the suite's four messaging programs on the common
// loop and, when the messaging server's installation is present, that server
// and the one session-start request three minutes after the group's start.
// The session's settings hold deployment secrets: never logged, never traced.
#pragma once

#include "utils/u_json.h"
#include "utils/u_string.h"

namespace VORN {

// The values of the session-start request that belong to the deployment:
// settings section "wpp" of the daemon's settings file, with built-in
// defaults. The tokens are secrets: never logged, never traced.
struct tpWPP_SETTINGS {
  u_string token;           // "token": the API's bearer token
  u_string chatwoot_token;  // "chatwoot_token": the chat-support API token
  u_string inbox_id;        // "inbox_id"
  u_string account_id;      // "account_id"
  u_string chatwoot_url;    // "chatwoot_url": the chat-support base address
};
// The settings as they are in the file now (defaults for missing keys).
tpWPP_SETTINGS WppSettings();
// The session-start body: {"chatWoot": {...}, "emitQrCode": true,
// "waitQrCode": true, "webhook": null}, ids as strings.
JsonObject WppSessionBody(const tpWPP_SETTINGS& settings);
// The "Authorization" header value: "Bearer " followed by the token.
u_string WppAuthorization(const tpWPP_SETTINGS& settings);
// Sends the session-start request once and ignores the outcome.
// Blocks: for the request (connection and reply timeouts of HttpClient).
void WppSendSession();
// Thread body: pauses 180 s, sends the session-start request once, returns.
void wpp_start_session();
// True when the messaging server runs: a process whose command holds the
// start script, or node on a file of the server's directory (one left by an
// earlier life of the daemon counts).
bool WppServerRuns();
// One pass of the server supervisor. A messaging server already running (a
// process whose command holds the start script, or node on a file of the
// server's directory, as one left by an earlier life of the daemon) is left
// alone: "JA ESTA RODANDO: %s" with the script, 5 s pause. Otherwise, right
// before the start: "KILL ALL NODE", every "/usr/bin/node" and "node" killed
// (5 s pause after each), then the start script run to its end between
// "Start: %s" and "Stopped: %s". Records name origin, the thread body's
// signature.
void WppServerPass(const char* origin);
// Thread body of the server supervisor ("wppconn"): WppServerPass for ever.
[[noreturn]] void wpp_server();
// The starter behind VORNWd::vorn_wpp: the four program loops, and the
// session and server threads when the start script exists. Returns at once.
void StartMessagingConnector();

}  // namespace VORN
