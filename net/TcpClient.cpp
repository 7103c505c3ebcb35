#include "net/TcpClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "net/TlsSession.h"
#include "net/u_tcp.h"
#include "utils/sSystem.h"
#include "utils/u_log.h"

namespace VORN {

namespace {

const char kSslError[] = "Erro criando instancia SSL: ";
const char kBadPort[] = "Porta invalida: ";
const char kTlsError[] = "Erro TLS: ";
const char kSendTimeout[] = "tempo esgotado enviando";
const char kNotConnected[] = "Socket fechado";
const char kLogThread[] = "deleteWithoutCloseSocket: thread nao criada: ";
const int kReleaseDelayMs = 2000;
const int kPrintfFirstTry = 256;

using Clock = std::chrono::steady_clock;

// A millisecond deadline on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(int ms) : end_(Clock::now() + std::chrono::milliseconds(ms)) {}
  bool expired() const { return Clock::now() >= end_; }
  int remainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;  // round up: a wait never ends early
  }

 private:
  Clock::time_point end_;
};

// Waits up to ms for data (or an end) on a socket. True when readable.
bool WaitReadable(int fd, int ms) {
  Deadline d(ms);
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, d.remainingMs());
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

// The private state of one TcpClient.
class TcpClientController {
 public:
  explicit TcpClientController(TcpClient* owner) : owner(owner) {}

  int RawReceive(char* buf, int length, int waitMs);
  int Read(char* buf, int length, int deadlineMs, int dirty);
  int SendChunk(const char* data, int n);
  int Write(const char* data, int n);
  int Handshake();
  void Close();

  // readString's room, made on its first use: the HTTP client reads into its
  // own buffer, so most connections never need these 256 KiB.
  std::unique_ptr<char[]> buffer;
  int socket = -1;
  TcpClient* owner;
  u_string host;
  int port = 0;
  bool socketNonBlocking = false;
  bool sniEnabled = false;
  u_string contentKey;
  bool sslEnabled = false;
  bool error = false;
  bool nonBlocking = false;
  int timeout = TcpClient::kDefaultTimeoutMs;
  bool keepSocket = false;
  bool stopOnEmptyRead = false;
  std::unique_ptr<TlsSession> tls;
  u_string serverName;
  int toZero = 0;  // bytes of the current Read's buffer still to be zeroed

 private:
  int TlsReceive(char* buf, int length, int waitMs);
  int PlainReceive(char* buf, int length, int waitMs);
  int WaitBound() const { return timeout > 0 ? timeout : TcpClient::kDefaultTimeoutMs; }
};

int TcpClientController::TlsReceive(char* buf, int length, int waitMs) {
  std::string reason;
  int r = tls->read(reinterpret_cast<unsigned char*>(buf), length, waitMs, reason);
  if (r > 0 || r == TlsSession::kTimedOut) return r;
  // A closed or broken TLS connection ends the read at once, as a plain one does.
  error = true;
  if (!reason.empty()) owner->lastError = kTlsError + reason;
  return r == TlsSession::kClosed || r == TlsSession::kNotReady ? -1 : r;
}

// Waits in poll until the socket has data or an end, then receives once; no
// sleeping retries, so an answer is taken the moment it arrives and a silent
// peer costs one wake-up per wait. Both modes: a peer that closed fails at
// once (-1), nothing within waitMs gives 0.
int TcpClientController::PlainReceive(char* buf, int length, int waitMs) {
  Deadline d(waitMs);
  int last = 0;
  for (;;) {
    if (!WaitReadable(socket, d.remainingMs())) return 0;
    errno = 0;
    ssize_t n = recv(socket, buf, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0 || u_tcp_recv_check_errno(&last, errno) < 0) {
      error = true;
      return -1;
    }
    if (d.expired()) return 0;  // a wake-up without data (EAGAIN, EINTR)
  }
}

int TcpClientController::RawReceive(char* buf, int length, int waitMs) {
  // Receives write only what they return: once zeroed, the buffer stays so
  // for the later attempts of the same Read.
  std::memset(buf, 0, static_cast<size_t>(std::max(0, std::min(toZero, length))));
  toZero = 0;
  error = false;
  int r;
  if (socket < 0) {
    error = true;
    r = -1;
  } else if (sslEnabled) {
    r = TlsReceive(buf, length, waitMs);
  } else {
    r = PlainReceive(buf, length, waitMs);
  }
  return owner->lastRecvLen = r;
}

int TcpClientController::Read(char* buf, int length, int deadlineMs, int dirty) {
  toZero = dirty;
  if (buf == nullptr || length <= 0) {
    error = true;
    return owner->lastRecvLen = -1;
  }
  if (deadlineMs < 1) return RawReceive(buf, length, WaitBound());
  Deadline timer(deadlineMs);
  int r;
  for (;;) {
    // Each receive waits at most the timeout, as one plain receive always
    // did (stopOnEmptyRead ends there), and never past the deadline.
    r = RawReceive(buf, length, std::min(WaitBound(), timer.remainingMs()));
    if (error || r > 0 || (r == 0 && stopOnEmptyRead) || timer.expired()) break;
  }
  if (timer.expired()) {
    LOGE << TcpStream::kReadTimeout;
    owner->lastError = TcpStream::kReadTimeout;
    error = true;
  }
  return r;
}

int TcpClientController::SendChunk(const char* data, int n) {
  if (socket < 0) {
    error = true;
    owner->lastError = kNotConnected;
    return -1;
  }
  if (!sslEnabled) {
    int r = u_tcp_send(socket, data, n);
    error = r < 0;
    return r;
  }
  std::string reason;
  int r = tls->write(reinterpret_cast<const unsigned char*>(data), n, WaitBound(), reason);
  if (r == n) return r;
  // A TLS send that did not go out is a failure like a plain one.
  error = true;
  owner->lastError = kTlsError + (reason.empty() ? std::string(kSendTimeout) : reason);
  return r < 0 ? r : -1;
}

int TcpClientController::Write(const char* data, int n) {
  if (data == nullptr || n < 0) {
    error = true;
    return -1;
  }
  if (!sslEnabled) error = false;
  if (n <= TcpClient::kSendChunk) return SendChunk(data, n);
  for (int sent = 0; sent < n; sent += TcpClient::kSendChunk) {
    int chunk = n - sent < TcpClient::kSendChunk ? n - sent : TcpClient::kSendChunk;
    int r = SendChunk(data + sent, chunk);
    if (r < 0) {
      error = true;
      return r;
    }
  }
  return n;
}

int TcpClientController::Handshake() {
  if (sniEnabled) tls->setHostName(serverName.empty() ? host.c_str() : serverName.c_str());
  std::string reason;
  if (tls->handshake(socket, WaitBound(), reason)) return 0;
  owner->lastError = u_string(kSslError).append(reason.c_str());
  error = true;
  Close();
  return 1;
}

void TcpClientController::Close() {
  if (socket < 0) return;
  if (tls) tls->release();
  u_tcp_close(socket);
  socket = -1;
}

TcpClient::TcpClient() : ctl_(new TcpClientController(this)) {}

TcpClient::~TcpClient() {
  if (ctl_->socket >= 0 && !ctl_->keepSocket) ctl_->Close();
}

int TcpClient::connect(const u_string& host, int port, int connectTries) {
  TcpClientController& c = *ctl_;
  lastError.clear();
  c.Close();  // a second connect never leaks the first socket
  c.host = host;
  c.port = port;
  char err[U_TCP_ERROR_TEXT_SIZE] = "";
  int zero = 0;
  c.socket = u_tcp_connect(host.c_str(), port, c.nonBlocking ? 1 : 0, connectTries, &zero, err);
  if (c.socket < 0) {
    lastError = err;
    c.error = true;
    return 1;
  }
  u_tcp_set_nonblock(c.socket, c.socketNonBlocking ? 1 : 0);
  bool wanted = c.nonBlocking;
  if (c.sslEnabled) {
    setNonBlocking(false);  // the handshake runs on a blocking socket
    wanted = false;
    if (c.Handshake() != 0) return 1;
  }
  setNonBlocking(wanted);
  c.error = false;
  return 0;
}

int TcpClient::connect(const char* host, int port, int connectTries) {
  return connect(u_string(host), port, connectTries);
}

int TcpClient::connect(const u_string& host, const u_string& port, int connectTries) {
  int p;
  try {
    p = port.to_int();
  } catch (const std::logic_error&) {
    lastError = u_string(kBadPort).append(port);
    ctl_->error = true;
    return 1;
  }
  return connect(host, p, connectTries);
}

void TcpClient::enableSsl() {
  if (!ctl_->tls) ctl_->tls.reset(new TlsSession());
  ctl_->sslEnabled = true;
}

void TcpClient::enableSni() { ctl_->sniEnabled = true; }
void TcpClient::setServerName(const u_string& name) { ctl_->serverName = name; }
void TcpClient::setStopOnEmptyRead() { ctl_->stopOnEmptyRead = true; }
void TcpClient::setTimeout(int ms) { ctl_->timeout = ms > 0 ? ms : 0; }
int TcpClient::getTimeout() const { return ctl_->timeout; }

void TcpClient::setNonBlocking(bool on) {
  ctl_->nonBlocking = on;
  if (ctl_->socket >= 0) u_tcp_set_nonblock(ctl_->socket, on ? 1 : 0);
}

void TcpClient::setSocketNonBlocking(bool on) {
  ctl_->socketNonBlocking = on;
  if (ctl_->socket >= 0) u_tcp_set_nonblock(ctl_->socket, on ? 1 : 0);
}

int TcpClient::Read(char* buffer, int length, int deadlineMs) {
  return ctl_->Read(buffer, length, deadlineMs, length);
}

int TcpClient::ReadIntoZeroed(char* buffer, int length, int deadlineMs, int dirty) {
  return ctl_->Read(buffer, length, deadlineMs, dirty);
}

u_string TcpClient::readString() {
  if (!ctl_->buffer) ctl_->buffer.reset(new char[kReceiveBufferSize]());
  char* buf = ctl_->buffer.get();
  int r = ctl_->Read(buf, kReceiveBufferSize - 1, ctl_->timeout,
                     kReceiveBufferSize - 1);  // the last byte stays 0
  if (r < 1) return u_string();
  u_string text(buf);
  if (ctl_->contentKey.empty()) return text;
  u_string cipher;
  cipher.set_key(ctl_->contentKey.c_str());
  return cipher.decrypt(text.c_str());
}

int TcpClient::write(const char* data, int n) { return ctl_->Write(data, n); }

int TcpClient::write(const u_string& text) {
  if (ctl_->contentKey.empty())
    return ctl_->Write(text.c_str(), static_cast<int>(std::strlen(text.c_str())));
  u_string plain(text.c_str());
  plain.set_key(ctl_->contentKey.c_str());
  u_string sealed = plain.encrypt();
  return ctl_->Write(sealed.c_str(), static_cast<int>(sealed.length()));
}

int TcpClient::write(const char* text) { return write(u_string(text)); }

int TcpClient::printf(const char* fmt, ...) {
  char first[kPrintfFirstTry];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(first, sizeof first, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  if (n < kPrintfFirstTry) return write(first);
  std::vector<char> exact(static_cast<size_t>(n) + 1);
  va_start(ap, fmt);
  std::vsnprintf(exact.data(), exact.size(), fmt, ap);
  va_end(ap);
  return write(exact.data());
}

bool TcpClient::hasError() const { return ctl_->error; }
void TcpClient::close() { ctl_->Close(); }
int TcpClient::socketFd() const { return ctl_->socket; }

int TcpClient::setContentKey(const char* key) {
  if (key != nullptr && std::strlen(key) == static_cast<size_t>(kContentKeyLength)) {
    ctl_->contentKey = key;
    return 0;
  }
  ctl_->contentKey.clear();
  return 1;
}

void TcpClient::deleteWithoutCloseSocket() {
  ctl_->keepSocket = true;
  try {
    std::thread([this] {
      sSystem::Sleep(kReleaseDelayMs);
      delete this;
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the object stays allocated: freeing it now could pull
    // it from under a caller still finishing with it.
    LOGE << kLogThread << e.what();
  }
}

}  // namespace VORN
