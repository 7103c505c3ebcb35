// The platform's debug switches: one process-wide record of integer switches,
// all zero until the platform initialisation (hal/) sets them from the command
// line. Written only during that initialisation, on the main thread before
// other threads start; read without locks afterwards.
#pragma once

struct tpDEBUG_SWITCHES {
  int trace = 0;         // "-debug", or forced by the switches marked below
  int fs = 0;            // "-dbg-fs" (forces trace)
  int fs_open = 0;       // "-dbg-fs-open"
  int fs_find = 0;       // "-dbg-fs-find"
  int serial = 0;        // "-dbg-serial" (forces trace)
  int usb = 0;           // "-dbg-usb" (forces trace)
  int tcpip = 0;         // "-dbg-tcpip" (forces trace)
  int aux = 0;           // "-dbg-aux" (forces trace)
  int aux_inputs = 0;    // "-dbg-aux-inputs" (forces trace)
  int aux_outputs = 0;   // "-dbg-aux-outputs" (forces trace)
  int aux_rfid = 0;      // "-dbg-aux-rfid" (forces trace)
  int barcode = 0;       // "-dbg-barcode" (forces trace)
  int keyboard_usb = 0;  // "-dbg-keyboard-usb" (forces trace)
  int network = 0;       // "-dbg-network"
  int network_tx = 0;    // "-dbg-network-tx"
  int network_rx = 0;    // "-dbg-network-rx"
  int network_poll = 0;  // "-dbg-network-poll"
  int network2 = 0;      // "-dbg-network2"
  int protocol = 0;      // "-dbgprotocolo"
  int vorns4_comm = 0;   // "-dbg-vorns4-comm"
  int curl = 0;          // "-dbg-curl"
  int json = 0;          // "-dbg-json"
  int audio = 0;         // "-dbg-audio"
  int gqi = 0;           // "-gqi"
};

// The record itself; defined in utils/u_log.cpp beside the trace that reads it.
extern tpDEBUG_SWITCHES g_debug;
