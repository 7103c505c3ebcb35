// The VPN server supervisor (VORNWd_vpn_server.cpp): keeps an openvpn server
// on "/etc/openvpn/server.conf" running, a probed server like nginx, php-fpm
// and asterisk (VORNWd_loops.h), found by its own command: the client tunnel
// (runVpn.h) neither hides it nor takes it down. Thread: the server
// supervisor's ("OpenVpnS") only.
#pragma once

namespace VORN {

// One pass of the VPN server supervisor: without "/etc/openvpn/server.conf"
// logs so and pauses 5 s. When the server is not running, logs "Executando
// OPENVPN" and starts "openvpn --config /etc/openvpn/server.conf" in the
// background through the shell, its output discarded, and pauses 5 s (a
// server that fails at once is not started again in a tight loop). Else
// logs "OPENVPN esta sendo executado" and pauses 5 s. Running: the server this
// supervisor started and that has not ended (however long the process table
// takes to show it), or any process whose command holds "openvpn --config
// /etc/openvpn/server.conf" (one from an earlier life of the daemon); the
// client tunnel is not the server. Records name origin, the signature of the
// thread body. Thread: the server supervisor's only.
void VpnServerPass(const char* origin);

// The starter behind VORNWd::tkVpnServer: starts the server supervisor's
// thread, whose records name origin (a text that lives for the process), and
// returns at once.
void StartVpnServer(const char* origin);

}  // namespace VORN
