// TlsSession: the TLS client side of one TcpClient connection on mbedTLS.
// The peer is verified: its certificate chain against the CA bundle named by
// the setting [tls] ca_file, and its name against the stored host name, which
// is also sent as the server name (SNI). A dotted IPv4 host name is matched
// against the certificate's iPAddress names only. Every wait on the socket is bounded:
// the handshake by its timeout, each read and write by the wait it is given.
// Owned by one TcpClient (created by its first enableSsl), never shared;
// used by one thread at a time.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <chrono>
#include <string>

namespace VORN {

// Settings of the trust anchors.
constexpr const char* TLS_SETTINGS_SECTION = "tls";
constexpr const char* TLS_SETTINGS_CA_FILE = "ca_file";
constexpr const char* TLS_DEFAULT_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";

// True when one of crt's subjectAltName iPAddress entries is exactly the n
// address bytes at addr (network order: 4 for IPv4).
bool CertificateNamesAddress(const mbedtls_x509_crt& crt, const unsigned char* addr, size_t n);

class TlsSession {
 public:
  // Results of read and write besides byte counts.
  enum : int {
    kTimedOut = 0,   // nothing could be moved within the wait
    kClosed = -1,    // the peer ended the connection (close-notify or end of stream)
    kNotReady = -2,  // no host name, or no finished handshake
  };
  static constexpr size_t kHostNameSize = 1024;

  TlsSession();
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Stores the name to verify and to send and sets the ready flag. A null or
  // empty name, or one of kHostNameSize bytes or more, clears the flag.
  void setHostName(const char* name);
  bool ready() const { return ready_; }

  // Runs a new handshake on the connected socket fd (freeing what a previous
  // connection left), waiting at most timeoutMs in all.
  // Returns: true; false with reason set (empty when the ready flag is clear)
  // and every library object freed: CA file unreadable, seeding failed,
  // handshake refused, certificate not verified, wait ran out.
  // Blocks: up to timeoutMs.
  bool handshake(int fd, int timeoutMs, std::string& reason);

  // Reads up to n bytes of application data, waiting at most waitMs.
  // Returns: the byte count (> 0), kTimedOut, kClosed, kNotReady, or another
  // negative library code with reason set (the connection is then unusable).
  int read(unsigned char* buffer, int n, int waitMs, std::string& reason);
  // Writes all n bytes, waiting at most waitMs for room.
  // Returns: n; kTimedOut when the wait ran out first (part may have gone),
  // kClosed, kNotReady, or another negative library code with reason set.
  int write(const unsigned char* data, int n, int waitMs, std::string& reason);

  // Frees the library objects of the current connection (nothing when none).
  void release();

  // Where the socket callbacks find the descriptor and the current deadline.
  struct Bio {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
  };

 private:
  bool setUp(std::string& reason);
  void setDeadline(int waitMs);
  bool expired() const;

  bool ready_ = false;
  bool active_ = false;  // library objects initialised
  char hostName_[kHostNameSize] = {};
  Bio bio_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  mbedtls_x509_crt ca_;
};

}  // namespace VORN
