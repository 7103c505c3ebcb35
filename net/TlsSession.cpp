/*
 * Runs a verified TLS client with mbedTLS over a socket that is already connected. handshake frees
 * any earlier session, stores the descriptor and a deadline in bio_, builds the library objects in
 * setUp, then drives the handshake. read and write set a fresh deadline on each call. BioSend and
 * BioRecv poll the descriptor only until bio_.deadline and then return a want-read or want-write
 * code, which the session loops report as a timeout. release frees the objects whenever active_
 * says they exist.
 */
#include "net/TlsSession.h"

#include <arpa/inet.h>
#include <mbedtls/asn1.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "utils/sSettings.h"
#include "utils/u_log.h"

namespace VORN {

namespace {

const char kPersonalisation[] = "ssl_client1";
const char kReasonCaFile[] = "CA nao carregado: ";
const char kReasonVerify[] = "certificado recusado: ";
const char kReasonTimeout[] = "tempo esgotado";
const char kLogRefused[] = "TLS: certificado recusado para ";

using Clock = std::chrono::steady_clock;

// Turns the deadline into a poll timeout. It is 0 once the deadline has passed and is capped at
// one day so it fits an int. Otherwise one millisecond is added: 2.4 ms left truncates to 2 and
// waits 3, so poll never wakes just before the deadline.
int RemainingMs(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 86400000 ? 86400000 : static_cast<int>(left) + 1;  // round up: never wake early
}

// Waits until fd is ready for events or the deadline passes.
// Returns 1 ready, 0 deadline passed, -1 poll failed.
int WaitFor(const TlsSession::Bio* bio, short events) {
  for (;;) {
    struct pollfd p = {bio->fd, events, 0};
    int r = poll(&p, 1, RemainingMs(bio->deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? 1 : r;
  }
}

int BioSend(void* ctx, const unsigned char* buf, size_t len) {
  auto* bio = static_cast<TlsSession::Bio*>(ctx);
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE. MSG_DONTWAIT leaves the
    // descriptor's own blocking mode alone while WaitFor does the waiting.
    ssize_t n = send(bio->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int w = WaitFor(bio, POLLOUT);
      if (w > 0) continue;
      // A deadline that has passed becomes WANT_WRITE, which the loops report as a timeout because
      // expired() then holds. A failed poll is a hard send error.
      return w == 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
    }
    if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
  }
}

int BioRecv(void* ctx, unsigned char* buf, size_t len) {
  auto* bio = static_cast<TlsSession::Bio*>(ctx);
  for (;;) {
    ssize_t n = recv(bio->fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);  // 0: end of stream
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int w = WaitFor(bio, POLLIN);
      if (w > 0) continue;
      return w == 0 ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    }
    if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
  }
}

bool WouldBlock(int r) { return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE; }

// A zero read, close-notify, end of connection and reset all count as the peer leaving, so read
// reports kClosed for each of them.
bool PeerClosed(int r) {
  return r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF ||
         r == MBEDTLS_ERR_NET_CONN_RESET;
}

// The GeneralName tag of an iPAddress entry: context-specific, primitive, 7.
constexpr unsigned char kSanIpTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;

// Chain check hook: for an address host, the leaf must carry that address
// among its iPAddress names; its DNS names and common name do not count (the
// library compares only those, as texts, so "127.0.0.1" as a DNS name would
// pass). Name hosts keep the library's own check.
int VerifyPeer(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  const char* host = static_cast<const char*>(ctx);
  struct in_addr addr;
  // ctx is hostName_. Only the leaf at depth 0 is handled, and only for a host that reads as
  // dotted IPv4. Anything else returns with the flags as the library computed them.
  if (depth != 0 || inet_pton(AF_INET, host, &addr) != 1) return 0;
  *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
  if (!CertificateNamesAddress(*crt, reinterpret_cast<const unsigned char*>(&addr), sizeof addr))
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  // Returning 0 only hands back the adjusted flags. With verification required, a flag left set
  // still fails the handshake with MBEDTLS_ERR_X509_CERT_VERIFY_FAILED.
  return 0;
}

std::string LibraryText(int code) {
  char buf[256];
  mbedtls_strerror(code, buf, sizeof buf);
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "-0x%04X ", static_cast<unsigned>(-code));
  return std::string(prefix) + buf;
}

}  // namespace

// Walks every subjectAltName entry from the embedded list head. A match needs the iPAddress tag
// and exactly n bytes, so a 16-byte IPv6 entry never equals a 4-byte IPv4 address.
bool CertificateNamesAddress(const mbedtls_x509_crt& crt, const unsigned char* addr, size_t n) {
  for (const mbedtls_x509_sequence* san = &crt.subject_alt_names; san != nullptr; san = san->next) {
    const mbedtls_x509_buf& b = san->buf;
    if (b.tag == kSanIpTag && b.p != nullptr && b.len == n && std::memcmp(b.p, addr, n) == 0)
      return true;
  }
  return false;
}

TlsSession::TlsSession() = default;

TlsSession::~TlsSession() { release(); }

void TlsSession::setHostName(const char* name) {
  std::memset(hostName_, 0, sizeof hostName_);
  // A cut name could verify a different host: a name that does not fit is none.
  if (name != nullptr && std::strlen(name) < sizeof hostName_) std::strcpy(hostName_, name);
  ready_ = hostName_[0] != '\0';
}

void TlsSession::release() {
  // active_ keeps objects that were never initialised from being freed. It also makes repeated
  // calls, such as the destructor after a failed handshake, do nothing.
  if (!active_) return;
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&conf_);
  mbedtls_x509_crt_free(&ca_);
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
  active_ = false;
}

void TlsSession::setDeadline(int waitMs) {
  // A wait of zero or less gives a deadline that is already reached. The library then gets one
  // immediate try, and a would-block result is reported as a timeout.
  bio_.deadline = Clock::now() + std::chrono::milliseconds(waitMs > 0 ? waitMs : 0);
}

bool TlsSession::expired() const { return Clock::now() >= bio_.deadline; }

// Initialises the library objects and the client configuration.
bool TlsSession::setUp(std::string& reason) {
  // Every init runs and active_ is set before anything can fail, so each failure path may call
  // release on partly built state.
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_ssl_init(&ssl_);
  mbedtls_ssl_config_init(&conf_);
  mbedtls_x509_crt_init(&ca_);
  active_ = true;
  int r = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                reinterpret_cast<const unsigned char*>(kPersonalisation),
                                sizeof kPersonalisation - 1);
  if (r != 0) return reason = LibraryText(r), false;
  u_string caFile =
      sSettings::GetString(TLS_SETTINGS_SECTION, TLS_SETTINGS_CA_FILE, TLS_DEFAULT_CA_FILE);
  // A bundle may hold entries the library cannot read; one usable anchor is enough.
  r = mbedtls_x509_crt_parse_file(&ca_, caFile.c_str());
  // A negative result loaded nothing. A positive one counts entries the library rejected and is
  // accepted. Version 0 means the chain holds no certificate at all.
  if (r < 0 || ca_.version == 0) return reason = kReasonCaFile + caFile.str(), false;
  r = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT);
  if (r != 0) return reason = LibraryText(r), false;
  mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
  mbedtls_ssl_conf_verify(&conf_, VerifyPeer, hostName_);
  mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
  r = mbedtls_ssl_setup(&ssl_, &conf_);
  if (r == 0) r = mbedtls_ssl_set_hostname(&ssl_, hostName_);
  if (r != 0) return reason = LibraryText(r), false;
  // bio_ is passed by address, so deadlines set later reach the callbacks without reconfiguring.
  mbedtls_ssl_set_bio(&ssl_, &bio_, BioSend, BioRecv, nullptr);
  return true;
}

bool TlsSession::handshake(int fd, int timeoutMs, std::string& reason) {
  reason.clear();
  // Earlier objects are freed first, so each handshake starts fresh. A clear ready flag then
  // returns false with reason left empty.
  release();
  if (!ready_) return false;
  bio_.fd = fd;
  setDeadline(timeoutMs);
  if (!setUp(reason)) {
    release();
    return false;
  }
  int r;
  while ((r = mbedtls_ssl_handshake(&ssl_)) != 0) {
    // Would-block results are retried until expired() holds, then reported with the timeout
    // reason.
    if (WouldBlock(r) && !expired()) continue;
    if (WouldBlock(r)) {
      reason = kReasonTimeout;
    } else if (r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
      char info[512] = "";
      mbedtls_x509_crt_verify_info(info, sizeof info, "", mbedtls_ssl_get_verify_result(&ssl_));
      size_t len = std::strlen(info);
      while (len > 0 && (info[len - 1] == '\n' || info[len - 1] == ' ')) info[--len] = '\0';
      reason = kReasonVerify + std::string(info);
      LOGE << kLogRefused << hostName_ << ": " << info;
    } else {
      reason = LibraryText(r);
    }
    // Every failure frees the library objects, so read and write answer kNotReady until another
    // handshake succeeds.
    release();
    return false;
  }
  return true;
}

int TlsSession::read(unsigned char* buffer, int n, int waitMs, std::string& reason) {
  if (!ready_ || !active_) return kNotReady;
  setDeadline(waitMs);
  for (;;) {
    int r = mbedtls_ssl_read(&ssl_, buffer, static_cast<size_t>(n));
    if (r > 0) return r;
    if (PeerClosed(r)) return kClosed;
    if (WouldBlock(r)) {
      if (expired()) return kTimedOut;
      continue;
    }
    reason = LibraryText(r);
    return r;
  }
}

int TlsSession::write(const unsigned char* data, int n, int waitMs, std::string& reason) {
  if (!ready_ || !active_) return kNotReady;
  setDeadline(waitMs);
  int done = 0;
  // mbedtls_ssl_write may accept only part of the data. With n 1000 and 600 accepted, done becomes
  // 600 and the next call sends the remaining 400 from data + 600.
  while (done < n) {
    int r = mbedtls_ssl_write(&ssl_, data + done, static_cast<size_t>(n - done));
    if (r > 0) {
      done += r;
      continue;
    }
    if (r == MBEDTLS_ERR_NET_CONN_RESET) return kClosed;
    if (WouldBlock(r)) {
      if (expired()) return kTimedOut;
      continue;
    }
    reason = LibraryText(r);
    return r;
  }
  return n;
}

}  // namespace VORN
