// The socket table tcpCTRL: connects into free slots, one poll pass that
// reads each empty slot and delivers events, reads, writes and closes. UDP,
// listening sockets and addresses are in hal_net_udp.cpp, hal_net_listen.cpp
// and hal_net_address.cpp.
#include "net/hal_net.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/hal_net_internal.h"
#include "net/u_tcp.h"
#include "utils/sSystem.h"
#include "utils/u_debug.h"

using hal_net_internal::kAddressFormat;
using hal_net_internal::SetIntOption;
using hal_net_internal::SetNonBlocking;

// Each slot starts free from its member initialisers (socket -1). HAL_NET_Init and ClearSlot
// restore that state.
tpTCP_CTRL tcpCTRL[HAL_NET_SLOTS];

namespace {

constexpr const char* kTraceNoSlot = "\tnenhum socket disponivel";
constexpr const char* kTraceNoSocket = "\terro ao abrir socket: errono: %d";
constexpr const char* kTraceNoHost = "\terro ao abrir socket host";
constexpr const char* kTraceConnect = "\terro ao connect";
constexpr const char* kTraceCloseUnknown = "\r\nCLOSE SOCKET NOT OPEN IN HAL %d";
constexpr const char* kTraceRx = "\tRX socket %d: %d bytes";
constexpr const char* kTraceTx = "\tTX socket %d: %d bytes -> %d";
constexpr const char* kTracePoll = "\tPOLL socket %d: evento %d";

constexpr int kIdlePauseMs = 25;
constexpr int kWritePauseMs = 5;
constexpr int kReInitPauseMs = 2000;

// Negative values are rejected first, so a free slot's -1 never matches.
tpTCP_CTRL* FindCtrl(int socket) {
  if (socket < 0) return nullptr;
  for (tpTCP_CTRL& slot : tcpCTRL) {
    if (slot.socket == socket) return &slot;
  }
  return nullptr;
}

// Rewinding read and zeroing pending keeps a reused slot from handing out bytes of its previous
// connection. lastEvent, remote and the buffer contents are kept.
void ClearSlot(tpTCP_CTRL& slot) {
  slot.socket = -1;
  slot.callback = nullptr;
  slot.pending = 0;
  slot.read = slot.buffer;
}

// lastEvent is recorded even for a slot without a callback.
void Deliver(tpTCP_CTRL& slot, int event, int count) {
  slot.lastEvent = static_cast<uint8_t>(event);
  TRACE_IF(g_debug.network_poll, kTracePoll, slot.socket, event);
  if (slot.callback) slot.callback(slot.socket, event, 0, count);
}

// Opens and connects the slot's socket. Returns the descriptor or 0.
int ConnectSlot(tpTCP_CTRL& slot, const uint8_t address[4], int port) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    TRACE_IF(g_debug.network, kTraceNoSocket, errno);
    return 0;
  }
  snprintf(slot.remoteText, sizeof(slot.remoteText), kAddressFormat, address[0], address[1],
           address[2], address[3]);
  // The text comes from four bytes, so a numeric conversion is its lookup.
  if (inet_pton(AF_INET, slot.remoteText, &slot.host) != 1) {
    TRACE_IF(g_debug.network, "%s", kTraceNoHost);
    close(sock);
    return 0;
  }
  memset(&slot.remote, 0, sizeof(slot.remote));
  slot.remote.sin_family = AF_INET;
  slot.remote.sin_addr = slot.host;
  slot.remote.sin_port = htons(static_cast<uint16_t>(port));
  SetIntOption(sock, IPPROTO_TCP, TCP_NODELAY, 1);
  SetIntOption(sock, IPPROTO_TCP, TCP_QUICKACK, 1);
  int rc;
  // This runs while the socket is still blocking, so it waits for the kernel's connect. An
  // interrupting signal restarts the call.
  do {
    rc = connect(sock, reinterpret_cast<struct sockaddr*>(&slot.remote), sizeof(slot.remote));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    TRACE_IF(g_debug.network, "%s", kTraceConnect);
    close(sock);
    return 0;
  }
  return sock;
}

// Reads into an empty slot and delivers the event it calls for.
void PollSlot(tpTCP_CTRL& slot) {
  ssize_t n;
  do {
    n = recv(slot.socket, slot.buffer, sizeof(slot.buffer), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // Rewinds read and sets pending: 300 bytes give event 4 with count 300. HAL_NET_pool then
    // skips the slot until HAL_NET_read_socket has drained pending to 0.
    slot.read = slot.buffer;
    slot.pending = static_cast<int>(n);
    TRACE_IF(g_debug.network_rx, kTraceRx, slot.socket, static_cast<int>(n));
    Deliver(slot, HAL_NET_EVENT_DATA, static_cast<int>(n));
    return;
  }
  int last = 0;
  // A reset or failed connection is as closed as one the peer ended.
  if (n == 0 || u_tcp_recv_check_errno(&last, errno) < 0) Deliver(slot, HAL_NET_EVENT_CLOSED, 0);
}

}  // namespace

// ---- Socket table -------------------------------------------------------------

int HAL_NET_Init() {
  for (tpTCP_CTRL& slot : tcpCTRL) ClearSlot(slot);
  return 0;
}

int HAL_NET_ReInit() {
  for (tpTCP_CTRL& slot : tcpCTRL) {
    if (slot.socket < 0) continue;
    Deliver(slot, HAL_NET_EVENT_CLOSED, 0);
    // The callback may already have closed the socket through HAL_NET_tcp_close, which frees the
    // slot. Checking again avoids closing the descriptor twice.
    if (slot.socket >= 0) HAL_NET_tcp_close(slot.socket);
  }
  HAL_NET_Init();
  VORN::sSystem::Sleep(kReInitPauseMs);
  return 0;
}

int HAL_NET_TCP_Connect(int mode, const uint8_t address[4], int port, tpNET_CALLBACK callback) {
  if (mode != 0 || address == nullptr) return 0;
  tpTCP_CTRL* slot = nullptr;
  for (tpTCP_CTRL& s : tcpCTRL) {
    if (s.socket < 0) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    TRACE_IF(g_debug.network, "%s", kTraceNoSlot);
    return 0;
  }
  int sock = ConnectSlot(*slot, address, port);
  // ConnectSlot may already have written remoteText and host into the slot, so a failure clears
  // the slot back to free.
  if (sock <= 0) {
    ClearSlot(*slot);
    return 0;
  }
  slot->socket = sock;
  slot->callback = callback;
  slot->pending = 0;
  slot->read = slot->buffer;
  // The socket is made non-blocking only after connecting, so the connect itself blocked.
  SetNonBlocking(sock, 1);
  return sock;
}

int HAL_NET_pool() {
  int active = 0;
  for (tpTCP_CTRL& slot : tcpCTRL) {
    if (slot.socket < 0) continue;
    active++;
    if (slot.pending > 0) continue;  // the owner has not read the last data yet
    PollSlot(slot);
  }
  // The pause happens only when idle, so a caller's poll loop does not spin. With sockets present
  // the pass does not sleep.
  if (active == 0) VORN::sSystem::Sleep(kIdlePauseMs);
  return active;
}

int HAL_NET_read_socket(int socket, uint8_t* buffer, int length) {
  tpTCP_CTRL* slot = FindCtrl(socket);
  if (slot == nullptr) return 0;
  // With pending 300 and length 100, this copies 100, advances read to buffer + 100 and leaves
  // 200. A negative length gives a negative n and -1. Nothing pending returns 0, even for a null
  // buffer.
  int n = std::min(length, slot->pending);
  if (n < 0) return -1;
  if (n == 0) return 0;
  if (buffer == nullptr) return -1;
  memcpy(buffer, slot->read, static_cast<size_t>(n));
  slot->read += n;
  slot->pending -= n;
  return n;
}

int HAL_NET_write_socket(int socket, const uint8_t* data, int length) {
  // Writes bypass the slot buffer and go straight to u_tcp_send. The slot lookup only checks that
  // the socket belongs to the table.
  if (length == 0 || FindCtrl(socket) == nullptr) return 0;
  int result = u_tcp_send(socket, data, length);
  TRACE_IF(g_debug.network_tx, kTraceTx, socket, length, result);
  // A failed or empty send pauses, so a caller that retries at once does not spin.
  if (result <= 0) VORN::sSystem::Sleep(kWritePauseMs);
  return result;
}

int HAL_NET_tcp_close(int socket) {
  tpTCP_CTRL* slot = FindCtrl(socket);
  if (slot) {
    close(socket);
    ClearSlot(*slot);
    return 0;
  }
  TRACE_IF(g_debug.network, kTraceCloseUnknown, socket);
  // A descriptor outside the table is still closed.
  if (socket >= 0) close(socket);
  return 0;
}

int HAL_NET_Listen() { return 0; }
int HAL_NET_tcp_get_socket() { return 0; }
