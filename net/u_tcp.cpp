// TCP socket utilities: creation, connect, send, receive, close, options.
#include "net/u_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/sSystem.h"
#include "utils/u_debug.h"
#include "utils/u_log.h"

namespace {

// Implements the TCP functions declared in net/u_tcp.h. u_tcp_connect checks the address, gets a
// socket through u_tcp_socket with retries, then loops over ConnectOnce, which sorts each connect
// errno into connected, retry or fatal, and finally sets mode and TCP options through
// u_tcp_set_nonblock. u_tcp_send and the receive functions poll with 1 ms sleeps and sort errnos
// with SendFatal and RecvFatal. The only state kept across calls is the protocol number cached
// inside u_tcp_socket.
constexpr const char* kProtocolName = "tcp";
constexpr const char* kErrProtocol = "Erro getprotobyname: %s";
constexpr const char* kErrSocket = "NAO FOI POSSIVEL CONECTAR INVALID SOCKET: %s";
constexpr const char* kErrGiveUp = "NAO FOI POSSIVEL CONECTAR. FECHANDO SOCKET: %s";
constexpr const char* kErrNonBlock = "ERROR SET NONBLOCK FLAG";
constexpr const char* kErrAddress = "ENDERECO INVALIDO: %s";
constexpr const char* kTraceErrnoText = "errno: %d %s";
constexpr const char* kTraceErrno = "errno: %d";
constexpr const char* kTraceTooMuch = "Algo muito errado aconteceu";

constexpr int kSynRetries = 2;
// u_tcp_connect raises smaller tries to this; the same count bounds both socket creation and
// connect attempts, so 0 still means up to 100 of each.
constexpr int kMinConnectTries = 100;
// Each partial send restores this budget, so only 2000 consecutive attempts without progress,
// about 2 s, end a send.
constexpr int kSendRetries = 2000;
constexpr int kDefaultRecvTries = 1000;
constexpr int kPauseMs = 1;
// Scratch space getprotobyname_r uses for the strings of the entry it fills.
constexpr size_t kProtoBufferSize = 1024;

bool TraceOn() { return VORN::sSystem::TcpDebug() || g_debug.tcpip; }

#define TCP_TRACE(...)           \
  do {                           \
    if (TraceOn()) {             \
      TRACE_HEADER();            \
      trace_printf(__VA_ARGS__); \
    }                            \
  } while (0)

// The errno text, thread-safe.
const char* ErrnoText(int e, char* buf, size_t size) { return strerror_r(e, buf, size); }

// The text is cut to U_TCP_ERROR_TEXT_SIZE bytes and a null arg prints as empty; a null errorText
// keeps no text.
void SetError(char* errorText, const char* fmt, const char* arg) {
  if (errorText) snprintf(errorText, U_TCP_ERROR_TEXT_SIZE, fmt, arg ? arg : "");
}

void ClearError(char* errorText) {
  if (errorText) errorText[0] = '\0';
}

void SetIntOption(int sock, int level, int name, int value) {
  (void)setsockopt(sock, level, name, &value, sizeof(value));
}

// Errnos after which a connect cannot succeed on this socket.
bool ConnectFatal(int e) {
  // Errnos not listed, such as EINTR, EINPROGRESS, EALREADY or EAGAIN, are retried; EBADF is
  // handled before this check.
  switch (e) {
    case EPERM:
    case EACCES:
    case ETIME:
    case ECOMM:
    case EPROTO:
    case ENOTSOCK:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EREMOTEIO:
      return true;
    default:
      return false;
  }
}

// Any other errno, EAGAIN, EINTR and ENOBUFS among them, counts against the retry budget instead
// of ending the send.
bool SendFatal(int e) {
  return e == EPIPE || e == ENOTCONN || e == ECONNABORTED || e == ESHUTDOWN || e == ECONNREFUSED;
}

bool RecvFatal(int e) {
  // EAGAIN and EINTR, like any unlisted errno, allow another attempt.
  switch (e) {
    case EPERM:
    case EBADF:
    case EACCES:
    case EPIPE:
    case ETIME:
    case ECOMM:
    case EPROTO:
    case ENOTSOCK:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EREMOTEIO:
      return true;
    default:
      return false;
  }
}

// Creates the socket, retrying up to tries times with 1 ms pauses.
int SocketWithRetries(int tries, char* errorText) {
  // Each failure overwrites errorText, so the text left is that of the last attempt.
  for (int i = 0; i < tries; i++) {
    int sock = u_tcp_socket(errorText);
    if (sock >= 0) return sock;
    VORN::sSystem::Sleep(kPauseMs);
  }
  return -1;
}

// Finishes a connected socket: blocking mode and TCP options.
void ConfigureConnected(int sock, int nonBlocking, char* errorText) {
  // On success u_tcp_set_nonblock has already switched TCP_NODELAY and TCP_QUICKACK on; it returns
  // -1 before reaching them, so they are repeated only on that path.
  if (u_tcp_set_nonblock(sock, nonBlocking) != 0) {
    SetError(errorText, "%s", kErrNonBlock);
    // The TCP options are still wanted when only the mode change failed.
    SetIntOption(sock, IPPROTO_TCP, TCP_NODELAY, 1);
    SetIntOption(sock, IPPROTO_TCP, TCP_QUICKACK, 1);
  }
}

// Outcome of one connect attempt.
enum class Attempt { connected, retry, fatal };

// Runs one connect on *sock, handling the errno as the connect loop wants.
Attempt ConnectOnce(int* sock, const struct sockaddr_in& target, int* lastErrno, char* errorText) {
  // Cleared so that e reflects this connect only.
  errno = 0;
  if (connect(*sock, reinterpret_cast<const struct sockaddr*>(&target), sizeof(target)) == 0)
    return Attempt::connected;
  int e = errno;
  // After an interrupted or pending connect the kernel may finish it for us.
  if (e == EISCONN) return Attempt::connected;
  // Only a new errno is traced and written, so a run of repeated EALREADY results yields one line,
  // and errorText keeps the latest distinct failure.
  if (e != 0 && e != *lastErrno) {
    char buf[256];
    const char* text = ErrnoText(e, buf, sizeof(buf));
    TCP_TRACE(kTraceErrnoText, e, text);
    SetError(errorText, "%s", text);
    *lastErrno = e;
  }
  if (e == EBADF) {
    // The descriptor is already gone; closing it again could hit a reused one.
    *sock = u_tcp_socket(errorText);
    // A fresh socket lets the attempts continue; when none can be created the outcome is fatal
    // with no descriptor open.
    return *sock < 0 ? Attempt::fatal : Attempt::retry;
  }
  if (ConnectFatal(e)) {
    // A fatal errno closes the socket and sets *sock to -1, so u_tcp_connect returns with nothing
    // to clean up.
    u_tcp_close(*sock);
    *sock = -1;
    return Attempt::fatal;
  }
  // A retry reuses the same socket; if the earlier connect completed meanwhile, the next call's
  // EISCONN counts as success.
  return Attempt::retry;
}

}  // namespace

int u_ip_from_text(const char* text, struct in_addr* out) {
  if (text == nullptr) return 1;
  unsigned value[4] = {};
  const char* p = text;
  for (int part = 0; part < 4; part++) {
    int digits = 0;
    // At most four digits are read per part, so value cannot overflow, and a fourth digit fails
    // the check below: "1234.0.0.1" is rejected, "010" reads as 10.
    while (*p >= '0' && *p <= '9' && digits < 4) {
      value[part] = value[part] * 10 + static_cast<unsigned>(*p++ - '0');
      digits++;
    }
    if (digits == 0 || digits > 3 || value[part] > 255) return 1;
    // Parts must be joined by single dots, and nothing may follow the fourth part, not even a
    // space.
    if (part < 3 && *p++ != '.') return 1;
  }
  if (*p != '\0') return 1;
  out->s_addr = htonl((value[0] << 24) | (value[1] << 16) | (value[2] << 8) | value[3]);
  return 0;
}

int u_tcp_socket(char* errorText) {
  // The number never changes while the process runs: looked up once, not
  // read again from /etc/protocols for every connection. A failure is not kept.
  static std::atomic<int> protocol{-1};
  // Relaxed ordering is enough: the int is the only shared data, and threads racing through the
  // first lookup all store the same number.
  int proto = protocol.load(std::memory_order_relaxed);
  if (proto < 0) {
    struct protoent entry;
    struct protoent* found = nullptr;
    char buffer[kProtoBufferSize];
    // getprotobyname_r returns an error number instead of setting errno; a zero result with found
    // null means no entry, reported with the ENOENT text.
    int rc = getprotobyname_r(kProtocolName, &entry, buffer, sizeof(buffer), &found);
    if (rc != 0 || found == nullptr) {
      char ebuf[256];
      SetError(errorText, kErrProtocol, ErrnoText(rc ? rc : ENOENT, ebuf, sizeof(ebuf)));
      return -1;
    }
    proto = found->p_proto;
    protocol.store(proto, std::memory_order_relaxed);
  }
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, proto);
  if (sock < 0) {
    char ebuf[256];
    SetError(errorText, kErrSocket, ErrnoText(errno, ebuf, sizeof(ebuf)));
    return -1;
  }
  // Set before any connect because TCP_SYNCNT governs the SYN retransmissions of the connect
  // itself.
  SetIntOption(sock, IPPROTO_TCP, TCP_SYNCNT, kSynRetries);
  return sock;
}

int u_tcp_connect(const char* address, int port, int nonBlocking, int tries, int* outZero,
                  char* errorText) {
  // Ignored for the whole process, so writing to a peer that closed gives EPIPE instead of ending
  // it.
  signal(SIGPIPE, SIG_IGN);
  if (outZero) *outZero = 0;
  ClearError(errorText);
  if (tries < kMinConnectTries) tries = kMinConnectTries;
  struct sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  // A bad address or port returns -1 before any socket exists.
  if (port < 0 || port > 65535 || u_ip_from_text(address, &target.sin_addr) != 0) {
    SetError(errorText, kErrAddress, address);
    return -1;
  }
  int sock = SocketWithRetries(tries, errorText);
  if (sock < 0) return -1;
  int lastErrno = 0;
  for (int attempt = 0; attempt < tries; attempt++) {
    Attempt result = ConnectOnce(&sock, target, &lastErrno, errorText);
    if (result == Attempt::connected) {
      // errorText may still hold the text of an earlier transient errno even though the connect
      // succeeded.
      ConfigureConnected(sock, nonBlocking, errorText);
      return sock;
    }
    // ConnectOnce has already closed or lost the socket on this path.
    if (result == Attempt::fatal) return -1;
    VORN::sSystem::Sleep(kPauseMs);
  }
  // The give-up text replaces the last errno text; with tries 100 this comes after 100 connects
  // and 100 pauses of 1 ms.
  SetError(errorText, kErrGiveUp, address);
  u_tcp_close(sock);
  return -1;
}

int u_tcp_send(int sock, const void* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) return -1;
  const char* p = static_cast<const char*>(data);
  int remaining = length;
  int sent = 0;
  int retries = kSendRetries;
  // -1 is no errno value, so the first failure is always traced unless it is EAGAIN or EINTR.
  int lastErrno = -1;
  while (true) {
    errno = 0;
    ssize_t n = send(sock, p, static_cast<size_t>(remaining), MSG_NOSIGNAL);
    int e = errno;
    // A count above the amount asked is not expected from send and ends with -1.
    if (n > remaining) {
      TCP_TRACE("%s", kTraceTooMuch);
      return -1;
    }
    if (n > 0) {
      p += n;
      sent += static_cast<int>(n);
      remaining -= static_cast<int>(n);
      retries = kSendRetries;
    }
    // Length 0 sends nothing and returns 0 after the first call.
    if (remaining == 0) return sent;
    if (n < 0 && e != 0) {
      if (e != lastErrno && e != EAGAIN && e != EINTR) TCP_TRACE(kTraceErrno, e);
      lastErrno = e;
      if (SendFatal(e)) return -1;
    }
    // A send that returned 0, EAGAIN or another non-fatal errno counts as one attempt without
    // progress.
    retries--;
    VORN::sSystem::Sleep(kPauseMs);
    // -2 after 2000 such attempts in a row; bytes sent before stay sent.
    if (retries <= 0) return -2;
  }
}

int u_tcp_recv_check_errno(int* last, int e) {
  if (e == 0) return 0;
  // EAGAIN is never traced, so polling an idle socket stays quiet; a null last skips tracing but
  // still classifies.
  if (last && e != *last && e != EAGAIN) {
    *last = e;
    TCP_TRACE(kTraceErrno, e);
  }
  return RecvFatal(e) ? -1 : 0;
}

int u_tcp_recv(int sock, void* buffer, int length, int tries, int unused, int reportZero) {
  (void)unused;
  if (buffer == nullptr || length <= 0) return -1;
  if (tries <= 0) tries = kDefaultRecvTries;
  int last = 0;
  for (int attempt = 0; attempt < tries; attempt++) {
    errno = 0;
    ssize_t n = recv(sock, buffer, static_cast<size_t>(length), 0);
    if (n > 0) return static_cast<int>(n);
    // A return of 0 (peer closed) is passed as errno 0, never fatal, so it is retried until the
    // attempts run out.
    if (u_tcp_recv_check_errno(&last, n < 0 ? errno : 0) < 0) return -1;
    VORN::sSystem::Sleep(kPauseMs);
  }
  return reportZero ? 0 : -1;
}

int u_tcp_recv_nb(int sock, void* buffer, int length, int tries) {
  if (buffer == nullptr || length <= 0) return -1;
  // Only 0 is replaced; a negative tries runs no attempt and returns 0.
  if (tries == 0) tries = kDefaultRecvTries;
  int last = 0;
  for (int attempt = 0; attempt < tries; attempt++) {
    errno = 0;
    ssize_t n = recv(sock, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;  // the peer closed the connection
    if (u_tcp_recv_check_errno(&last, errno) < 0) return -1;
    VORN::sSystem::Sleep(kPauseMs);
  }
  return 0;
}

int u_tcp_close(int sock) {
  if (sock < 0) return 0;
  // shutdown ends the connection for every descriptor sharing it, while close only drops this one;
  // both results are ignored.
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return 0;
}

int u_tcp_set_nonblock(int sock, int flag) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return -1;
  int wanted = flag ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // fcntl is skipped when the flag already has the wanted value.
  if (wanted != flags && fcntl(sock, F_SETFL, wanted) < 0) return -1;
  // Option failures are ignored, so 0 is returned even for a socket that refuses TCP options.
  SetIntOption(sock, IPPROTO_TCP, TCP_NODELAY, 1);
  SetIntOption(sock, IPPROTO_TCP, TCP_QUICKACK, 1);
  return 0;
}
