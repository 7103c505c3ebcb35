// Platform initialisation: reads the platform's debug switches (g_debug,
// utils/u_debug.h) from the command line, hands the path set whether the
// device is Android and sets the start-up directory (from the program's own
// file, /proc/self/exe, not argv[0] as given), detects
// the hardware model, initialises the device hardware with the timer service
// and the managed file system, and reserves the platform's two table timers.
// Owns the platform's command table, which "-help" prints. The entry point runs
// it right after sSystem::Initialize, whose arguments it reads.
// Thread: _init runs once, on the main thread, before other threads exist
// (except the tick thread it starts); the state it leaves is only read later.
#pragma once

#include <cstddef>

#include "hal/hal_model.h"
#include "hal/hal_timer.h"
#include "utils/u_debug.h"

// Prepares the platform once per process; later calls return at once.
// With a null argv: prints "ERRO FATAL" and ends the process with status 1.
// Arguments are matched exactly (letter case counts) from argv[1] on.
// Writes to standard output only for "-help" (the command list) and the trace.
// argv must stay valid for the life of the process (it is kept).
void _init(int argc, char** argv);

// Applies the command table to g_debug. With "-help" among the arguments:
// prints "\r\nLISTA DE COMANDOS:" and one "\r\n<option>\r\n\t<description>"
// per row (ISO-8859-1 bytes) and sets no table switch. Otherwise every table
// switch := 1 when its option is present, else 0. Either way a switch marked
// as forcing the trace turns the trace on.
void VORNS4_checkargs(int argc, char** argv);

// What _init found and reserved; all empty / -1 / null before _init.
struct tpPLATFORM_STATE {
  int argc = 0;
  char** argv = nullptr;
  tpHW_MODEL model;                       // HAL_GetHardwareModel's result
  HAL_TIMER timer_enb_rs485 = nullptr;    // "timer_enb_rs485", 1 ms rate
  HAL_TIMER timer_pc_sem_dado = nullptr;  // "VORNS4.pc_sem_dado", 1 s rate
};
const tpPLATFORM_STATE& VORNS4_State();

// One row of the platform's command table.
struct tpPLATFORM_COMMAND {
  const char* option;       // e.g. "-dbg-fs"
  const char* description;  // ISO-8859-1 bytes, as printed
  int tpDEBUG_SWITCHES::*flag;
};
// The 18 rows in their printed order; *count := 18.
const tpPLATFORM_COMMAND* VORNS4_CommandTable(size_t* count);
