// UDP sockets: local and broadcast datagrams, bound and multicast receivers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/hal_net.h"
#include "net/hal_net_internal.h"
#include "net/u_tcp.h"

using hal_net_internal::SetNonBlocking;
using hal_net_internal::TcpTrace;

namespace {

// Creates UDP sockets: u_udp_open makes an unbound socket for sending, u_udp_sendto sends one
// datagram to a dotted IPv4 address and port, and u_udp_listen binds a receiving socket that can
// join a multicast group. Addresses are parsed by u_ip_from_text, so no name is ever looked up.
// u_udp_listen reports each failed step with its own negative code and closes the socket before
// returning.
constexpr const char* kErrUdpSocket = "NAO FOI POSSIVEL CONECTAR AO TOTEM (1): %s";
// Broadcast is enabled only when the address text equals this exactly; any other text gives a
// plain socket.
constexpr const char* kBroadcastText = "255.255.255.255";
constexpr const char* kTraceUdpSocket = "ERRO CRIANDO SOCKET UDP";
constexpr const char* kTraceUdpReusePort = "ERROR SET: SO_REUSEPORT";

// Sends longer than this are refused with -1 before any system call.
constexpr int kUdpMaxDatagram = 32768;
constexpr size_t kGroupJoinMinLength = 9;

}  // namespace

// ---- UDP ----------------------------------------------------------------------

int u_udp_open(const char* address, int nonBlocking, int unused, int* outZero, char* errorText) {
  (void)unused;
  // *outZero is set to 0 and errorText emptied on every call; the third argument is not read.
  if (outZero) *outZero = 0;
  if (errorText) errorText[0] = '\0';
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    if (errorText)
      snprintf(errorText, U_TCP_ERROR_TEXT_SIZE, kErrUdpSocket, address ? address : "");
    // Failure returns 0, not -1, with errorText naming the address.
    return 0;
  }
  int one = 1;
  if (address && strcmp(address, kBroadcastText) == 0 &&
      setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) < 0) {
    close(sock);
    return 0;
  }
  SetNonBlocking(sock, nonBlocking);
  return sock;
}

int u_udp_sendto(const char* address, int sock, int port, const void* data, int length) {
  if (sock < 0 || length < 0 || length > kUdpMaxDatagram) return -1;
  if (data == nullptr && length > 0) return -1;
  struct sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  // A text that is not a dotted IPv4 address fails with -1 before sending.
  if (u_ip_from_text(address, &target.sin_addr) != 0) return -1;
  ssize_t n;
  // Only EINTR is retried; the result is the byte count, or -1 with errno from sendto.
  do {
    n = sendto(sock, data, static_cast<size_t>(length), MSG_NOSIGNAL,
               reinterpret_cast<struct sockaddr*>(&target), sizeof(target));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int u_udp_listen(const char* localAddress, const char* group, int port, int nonBlocking) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    TRACE_IF(TcpTrace(), "%s", kTraceUdpSocket);
    return -200;
  }
  int result = 0;
  int one = 1;
  bool hasGroup = group != nullptr && *group != '\0';
  // A given group replaces localAddress as the bind address, so only datagrams sent to the group
  // arrive; a null or empty bind text binds to any address.
  const char* bindText = hasGroup ? group : localAddress;
  struct sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  // Codes: -200 no socket, -210 mode change, -220 SO_REUSEADDR, -240 bad address text or bind,
  // -250 group join; an SO_REUSEPORT failure is only traced.
  if (SetNonBlocking(sock, nonBlocking) < 0) {
    result = -210;
  } else if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
    result = -220;
  } else {
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) < 0)
      TRACE_IF(TcpTrace(), "%s", kTraceUdpReusePort);
    bool anyAddress = bindText == nullptr || *bindText == '\0';
    if ((!anyAddress && u_ip_from_text(bindText, &local.sin_addr) != 0) ||
        bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) < 0) {
      result = -240;
    } else if (hasGroup && strlen(group) >= kGroupJoinMinLength) {
      struct ip_mreq membership;
      membership.imr_multiaddr = local.sin_addr;
      // INADDR_ANY lets the kernel choose the interface that joins the group.
      membership.imr_interface.s_addr = htonl(INADDR_ANY);
      if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) < 0)
        result = -250;
    }
  }
  if (result < 0) {
    close(sock);
    return result;
  }
  return sock;
}
