// Test peers on 127.0.0.1: a scripted HTTP-style server (plain or TLS on
// mbedTLS) that records each request and answers with chunks sent one by
// one, with pauses, then closes or stalls; and test certificates made with
// the openssl command at run time. Header-only, shared by the net tests and
// the benchmark. Never leaves loopback.
#pragma once

#include <arpa/inet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {

// What the server does with one connection.
struct Script {
  std::vector<std::string> chunks;  // sent in order, each with its own send
  int pauseMs = 0;                  // pause before every chunk after the first
  bool stall = false;               // after the chunks keep the connection open...
  int stallMs = 4000;               // ...this long at most, or until the client closes
  // After the chunks: more(0, piece), more(1, piece), ... each fills piece
  // (one string, reused, so the server allocates nothing per piece) and is
  // sent after pauseMs, until more returns false or a send fails (the client
  // went away). For endless or huge answers that are never held whole.
  std::function<bool(size_t, std::string&)> more = nullptr;
};

// Certificate files for the TLS server.
struct TlsFiles {
  std::string cert;  // PEM certificate presented by the server
  std::string key;   // PEM private key
};

inline bool RunShell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A throw-away CA and server certificates: "good" (localhost, signed by the
// CA), "wrong" (wrong.example, same CA), "rogue" (localhost, signed by an
// untrusted CA); for address hosts, all from the CA: "ip" (iPAddress
// 127.0.0.1), "ip-as-dns" (the DNS name "127.0.0.1", also as common name)
// and "other-ip" (iPAddress 127.0.0.2). Files live in a fresh directory
// under /tmp.
class TestPki {
 public:
  TestPki() {
    char tmpl[] = "/tmp/vorn-pki-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    ok_ = !dir_.empty() && MakeCa("ca") && MakeCa("rogue-ca") &&
          MakeLeaf("good", "localhost", "ca") && MakeLeaf("wrong", "wrong.example", "ca") &&
          MakeLeaf("rogue", "localhost", "rogue-ca") &&
          MakeLeaf("ip", "ip-host", "ca", "IP:127.0.0.1") &&
          MakeLeaf("ip-as-dns", "127.0.0.1", "ca") &&
          MakeLeaf("other-ip", "ip-host", "ca", "IP:127.0.0.2");
  }
  bool ok() const { return ok_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  TlsFiles files(const std::string& name) const {
    return {dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string Base() const { return "cd '" + dir_ + "' && openssl "; }
  bool MakeCa(const std::string& name) {
    return RunShell(
        Base() + "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        name + ".key -out " + name + ".pem -days 2 -subj /CN=" + name +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " 2>/dev/null");
  }
  // san empty: the DNS name dns, which is also the common name.
  bool MakeLeaf(const std::string& name, const std::string& dns, const std::string& ca,
                const std::string& san = "") {
    std::ofstream(dir_ + "/" + name + ".ext")
        << "subjectAltName=" << (san.empty() ? "DNS:" + dns : san)
        << "\nbasicConstraints=CA:FALSE\n";
    return RunShell(Base() +
                    "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                    ".key -out " + name + ".csr -subj /CN=" + dns + " 2>/dev/null") &&
           RunShell(Base() + "x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                    ".key -CAcreateserial -out " + name + ".pem -days 2 -extfile " + name +
                    ".ext 2>/dev/null");
  }

  std::string dir_;
  bool ok_ = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<Script(const std::string& request)>;

  // readRequest false: answer at once, without reading what the client sent.
  // port 0: any free port.
  explicit LoopbackServer(Handler handler, const TlsFiles* tls = nullptr, bool readRequest = true,
                          int port = 0)
      : handler_(std::move(handler)), readRequest_(readRequest) {
    if (tls && !SetUpTls(*tls)) return;
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  ~LoopbackServer() {
    stop_ = true;
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
    if (tls_) {
      mbedtls_ssl_config_free(&conf_);
      mbedtls_x509_crt_free(&cert_);
      mbedtls_pk_free(&key_);
      mbedtls_ctr_drbg_free(&drbg_);
      mbedtls_entropy_free(&entropy_);
    }
  }

  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  struct Conn {
    int fd = -1;
    mbedtls_ssl_context* ssl = nullptr;
  };

  static int Remaining(std::chrono::steady_clock::time_point end) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  end - std::chrono::steady_clock::now())
                  .count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  }

  bool SetUpTls(const TlsFiles& files) {
    tls_ = true;
    mbedtls_ssl_config_init(&conf_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_entropy_init(&entropy_);
    return mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) == 0 &&
           mbedtls_x509_crt_parse_file(&cert_, files.cert.c_str()) == 0 &&
           mbedtls_pk_parse_keyfile(&key_, files.key.c_str(), nullptr) == 0 &&
           mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT) == 0 &&
           (mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_), true) &&
           mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_) == 0;
  }

  static int SendRaw(void* ctx, const unsigned char* b, size_t n) {
    ssize_t r = send(*static_cast<int*>(ctx), b, n, MSG_NOSIGNAL);
    return r < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(r);
  }
  static int RecvRaw(void* ctx, unsigned char* b, size_t n, uint32_t ms) {
    int fd = *static_cast<int*>(ctx);
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, ms == 0 ? -1 : static_cast<int>(ms));
    if (r == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
    ssize_t got = recv(fd, b, n, 0);
    return got < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(got);
  }

  // One receive, waiting up to ms. >0 bytes, 0 end or nothing, <0 failure.
  int Recv(Conn& c, char* b, int n, int ms) {
    if (c.ssl) {
      mbedtls_ssl_conf_read_timeout(&conf_, static_cast<uint32_t>(ms > 0 ? ms : 1));
      int r = mbedtls_ssl_read(c.ssl, reinterpret_cast<unsigned char*>(b), static_cast<size_t>(n));
      return r == MBEDTLS_ERR_SSL_TIMEOUT ? 0 : r;
    }
    pollfd p{c.fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return 0;
    return static_cast<int>(recv(c.fd, b, static_cast<size_t>(n), 0));
  }

  bool Send(Conn& c, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      int r =
          c.ssl ? mbedtls_ssl_write(c.ssl, reinterpret_cast<const unsigned char*>(s.data()) + done,
                                    s.size() - done)
                : static_cast<int>(send(c.fd, s.data() + done, s.size() - done, MSG_NOSIGNAL));
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  // The request: up to the blank line plus Content-Length bytes; gives up
  // after 2 s without data.
  std::string ReadRequest(Conn& c) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (!stop_) {
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        need = end + 4;
        std::string lower = req.substr(0, end);
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) need += static_cast<size_t>(atoi(lower.c_str() + cl + 15));
      }
      if (need != std::string::npos && req.size() >= need) break;
      int r = Recv(c, buf, sizeof buf, 2000);
      if (r <= 0) break;
      req.append(buf, static_cast<size_t>(r));
    }
    return req;
  }

  void Stall(Conn& c, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[256];
    while (!stop_ && Remaining(end) > 0) {
      int r = Recv(c, buf, sizeof buf, std::min(20, Remaining(end)));
      if (r < 0 || (r == 0 && !c.ssl && PeerGone(c.fd))) return;
    }
  }

  static bool PeerGone(int fd) {
    char b;
    ssize_t r = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  void Serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn c;
    c.fd = fd;
    mbedtls_ssl_context ssl;
    if (tls_) {
      mbedtls_ssl_init(&ssl);
      mbedtls_ssl_conf_read_timeout(&conf_, 5000);
      if (mbedtls_ssl_setup(&ssl, &conf_) != 0) return mbedtls_ssl_free(&ssl);
      mbedtls_ssl_set_bio(&ssl, &c.fd, SendRaw, nullptr, RecvRaw);
      if (mbedtls_ssl_handshake(&ssl) != 0) return mbedtls_ssl_free(&ssl);
      c.ssl = &ssl;
    }
    std::string req = readRequest_ ? ReadRequest(c) : std::string();
    Script s = handler_(req);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req);
    }
    for (size_t i = 0; i < s.chunks.size() && !stop_; ++i) {
      if (i > 0 && s.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs));
      if (!Send(c, s.chunks[i])) break;
    }
    std::string piece;
    for (size_t i = 0; s.more && !stop_; ++i) {
      if (s.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs));
      if (!s.more(i, piece) || !Send(c, piece)) break;
    }
    if (s.stall) Stall(c, s.stallMs);
    if (c.ssl) {
      mbedtls_ssl_close_notify(c.ssl);
      mbedtls_ssl_free(&ssl);
    }
  }

  void Run() {
    while (!stop_) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_ || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      ++connections_;
      Serve(fd);
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }

  Handler handler_;
  bool readRequest_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  bool tls_ = false;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_ssl_config conf_;
  mbedtls_x509_crt cert_;
  mbedtls_pk_context key_;
};

// A handler that always answers with the same script.
inline LoopbackServer::Handler Always(Script s) {
  return [s](const std::string&) { return s; };
}

}  // namespace vorn_test
