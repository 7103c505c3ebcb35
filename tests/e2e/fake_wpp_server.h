// A fake of the messaging server's local HTTP API: listens on a loopback port,
// keeps every request it receives (head and body, byte for byte) and answers
// each with a small JSON document, then closes the connection. One thread of
// its own; any thread may read what it received.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_wpp {

constexpr int kApiPort = 21466;
constexpr int kReadTimeoutMs = 3000;

// One request as received.
struct tpREQUEST {
  std::string head;  // request line and header lines, up to and including the blank line
  std::string body;

  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
  // The value of the first header named name (exact case), without the blank
  // after the colon; "<none>" when absent.
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "<none>";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

class FakeApiServer {
 public:
  explicit FakeApiServer(int port = kApiPort) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = listen_fd_ >= 0 &&
          bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(listen_fd_, 16) == 0 && pipe2(stop_, O_CLOEXEC) == 0;
    if (ok_) thread_ = std::thread([this] { Loop(); });
  }
  ~FakeApiServer() {
    if (thread_.joinable()) {
      const char c = 'x';
      ssize_t ignored = write(stop_[1], &c, 1);
      (void)ignored;
      thread_.join();
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    for (int fd : stop_) {
      if (fd >= 0) close(fd);
    }
  }
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  bool ok() const { return ok_; }
  std::vector<tpREQUEST> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
      close(fd);
    }
  }

  // Reads until the blank line and then Content-Length bytes (or until the
  // peer stops sending), records the request and answers it.
  void Serve(int fd) {
    std::string data;
    size_t head_end = std::string::npos;
    size_t want = 0;
    char buf[65536];
    for (;;) {
      if (head_end != std::string::npos && data.size() >= head_end + want) break;
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, kReadTimeoutMs) <= 0) break;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        const size_t blank = data.find("\r\n\r\n");
        if (blank == std::string::npos) continue;
        head_end = blank + 4;
        const std::string head = data.substr(0, head_end);
        const size_t at = head.find("Content-Length: ");
        if (at != std::string::npos) want = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      }
    }
    tpREQUEST request;
    if (head_end == std::string::npos) {
      request.head = data;
    } else {
      request.head = data.substr(0, head_end);
      request.body = data.substr(head_end);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    const std::string reply =
        "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n"
        "{\"status\": \"ok\"}\n";
    ssize_t ignored = write(fd, reply.data(), reply.size());
    (void)ignored;
  }

  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<tpREQUEST> requests_;
};

}  // namespace fake_wpp
