// Helpers shared by the sources of net/hal_net.h only (socket table, UDP,
// listening sockets, addresses); no other file includes this header.
// Thread: any; none keeps state.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include "utils/sSystem.h"
#include "utils/u_debug.h"
#include "utils/u_log.h"

namespace hal_net_internal {

constexpr const char* kAddressFormat = "%d.%d.%d.%d";

// The u_tcp_*/u_udp_* functions trace under "-tcp-debug" or the platform's
// TCP/IP switch.
inline bool TcpTrace() { return VORN::sSystem::TcpDebug() || g_debug.tcpip; }

// Failures are ignored on purpose: every option set this way is a tuning.
inline void SetIntOption(int sock, int level, int name, int value) {
  (void)setsockopt(sock, level, name, &value, sizeof(value));
}

// Sets (flag != 0) or clears O_NONBLOCK. Returns 0, or -1 when the descriptor
// flags cannot be read or written.
inline int SetNonBlocking(int sock, int flag) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return -1;
  int wanted = flag ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags ? 0 : fcntl(sock, F_SETFL, wanted);
}

}  // namespace hal_net_internal

// A trace record when cond holds.
#define TRACE_IF(cond, ...)      \
  do {                           \
    if (cond) {                  \
      TRACE_HEADER();            \
      trace_printf(__VA_ARGS__); \
    }                            \
  } while (0)
