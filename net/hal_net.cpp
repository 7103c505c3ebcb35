// Listening TCP, UDP, address conversions, interface reads and the socket
// table tcpCTRL.
#include "net/hal_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "net/u_tcp.h"
#include "utils/sSystem.h"
#include "utils/u_debug.h"
#include "utils/u_log.h"

tpTCP_CTRL tcpCTRL[HAL_NET_SLOTS];

namespace {

// Texts of the u_tcp_*/u_udp_* functions.
constexpr const char* kTraceIllegalPort = "illegal port number or port is busy.\n";
constexpr const char* kPerrorReusePort = "setsockopt(SO_REUSEPORT) failed";
constexpr const char* kTraceBind = "bind: erro ";
constexpr const char* kTraceAccept = "accept: error";
constexpr const char* kTraceClient = "cliente %s:%s";
constexpr const char* kListenThreadName = "u_tcp_listen";
constexpr const char* kLogNoClientThread = "u_tcp_listen: thread do cliente nao criada: ";
constexpr const char* kErrUdpSocket = "NAO FOI POSSIVEL CONECTAR AO TOTEM (1): %s";
constexpr const char* kBroadcastText = "255.255.255.255";
constexpr const char* kTraceUdpSocket = "ERRO CRIANDO SOCKET UDP";
constexpr const char* kTraceUdpReusePort = "ERROR SET: SO_REUSEPORT";
constexpr const char* kHwDefault = "eth0";
constexpr const char* kHwFallback = "wlan0";
constexpr const char* kLoopbackInterface = "lo";
constexpr const char* kTraceInterface = "%s: %s";

// Texts of the socket table.
constexpr const char* kTraceNoSlot = "\tnenhum socket disponivel";
constexpr const char* kTraceNoSocket = "\terro ao abrir socket: errono: %d";
constexpr const char* kTraceNoHost = "\terro ao abrir socket host";
constexpr const char* kTraceConnect = "\terro ao connect";
constexpr const char* kTraceCloseUnknown = "\r\nCLOSE SOCKET NOT OPEN IN HAL %d";
constexpr const char* kTraceRx = "\tRX socket %d: %d bytes";
constexpr const char* kTraceTx = "\tTX socket %d: %d bytes -> %d";
constexpr const char* kTracePoll = "\tPOLL socket %d: evento %d";
constexpr const char* kGatewayCommand = "route add default gw %d.%d.%d.%d";
constexpr const char* kAddressFormat = "%d.%d.%d.%d";

constexpr int kUdpMaxDatagram = 32768;
constexpr size_t kGroupJoinMinLength = 9;
constexpr int kIpParseBuffer = 64;
constexpr int kInterfaceRoom = 32;  // SIOCGIFCONF entries read at most
constexpr int kIdlePauseMs = 25;
constexpr int kWritePauseMs = 5;
constexpr int kReInitPauseMs = 2000;
constexpr int kAcceptRetryMs = 1;
constexpr int kAcceptResourceRetryMs = 100;

bool TcpTrace() { return VORN::sSystem::TcpDebug() || g_debug.tcpip; }

#define TRACE_IF(cond, ...)     \
  do {                          \
    if (cond) {                 \
      TRACE_HEADER();           \
      trace_printf(__VA_ARGS__); \
    }                           \
  } while (0)

void SetIntOption(int sock, int level, int name, int value) {
  (void)setsockopt(sock, level, name, &value, sizeof(value));
}

int SetNonBlocking(int sock, int flag) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return -1;
  int wanted = flag ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags ? 0 : fcntl(sock, F_SETFL, wanted);
}

int AcceptClient(int listenSocket, struct sockaddr_in* peer) {
  socklen_t len = sizeof(*peer);
  int client;
  do {
    client = accept4(listenSocket, reinterpret_cast<struct sockaddr*>(peer), &len, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  return client;
}

// Accept failures after which the listener is still good: the client went
// away, nothing was waiting, or resources were short for a moment.
int AcceptRetryPause(int e) {
  switch (e) {
    case EAGAIN: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case ENETUNREACH: case EPERM:
      return kAcceptRetryMs;
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return kAcceptResourceRetryMs;
    default:
      return 0;
  }
}

void NumericPeer(const struct sockaddr_in& peer, char* host, size_t hostSize, char* service,
                 size_t serviceSize) {
  if (getnameinfo(reinterpret_cast<const struct sockaddr*>(&peer), sizeof(peer), host,
                  static_cast<socklen_t>(hostSize), service, static_cast<socklen_t>(serviceSize),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    if (hostSize) host[0] = '\0';
    if (serviceSize) service[0] = '\0';
  }
}

// The passive address to bind: address (numeric) or any, on port.
bool ListenAddress(const char* address, int port, struct sockaddr_in* out) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  char portText[16];
  snprintf(portText, sizeof(portText), "%d", port);
  const char* node = (address && *address) ? address : nullptr;
  struct addrinfo* result = nullptr;
  if (port < 0 || port > 65535 || getaddrinfo(node, portText, &hints, &result) != 0) return false;
  memcpy(out, result->ai_addr, sizeof(*out));
  freeaddrinfo(result);
  return true;
}

// Creates, configures, binds and listens. Returns the descriptor or -1.
int OpenListener(const char* address, int port, int nonBlocking, int backlog) {
  struct sockaddr_in local;
  if (!ListenAddress(address, port, &local)) {
    TRACE_IF(TcpTrace(), "%s", kTraceIllegalPort);
    return -1;
  }
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  SetNonBlocking(sock, nonBlocking);
  SetIntOption(sock, SOL_SOCKET, SO_DEBUG, 1);
  SetIntOption(sock, SOL_SOCKET, SO_REUSEADDR, 1);
  int one = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) < 0) perror(kPerrorReusePort);
  SetIntOption(sock, IPPROTO_TCP, TCP_QUICKACK, 1);
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) < 0) {
    TRACE_IF(TcpTrace(), "%s", kTraceBind);
    close(sock);
    return -1;
  }
  if (listen(sock, backlog) < 0) {
    close(sock);
    return -1;
  }
  return sock;
}

void StartClient(u_tcp_client_callback callback, int client) {
  try {
    std::thread(callback, client).detach();
  } catch (const std::system_error& e) {
    LOGE << kLogNoClientThread << e.what();
    close(client);
  }
}

// Accepts clients for ever; returns -1 when accept fails for good.
int ServeClients(int sock, u_tcp_client_callback callback) {
  while (true) {
    struct sockaddr_in peer;
    int client = AcceptClient(sock, &peer);
    if (client < 0) {
      int pause = AcceptRetryPause(errno);
      if (pause > 0) {
        VORN::sSystem::Sleep(pause);
        continue;
      }
      TRACE_IF(TcpTrace(), "%s", kTraceAccept);
      close(sock);
      return -1;
    }
    char host[NI_MAXHOST], service[NI_MAXSERV];
    NumericPeer(peer, host, sizeof(host), service, sizeof(service));
    TRACE_IF(TcpTrace(), kTraceClient, host, service);
    StartClient(callback, client);
  }
}

// Splits text at the separators into exactly four non-empty parts.
bool SplitFour(const char* text, char parts[4][kIpParseBuffer]) {
  size_t len = strnlen(text, kIpParseBuffer);
  if (len >= static_cast<size_t>(kIpParseBuffer)) return false;
  int part = 0;
  size_t used = 0;
  for (size_t i = 0; i <= len; i++) {
    char c = text[i];
    bool separator = c == '.' || c == '*' || c == ',' || c == '\\' || c == '/' || c == ';';
    if (separator || c == '\0') {
      if (used == 0 || part >= 4) return false;
      parts[part++][used] = '\0';
      used = 0;
      continue;
    }
    if (part >= 4) return false;
    parts[part][used++] = c;
  }
  return part == 4;
}

// The hardware address of one interface through sock.
bool ReadHwAddress(int sock, const char* name, uint8_t out[6]) {
  struct ifreq req;
  memset(&req, 0, sizeof(req));
  if (strlen(name) >= sizeof(req.ifr_name)) return false;
  strcpy(req.ifr_name, name);
  if (ioctl(sock, SIOCGIFHWADDR, &req) < 0) return false;
  memcpy(out, req.ifr_hwaddr.sa_data, 6);
  return true;
}

enum class InterfaceValue { address, mask };

// Finds the interface (name, or the first that is not "lo") and reads value.
int ReadInterface(const char* name, InterfaceValue what, uint32_t* out) {
  if (out) *out = 0;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 1;
  struct ifreq entries[kInterfaceRoom];
  struct ifconf conf;
  memset(entries, 0, sizeof(entries));
  conf.ifc_len = sizeof(entries);
  conf.ifc_req = entries;
  int result = 1;
  if (ioctl(sock, SIOCGIFCONF, &conf) == 0) {
    int count = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    bool anyName = name == nullptr || *name == '\0';
    for (int i = 0; i < count; i++) {
      struct ifreq& entry = entries[i];
      const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&entry.ifr_addr);
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) == nullptr) break;
      TRACE_IF(g_debug.network2, kTraceInterface, entry.ifr_name, text);
      bool match = anyName ? strcmp(entry.ifr_name, kLoopbackInterface) != 0
                           : strncmp(entry.ifr_name, name, IFNAMSIZ) == 0;
      if (!match) continue;
      if (what == InterfaceValue::address) {
        if (out) *out = sin->sin_addr.s_addr;
        result = 0;
      } else if (ioctl(sock, SIOCGIFNETMASK, &entry) == 0) {
        if (out) *out = reinterpret_cast<const struct sockaddr_in*>(&entry.ifr_netmask)->sin_addr.s_addr;
        result = 0;
      }
      break;
    }
  }
  close(sock);
  return result;
}

tpTCP_CTRL* FindCtrl(int socket) {
  if (socket < 0) return nullptr;
  for (tpTCP_CTRL& slot : tcpCTRL) {
    if (slot.socket == socket) return &slot;
  }
  return nullptr;
}

void ClearSlot(tpTCP_CTRL& slot) {
  slot.socket = -1;
  slot.callback = nullptr;
  slot.pending = 0;
  slot.read = slot.buffer;
}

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

// ---- Listening TCP ------------------------------------------------------------

int u_tcp_set_reuseaddr(int sock, int value) {
  return setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
}

int u_tcp_listen(const char* address, int port, int nonBlocking, int backlog,
                 u_tcp_client_callback callback) {
  int sock = OpenListener(address, port, nonBlocking, backlog);
  if (sock < 0 || callback == nullptr) return sock;
  VORN::sSystem::SetThreadName(kListenThreadName);
  return ServeClients(sock, callback);
}

int u_tcp_listen_wait_client(int listenSocket, char* host, int hostSize, char* service,
                             int serviceSize, uint32_t* outAddress, uint16_t* outPort) {
  struct sockaddr_in peer;
  int client = AcceptClient(listenSocket, &peer);
  if (client < 0) {
    TRACE_IF(TcpTrace(), "%s", kTraceAccept);
    return -1;
  }
  if (host && service && hostSize > 0 && serviceSize > 0)
    NumericPeer(peer, host, static_cast<size_t>(hostSize), service, static_cast<size_t>(serviceSize));
  if (outAddress && outPort) {
    *outAddress = peer.sin_addr.s_addr;
    *outPort = peer.sin_port;
  }
  return client;
}

// ---- UDP ----------------------------------------------------------------------

int u_udp_open(const char* address, int nonBlocking, int unused, int* outZero, char* errorText) {
  (void)unused;
  if (outZero) *outZero = 0;
  if (errorText) errorText[0] = '\0';
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    if (errorText) snprintf(errorText, U_TCP_ERROR_TEXT_SIZE, kErrUdpSocket, address ? address : "");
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
  if (u_ip_from_text(address, &target.sin_addr) != 0) return -1;
  ssize_t n;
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
  const char* bindText = hasGroup ? group : localAddress;
  struct sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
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

// ---- Addresses ----------------------------------------------------------------

int u_ip_parse(const char* text, uint8_t out[4]) {
  if (text == nullptr) return 1;
  char parts[4][kIpParseBuffer];
  if (!SplitFour(text, parts)) return 1;
  for (int i = 0; i < 4; i++) {
    // Read as a decimal integer and kept as its lowest byte; strtoll clamps
    // instead of overflowing.
    out[i] = static_cast<uint8_t>(strtoll(parts[i], nullptr, 10) & 0xFF);
  }
  return 0;
}

int u_ip_to_text(const uint8_t ip[4], char* out) {
  snprintf(out, 16, kAddressFormat, ip[0], ip[1], ip[2], ip[3]);
  return 0;
}

int u_ip_to_text(uint32_t ip, char* out) {
  uint8_t bytes[4] = {static_cast<uint8_t>(ip & 0xFF), static_cast<uint8_t>((ip >> 8) & 0xFF),
                      static_cast<uint8_t>((ip >> 16) & 0xFF), static_cast<uint8_t>(ip >> 24)};
  return u_ip_to_text(bytes, out);
}

int u_get_hw_address(const char* name, uint8_t out[6]) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 1;
  int result = 0;
  if (name == nullptr || *name == '\0') {
    if (!ReadHwAddress(sock, kHwDefault, out) && !ReadHwAddress(sock, kHwFallback, out)) result = 1;
  } else if (!ReadHwAddress(sock, name, out)) {
    memset(out, 0, 6);
    result = 1;
  }
  close(sock);
  return result;
}

// ---- Socket table -------------------------------------------------------------

int HAL_NET_Init() {
  for (tpTCP_CTRL& slot : tcpCTRL) ClearSlot(slot);
  return 0;
}

int HAL_NET_ReInit() {
  for (tpTCP_CTRL& slot : tcpCTRL) {
    if (slot.socket < 0) continue;
    Deliver(slot, HAL_NET_EVENT_CLOSED, 0);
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
  if (sock <= 0) {
    ClearSlot(*slot);
    return 0;
  }
  slot->socket = sock;
  slot->callback = callback;
  slot->pending = 0;
  slot->read = slot->buffer;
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
  if (active == 0) VORN::sSystem::Sleep(kIdlePauseMs);
  return active;
}

int HAL_NET_read_socket(int socket, uint8_t* buffer, int length) {
  tpTCP_CTRL* slot = FindCtrl(socket);
  if (slot == nullptr) return 0;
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
  if (length == 0 || FindCtrl(socket) == nullptr) return 0;
  int result = u_tcp_send(socket, data, length);
  TRACE_IF(g_debug.network_tx, kTraceTx, socket, length, result);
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
  if (socket >= 0) close(socket);
  return 0;
}

int HAL_NET_Listen() { return 0; }
int HAL_NET_tcp_get_socket() { return 0; }

int HAL_NET_Read_MyIP_Address(const char* name, uint32_t* out) {
  return ReadInterface(name, InterfaceValue::address, out);
}

int HAL_NET_Read_Gateway_Address(const char* name, uint32_t* out) {
  return ReadInterface(name, InterfaceValue::address, out);
}

int HAL_NET_Read_SubNetMask(const char* name, uint32_t* out) {
  return ReadInterface(name, InterfaceValue::mask, out);
}

int HAL_NET_Set_Gateway_Address(const uint8_t address[4]) {
  if (address == nullptr) return 1;
  char command[64];
  snprintf(command, sizeof(command), kGatewayCommand, address[0], address[1], address[2],
           address[3]);
  return VORN::sConsole::Execute(command) != 0 ? 1 : 0;
}
