// TcpClient: one outgoing TCP connection, plain or TLS (mbedTLS), with
// deadline receives, chunked sends and an optional content key that
// enciphers text sends and deciphers text receives. Failures are values: an
// error flag (hasError) plus the text lastError; nothing is thrown.
// TLS always verifies the server: chain against the CA bundle of the setting
// [tls] ca_file, name against the server name (setServerName, else the host
// text given to connect), which is also what SNI sends.
// Owned by its user, used by one thread at a time (no lock); after
// deleteWithoutCloseSocket a detached thread owns it.
#pragma once

#include <memory>

#include "net/TcpStream.h"
#include "utils/u_string.h"

namespace VORN {

class TcpClientController;

class TcpClient : public TcpStream {
 public:
  static constexpr int kReceiveBufferSize = 262144;  // readString room + terminator
  static constexpr int kSendChunk = 4096;            // largest single send
  static constexpr int kDefaultTimeoutMs = 5000;
  static constexpr int kContentKeyLength = 16;

  TcpClient();
  // Closes the socket unless deleteWithoutCloseSocket kept it; frees the TLS session.
  ~TcpClient() override;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Connects to host (a dotted IPv4 text; no name lookup here) and port with
  // up to connectTries attempts (at least 100, 1 ms apart); with enableSsl,
  // then runs the TLS handshake, bounded by the timeout.
  // Returns: 0 connected (error flag cleared); 1 failed: lastError holds the
  // socket layer's text (refused, unreachable, "ENDERECO INVALIDO: ..."), or
  // "Erro criando instancia SSL: " followed by the reason (certificate not
  // verified, handshake refused or timed out, CA file unreadable; nothing
  // follows when enableSni was not called); the error flag is set and no
  // socket stays open. lastError is emptied first.
  // Blocks: up to about 7 s per TCP attempt (two SYN retransmissions), plus
  // the timeout for the handshake.
  int connect(const u_string& host, int port, int connectTries);
  int connect(const char* host, int port, int connectTries);
  // The port as text, read with to_int (a text that does not read as a
  // number fails with "Porta invalida: <text>").
  int connect(const u_string& host, const u_string& port, int connectTries);

  // Creates the TLS session on first use and makes the next connect a TLS one.
  void enableSsl();
  // Hands the server name to TLS; without it every TLS connect fails.
  void enableSni();
  // The name TLS verifies and sends (e.g. the host of a URL, when connect gets
  // its resolved address). Empty: the host text given to connect.
  void setServerName(const u_string& name);
  // Read returns as soon as a receive yields 0 bytes.
  void setStopOnEmptyRead();
  // Receive deadline of readString; the wait of a single receive (Read with
  // deadlineMs < 1); the bound of the TLS handshake and of each TLS send.
  // Negative counts as 0.
  void setTimeout(int ms) override;
  int getTimeout() const override;
  // O_NONBLOCK after the handshake, and the plain receive variant
  // (non-blocking: a peer that closed fails at once).
  void setNonBlocking(bool on);
  // O_NONBLOCK right after the TCP connect (applied at once when connected).
  void setSocketNonBlocking(bool on);

  // Receives until data arrives, or deadlineMs runs out (deadlineMs < 1: one
  // attempt, bounded by the timeout). Waits in poll on the socket (TLS: also
  // on records the library already holds), so data is taken as it arrives
  // and a silent peer costs no periodic wake-ups.
  // Returns: the byte count (> 0); 0 when nothing arrived; negative when the
  // receive failed or the peer closed (error flag set; for a TLS failure
  // other than a close, lastError says why). When the deadline runs out:
  // "Read timeout" is logged and put in lastError and the error flag is set,
  // whatever the last attempt returned. buffer is zeroed for length bytes.
  int Read(char* buffer, int length, int deadlineMs) override;
  int ReadIntoZeroed(char* buffer, int length, int deadlineMs, int dirty) override;
  // One Read of up to 262143 bytes with the timeout as deadline; the text up
  // to its first zero byte, deciphered under the content key when one is set
  // (empty when deciphering fails); empty when nothing was received.
  u_string readString();

  // Sends n bytes in chunks of at most 4096.
  // Returns: n (one chunk: that send's result); the first negative chunk
  // result otherwise (-1 failed, -2 plain send made no progress for ~2 s;
  // the error flag is set). The text forms measure with strlen and, with a
  // content key set, send the enciphered text instead.
  int write(const char* data, int n);
  int write(const u_string& text);
  int write(const char* text);
  // Formats (printf) and sends as text. Returns as write; -1 when formatting fails.
  int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  bool hasError() const override;
  // Closes the socket (nothing when already closed).
  void close() override;
  // The connected descriptor, or -1.
  int socketFd() const;

  // Keeps key when it is exactly 16 characters. Returns 0 kept; 1 rejected
  // (null or another length), and then no key is set.
  int setContentKey(const char* key);

  // Gives the object up without closing its socket: a detached thread frees
  // it about 2000 ms later. The object must have been created with new; the
  // caller must not touch it afterwards. The descriptor stays open for
  // whoever took it over (socketFd before the call).
  void deleteWithoutCloseSocket();

 private:
  std::unique_ptr<TcpClientController> ctl_;
};

}  // namespace VORN
