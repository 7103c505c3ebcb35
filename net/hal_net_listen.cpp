// Listening TCP sockets: u_tcp_listen and its accept loop, one detached
// thread per client.
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "net/hal_net.h"
#include "net/hal_net_internal.h"
#include "utils/sSystem.h"
#include "utils/u_log.h"

using hal_net_internal::SetIntOption;
using hal_net_internal::SetNonBlocking;
using hal_net_internal::TcpTrace;

namespace {

// Opens an IPv4 TCP listening socket and either hands it back or runs an accept loop on the
// calling thread, starting one detached thread per accepted client that runs the callback with the
// client descriptor. OpenListener resolves the numeric address and port, sets options, binds and
// listens. ServeClients then accepts, sorts each accept failure by errno into a short pause or the
// end of the loop, and traces each client's numeric address. u_tcp_listen_wait_client performs a
// single accept for callers that run their own loop. A client descriptor belongs to the callback
// once its thread starts.
constexpr const char* kTraceIllegalPort = "illegal port number or port is busy.\n";
constexpr const char* kPerrorReusePort = "setsockopt(SO_REUSEPORT) failed";
constexpr const char* kTraceBind = "bind: erro ";
constexpr const char* kTraceAccept = "accept: error";
constexpr const char* kTraceClient = "cliente %s:%s";
constexpr const char* kListenThreadName = "u_tcp_listen";
constexpr const char* kLogNoClientThread = "u_tcp_listen: thread do cliente nao criada: ";

// A 1 ms pause after failures that concern one incoming connection, a longer 100 ms wait when
// descriptors or memory ran short.
constexpr int kAcceptRetryMs = 1;
constexpr int kAcceptResourceRetryMs = 100;

int AcceptClient(int listenSocket, struct sockaddr_in* peer) {
  // accept4 is retried only on EINTR; any other failure returns -1 with errno left for the caller
  // to classify.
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
  // Most 1 ms cases are network errors that Linux accept may report for a single pending
  // connection; a 0, for example for EBADF or EINVAL, ends ServeClients.
  switch (e) {
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPERM:
      return kAcceptRetryMs;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return kAcceptResourceRetryMs;
    default:
      return 0;
  }
}

void NumericPeer(const struct sockaddr_in& peer, char* host, size_t hostSize, char* service,
                 size_t serviceSize) {
  // Numeric flags keep the accept loop from waiting on a name lookup; on failure both texts become
  // empty so the trace still prints.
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
  // The range test runs before getaddrinfo, so a port of -1 or 70000 returns false with result
  // still null.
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
  // With nonBlocking set, accept returns EAGAIN at once and ServeClients polls every 1 ms.
  SetNonBlocking(sock, nonBlocking);
  SetIntOption(sock, SOL_SOCKET, SO_DEBUG, 1);
  SetIntOption(sock, SOL_SOCKET, SO_REUSEADDR, 1);
  int one = 1;
  // A failed SO_REUSEPORT is only reported on stderr; binding still goes ahead.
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
    // std::thread throws std::system_error when no thread can start; once detached, only the
    // callback can close the client.
    std::thread(callback, client).detach();
  } catch (const std::system_error& e) {
    LOGE << kLogNoClientThread << e.what();
    // No thread took the client, so it is closed here instead of leaking.
    close(client);
  }
}

// Accepts clients for ever; returns -1 when accept fails for good.
int ServeClients(int sock, u_tcp_client_callback callback) {
  while (true) {
    struct sockaddr_in peer;
    int client = AcceptClient(sock, &peer);
    if (client < 0) {
      // errno is read straight after the failed accept, before any other call can change it.
      int pause = AcceptRetryPause(errno);
      if (pause > 0) {
        VORN::sSystem::Sleep(pause);
        continue;
      }
      TRACE_IF(TcpTrace(), "%s", kTraceAccept);
      // The listener is closed before returning, so u_tcp_listen's caller gets -1 and nothing to
      // clean up.
      close(sock);
      return -1;
    }
    char host[NI_MAXHOST], service[NI_MAXSERV];
    NumericPeer(peer, host, sizeof(host), service, sizeof(service));
    TRACE_IF(TcpTrace(), kTraceClient, host, service);
    StartClient(callback, client);
  }
}

}  // namespace

// ---- Listening TCP ------------------------------------------------------------

int u_tcp_set_reuseaddr(int sock, int value) {
  return setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
}

int u_tcp_listen(const char* address, int port, int nonBlocking, int backlog,
                 u_tcp_client_callback callback) {
  int sock = OpenListener(address, port, nonBlocking, backlog);
  // Without a callback the open listener (or -1) goes back to the caller, who owns it; with one,
  // the call blocks and only returns -1 after a fatal accept error.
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
  // host and service are filled only when both buffers are given with positive sizes.
  if (host && service && hostSize > 0 && serviceSize > 0)
    NumericPeer(peer, host, static_cast<size_t>(hostSize), service,
                static_cast<size_t>(serviceSize));
  // Both out pointers are required; address and port stay in network byte order as accept stored
  // them.
  if (outAddress && outPort) {
    *outAddress = peer.sin_addr.s_addr;
    *outPort = peer.sin_port;
  }
  // The caller owns the client; the accept blocks unless the listener was made non-blocking.
  return client;
}
