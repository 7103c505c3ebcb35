// Platform initialisation and the platform's command table.
#include "hal/hal_init.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hal/hal_fs.h"
#include "hal/hal_hw.h"
#include "utils/sPath.h"
#include "utils/u_log.h"

namespace {

// _init's helpers pass this name, so their traces appear under _init.
const char kInitName[] = "_init";
const char kCheckargsName[] = "VORNS4_checkargs";
const char kFatal[] = "ERRO FATAL";
const char kExitTrace[] = "exit...";
const char kProgress[] = "...";
const char kDebugArg[] = "-debug";
const char kDebugOn[] = "DEBUG ATIVADO";
const char kProtocolArg[] = "-dbgprotocolo";
const char kProtocolOn[] = "DEBUG PROTOCOLO ATIVADO";
const char kCurlArg[] = "-dbg-curl";
const char kCurlOn[] = "DEBUG CURL";
const char kJsonArg[] = "-dbg-json";
const char kJsonOn[] = "DEBUG JSON";
const char kAudioArg[] = "-dbg-audio";
const char kAudioOn[] = "DEBUG AUDIO";
const char kGqiArg[] = "-gqi";
const char kHelpArg[] = "-help";
const char kHelpTitle[] = "\r\nLISTA DE COMANDOS:";
const char kHelpRowFormat[] = "\r\n%s\r\n\t%s";
const char kBarcodeOn[] = "DEBUG BARCODE ENABLE";
const char kBannerHeader[] = "Tavel4_CPP_Init";
// The three conversions take the model number, code and description, in the order DetectModel
// passes them.
const char kBannerFormat[] =
    "\n--------------------------------------nmodel: %d\nmodel: %s\ndescription: %s\n"
    "--------------------------------------\n";
// This is the name of the 1 ms table timer that _init reserves after the hardware start.
const char kTimerRs485[] = "timer_enb_rs485";
const char kTimerSemDado[] = "VORNS4.pc_sem_dado";

// The descriptions are ISO-8859-1 bytes, printed unconverted.
const tpPLATFORM_COMMAND kCommands[] = {
    {"-dbg-fs", "habilita debug do sistema de arquivos", &tpDEBUG_SWITCHES::fs},
    {"-dbg-vorns4-comm", "debug comunicacao tavel4", &tpDEBUG_SWITCHES::vorns4_comm},
    {"-dbg-fs-open", "habilita debug do sistema de arquivos open/close",
     &tpDEBUG_SWITCHES::fs_open},
    {"-dbg-fs-find", "habilita debug do sistema de arquivos - FIND", &tpDEBUG_SWITCHES::fs_find},
    {"-dbg-tcpip", "habilita debug do sistema de tcpip", &tpDEBUG_SWITCHES::tcpip},
    {"-dbg-usb", "habilita debug do sistema de usb", &tpDEBUG_SWITCHES::usb},
    {"-dbg-aux", "debug processador auxiliar", &tpDEBUG_SWITCHES::aux},
    {"-dbg-aux-inputs", "debug processador auxiliar: entradas", &tpDEBUG_SWITCHES::aux_inputs},
    {"-dbg-aux-outputs", "debug processador auxiliar: saidas", &tpDEBUG_SWITCHES::aux_outputs},
    {"-dbg-aux-rfid", "debug processador auxiliar: rfid", &tpDEBUG_SWITCHES::aux_rfid},
    {"-dbg-serial", "habilita debug da porta serial", &tpDEBUG_SWITCHES::serial},
    {"-dbg-barcode", "Exibe informa\xE7\xE3o do leitor de codigo de barras",
     &tpDEBUG_SWITCHES::barcode},
    {"-dbg-keyboard-usb", "Exibe informa\xE7\xE3o do driver teclado usb",
     &tpDEBUG_SWITCHES::keyboard_usb},
    {"-dbg-network", "info conexao de rede", &tpDEBUG_SWITCHES::network},
    {"-dbg-network2", "info conexao de rede", &tpDEBUG_SWITCHES::network2},
    {"-dbg-network-tx", "info conexao de rede TX", &tpDEBUG_SWITCHES::network_tx},
    {"-dbg-network-rx", "info conexao de rede RX", &tpDEBUG_SWITCHES::network_rx},
    {"-dbg-network-poll", "info conexao de rede POLL", &tpDEBUG_SWITCHES::network_poll},
};

// Switches that also turn the trace on.
int tpDEBUG_SWITCHES::*const kForcesTrace[] = {
    &tpDEBUG_SWITCHES::fs,           &tpDEBUG_SWITCHES::serial,   &tpDEBUG_SWITCHES::usb,
    &tpDEBUG_SWITCHES::tcpip,        &tpDEBUG_SWITCHES::aux,      &tpDEBUG_SWITCHES::aux_inputs,
    &tpDEBUG_SWITCHES::aux_outputs,  &tpDEBUG_SWITCHES::aux_rfid, &tpDEBUG_SWITCHES::barcode,
    &tpDEBUG_SWITCHES::keyboard_usb,
};

// Switches that _init reads itself, with the trace each one announces.
struct tpINIT_SWITCH {
  // The option is matched exactly by HasArgument.
  const char* option;
  // This points to the g_debug member set to 1 when the option is present.
  int tpDEBUG_SWITCHES::*flag;
  // This text is traced under _init when the switch is turned on.
  const char* announce;
};
// These switches are only ever set to 1, never cleared, and they are not in kCommands, so "-help"
// does not list them.
const tpINIT_SWITCH kInitSwitches[] = {
    {kProtocolArg, &tpDEBUG_SWITCHES::protocol, kProtocolOn},
    {kCurlArg, &tpDEBUG_SWITCHES::curl, kCurlOn},
    {kJsonArg, &tpDEBUG_SWITCHES::json, kJsonOn},
    {kAudioArg, &tpDEBUG_SWITCHES::audio, kAudioOn},
};

std::atomic<bool> g_init_done{false};
// VORNS4_State hands out a reference to this state, so readers see it as _init fills it.
tpPLATFORM_STATE g_state;

// The trace header convention with the name of the public operation the
// helper works for, then one message.
void TraceHeaderAs(const char* function, int line) {
  trace_printf("\n[%s] %s:%04d>\n\t", "vorn-wd", function, line);
}

void TraceUnder(const char* function, int line, const char* text) {
  TraceHeaderAs(function, line);
  trace_printf("%s", text);
}
#define TraceInit(text) TraceUnder(kInitName, __LINE__, text)

// Exact, case-sensitive match from argv[1] on.
bool HasArgument(int argc, char** argv, const char* option) {
  // The loop starts at 1, so the program name never counts as an option. A null argv or null
  // entries are skipped.
  for (int i = 1; argv && i < argc; ++i) {
    if (argv[i] && strcmp(argv[i], option) == 0) return true;
  }
  return false;
}

void PrintHelp() {
  fputs(kHelpTitle, stdout);
  for (const tpPLATFORM_COMMAND& row : kCommands)
    printf(kHelpRowFormat, row.option, row.description);
  fflush(stdout);
}

void ApplyTable(int argc, char** argv) {
  for (const tpPLATFORM_COMMAND& row : kCommands) {
    // Absent options write 0, so a second call clears table switches set by an earlier call.
    // Switches outside the table, such as trace or the _init switches, are untouched.
    g_debug.*row.flag = HasArgument(argc, argv, row.option) ? 1 : 0;
  }
}

void ForceTrace() {
  for (int tpDEBUG_SWITCHES::*flag : kForcesTrace) {
    // This only ever sets trace. It runs after both the help and table branches, so switches that
    // are still 1 from before still force it.
    if (g_debug.*flag) g_debug.trace = 1;
  }
  // The barcode announcement is traced under VORNS4_checkargs, not under _init.
  if (g_debug.barcode) TraceUnder(kCheckargsName, __LINE__, kBarcodeOn);
}

void ReadInitSwitches(int argc, char** argv) {
  if (HasArgument(argc, argv, kDebugArg)) {
    g_debug.trace = 1;
    TraceInit(kDebugOn);
  }
  TraceInit(kProgress);
  // Each present option sets its switch and traces its announcement. Absent ones keep the 0 from
  // _init's reset.
  for (const tpINIT_SWITCH& s : kInitSwitches) {
    if (!HasArgument(argc, argv, s.option)) continue;
    g_debug.*s.flag = 1;
    TraceInit(s.announce);
  }
}

void DetectModel() {
  tpHW_MODEL& m = g_state.model;
  // The number comes from the return value, and code and description are written through the out
  // parameters straight into g_state.
  m.number = HAL_GetHardwareModel(m.code, m.description);
  TraceHeaderAs(kBannerHeader, __LINE__);
  trace_printf(kBannerFormat, m.number, m.code.c_str(), m.description.c_str());
}

[[noreturn]] void FatalNoArguments() {
  fputs(kFatal, stdout);
  fflush(stdout);
  // The process ends with status 1 after the message is flushed to standard output and the exit
  // trace is written.
  TraceInit(kExitTrace);
  exit(1);
}

}  // namespace

void _init(int argc, char** argv) {
  // exchange returns the previous value. The first call sees false and continues, and every later
  // call returns here.
  if (g_init_done.exchange(true)) return;
  g_state = tpPLATFORM_STATE();
  // The state and switches are reset before any argument is read, so only this call's arguments
  // decide the switches.
  g_debug = tpDEBUG_SWITCHES();
  g_state.argc = argc;
  // argc and argv are stored before anything else reads them. HAL_ProbeAndroid, reached through
  // isAndroid below, searches VORNS4_State's argv for "RUNNING_IN_ANDROID".
  g_state.argv = argv;
  if (!argv) FatalNoArguments();
  ReadInitSwitches(argc, argv);
  TraceInit(kProgress);
  // The path set lies below the platform: it learns here whether the device
  // is Android (its data tree then lies beside the program), before it is
  // computed. The program's own file, never argv[0] as given: a bare name run
  // from a folder where a user put a link of that name would steer every path.
  u_App_SetAndroid(isAndroid() != 0);
  // When argc is 0 or argv[0] is null, an empty text is passed instead of dereferencing it.
  u_App_SetStartupDir(u_App_OwnProgramPath(argc > 0 && argv[0] ? argv[0] : "").c_str());
  TraceInit(kProgress);
  DetectModel();
  TraceInit(kProgress);
  VORNS4_HW_Init(argc, argv);
  // VORNS4_HW_Init has already started the timer service with HAL_Timer_Init, so the timer is
  // added to a running service.
  g_state.timer_enb_rs485 = HAL_Timer_Add2(HAL_TIMER_1MS, kTimerRs485);
  TraceInit(kProgress);
  // The table switches are applied after the reset and the _init switches, and they can force
  // trace on.
  VORNS4_checkargs(argc, argv);
  TraceInit(kProgress);
  FS_Init();
  TraceInit(kProgress);
  // "-gqi" is checked after FS_Init and only sets the switch to 1.
  if (HasArgument(argc, argv, kGqiArg)) g_debug.gqi = 1;
  TraceInit(kProgress);
  // The second reserved timer runs at the 1 s rate, and its handle is kept in g_state.
  g_state.timer_pc_sem_dado = HAL_Timer_Add2(HAL_TIMER_1S, kTimerSemDado);
}

void VORNS4_checkargs(int argc, char** argv) {
  // "-help" anywhere in the arguments replaces the table step, so the table switches keep their
  // values.
  if (HasArgument(argc, argv, kHelpArg)) {
    PrintHelp();
  } else {
    ApplyTable(argc, argv);
  }
  ForceTrace();
}

const tpPLATFORM_STATE& VORNS4_State() { return g_state; }

const tpPLATFORM_COMMAND* VORNS4_CommandTable(size_t* count) {
  // The count comes from the array size, so it follows the table when rows are added.
  if (count) *count = sizeof kCommands / sizeof kCommands[0];
  return kCommands;
}
