// Which function each log record must name. The record layout puts the
// logging function between "[" and "@": the function that does the work the
// message tells of (the service's starter or thread body, the launcher that
// checks a program, main, log_init), never a helper it calls. Every scenario
// checks the records its daemon wrote against this table, so a record whose
// message is unknown here fails too: a new message gets its row.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace e2e {

struct tpLOG_ORIGIN {
  const char* pattern;  // the message; '*' stands for any text
  std::vector<std::string> functions;
};

inline const std::vector<tpLOG_ORIGIN>& LogOrigins() {
  static const std::string kWd = "VORN::VORNWd::";
  static const std::vector<std::string> kLaunchers = {"VORN::sSystem::CheckExecute",
                                                      "VORN::_ExecuteLooping2"};
  // The first matching row decides, so specific messages come first.
  static const std::vector<tpLOG_ORIGIN> table = {
      {"Init. Log file: *", {"log_init"}},
      {"Build Date: *", {"main"}},
      {"STOP ALL", {"main"}},
      {"INICIANDO....", {"main"}},
      {"VORN-WD - Iniciado. ConfigFile: *", {kWd + "Run"}},
      {"Executando: /var/vorn/bin/init.sh", {kWd + "Run"}},
      {"Marcador de execucao nao gravado: *", {kWd + "Run"}},
      {"Marcador nao gravado pelo root, substituido: *", {kWd + "Run"}},
      {"Thread de sinais nao criada*", {"main"}},
      {"SIGTERM recebido: *", {"VORN::{anonymous}::SignalLoop"}},
      {"SIGHUP recebido e ignorado", {"VORN::{anonymous}::SignalLoop"}},
      {"SIGUSR1 recebido e ignorado", {"VORN::{anonymous}::SignalLoop"}},
      {"Thread nao iniciada: *", {"VORN::StartWhenPossible"}},
      {"Thread iniciada: *", {"VORN::{anonymous}::RetryPendingOnce"}},
      // Launching.
      {"* N\xC3\xA3o existe", kLaunchers},
      {"* N\xC3\xA3o \xC3\xA9 execut\xC3\xA1vel", kLaunchers},
      {"Comando muito longo, ignorado: *",
       {"VORN::sSystem::CheckExecute", "VORN::sSystem::KillAll"}},
      {"RODANDO?: exeName : *", {"VORN::_ExecuteLooping2"}},
      {"Falha ao iniciar *: *", kLaunchers},
      {"fd: 0 (*)", {"VORN::sConsole::ExecuteCommand_Ex"}},
      {"ExecuteLooping: thread nao criada: *", {"VORN::sSystem::ExecuteLooping"}},
      {"Comando sem resposta em * ms, encerrado: *",
       {"VORN::sSystem::KillAll", "VORN::sConsole::ExecuteHelper"}},
      // Web front stack.
      {"NGINX NAO EXISTE", {"VORN::tknginx"}},
      {"JA ESTA RODANDO: nginx", {"VORN::tknginx"}},
      {"NGINX NAO ESTA RODANDO", {"VORN::tknginx"}},
      {"EXECUTANDO: /opt/Dravona/app/nginx/*", {"VORN::tknginx"}},
      {"Diretorio nao criado: *", {"VORN::tknginx"}},
      {"JA ESTA RODANDO: vorn-php-fpm", {"VORN::tkphp_fpm"}},
      {"EXECUTANDO: /opt/Dravona/app/php-*", {"VORN::tkphp_fpm"}},
      {"/opt/Dravona/app/php-* NAO EXISTE", {"VORN::tkphp_fpm"}},
      // Telephony and log cleaner.
      {"ASTERISK NAO EXISTE", {kWd + "tkAsterisk"}},
      {"JA ESTA RODANDO: ASTERISK", {kWd + "tkAsterisk"}},
      {"Arquivo de log nao esvaziado: *", {"VORN::{anonymous}::EmptyFile"}},
      // Messaging server.
      {"KILL ALL NODE", {"VORN::wpp_server"}},
      {"Start: /vorn/app/vorn-cs/wppconnect-server/run.sh", {"VORN::wpp_server"}},
      {"Stopped: /vorn/app/vorn-cs/wppconnect-server/run.sh", {"VORN::wpp_server"}},
      {"JA ESTA RODANDO: /vorn/app/vorn-cs/wppconnect-server/run.sh", {"VORN::wpp_server"}},
      // VPN.
      {"/etc/openvpn/server.conf - O arquivo n\xC3\xA3o existe", {kWd + "tkVpnServer"}},
      {"Executando OPENVPN", {kWd + "tkVpnServer"}},
      {"OPENVPN esta sendo executado", {kWd + "tkVpnServer"}},
      {"DEV ID Invalido", {"VORN::runVpn::getCert"}},
      {"ERRO. CERTIFICADO *", {"VORN::runVpn::getCert", "VORN::runVpn::monitorCertChanges"}},
      {"JA ESTA RODANDO", {"VORN::runVpn::run_Vpn"}},
      {"Arquivo do tunel VPN nao gravado: *", {"VORN::runVpn::run_01"}},
      {"Monitor da VPN nao criado: *", {"VORN::runVpn::run_01"}},
      // Media.
      {"JA ESTA RODANDO: tembra2.exe", {kWd + "tembra2"}},
      {"JA ESTA RODANDO: vorn-tembra-cs.exe", {"VORN::tkTEMBRAs_CS"}},
      // Service loops.
      {"JA ESTA RODANDO: *", kLaunchers},
      {"EXECUTANDO: *", {"VORN::_ExecuteLooping2"}},
      {"Start: *",
       {kWd + "devices", kWd + "devices2", kWd + "halvo", kWd + "update", kWd + "vorn_wpp"}},
      {"Stopped: *", {kWd + "devices", kWd + "devices2", kWd + "vorn_wpp"}},
      {"Stoped: *", {kWd + "halvo", kWd + "update"}},
      {"Nao existe: *", {kWd + "update"}},
      {"ARDEX SERVER CLOUD", {kWd + "ardex"}},
      {"...",
       {kWd + "update", kWd + "ardex", kWd + "qornetwork", kWd + "fendrolpr", kWd + "httpd",
        kWd + "fendro"}},
      // The daemon's own notices.
      {"Configuracao da nuvem rejeitada*", {"VORN::CloudConfig::Reject"}},
      {"Arquivo de configuracao nao lido, usados os padroes internos: *",
       {"VORN::{anonymous}::LoadDocument"}},
      {"Configuracao longa demais para o seu uso, usado o padrao: *",
       {"VORN::sSettings::GetString"}},
      {"Configuracao nao numerica, usado o padrao: *", {"VORN::sSettings::GetInt"}},
      {"Entrada do console encerrada*", {"VORN::console_menu"}},
      {"Supervisor ainda rodando, encerrado: *", {"VORN::stop_all"}},
  };
  return table;
}

// Glob match with '*' only.
inline bool MessageMatches(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') {
    for (const char* t = text;; ++t) {
      if (MessageMatches(pattern + 1, t)) return true;
      if (*t == '\0') return false;
    }
  }
  return *text == *pattern && MessageMatches(pattern + 1, text + 1);
}

struct tpLOG_RECORD {
  std::string function, message;
};

// The records of a log text; continuation lines of a message are skipped.
// "2026-01-02 03:04:05.678 INFO  [123] [function@45] message"
inline std::vector<tpLOG_RECORD> LogRecords(const std::string& text) {
  std::vector<tpLOG_RECORD> records;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t open = line.find("] [");
    if (open == std::string::npos) continue;
    const size_t at = line.find('@', open);
    const size_t close = line.find("] ", open + 3);
    if (at == std::string::npos || close == std::string::npos || at > close) continue;
    records.push_back({line.substr(open + 3, at - open - 3), line.substr(close + 2)});
  }
  return records;
}

// One failure per distinct message shape whose record names another function
// than its row, or that has no row.
inline void ExpectLogOrigins(const std::string& log_text) {
  std::set<std::string> reported;
  for (const tpLOG_RECORD& record : LogRecords(log_text)) {
    const tpLOG_ORIGIN* row = nullptr;
    for (const tpLOG_ORIGIN& candidate : LogOrigins()) {
      if (MessageMatches(candidate.pattern, record.message.c_str())) {
        row = &candidate;
        break;
      }
    }
    const std::string key = (row ? row->pattern : record.message) + "|" + record.function;
    if (!reported.insert(key).second) continue;
    if (row == nullptr) {
      ADD_FAILURE() << "log record with no row in the origin table: [" << record.function << "] "
                    << record.message;
      continue;
    }
    bool known = false;
    for (const std::string& f : row->functions) known = known || f == record.function;
    EXPECT_TRUE(known) << "\"" << record.message << "\" logged by " << record.function
                       << ", expected " << row->functions.front();
  }
}

}  // namespace e2e
