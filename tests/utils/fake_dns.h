// Test helpers for the DNS client: a builder for DNS datagrams and a fake DNS
// server on a loopback address, port 53, answering each query with what a
// handler returns (any bytes, from its own socket or from a wrong source).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fakedns {

using Bytes = std::vector<uint8_t>;

// Builds a DNS datagram piece by piece.
struct Builder {
  Bytes b;
  Builder& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Builder& u16(uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
    return *this;
  }
  Builder& u32(uint32_t v) {
    u16(uint16_t(v >> 16));
    return u16(uint16_t(v));
  }
  Builder& raw(const Bytes& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Builder& header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0,
                  uint16_t ar = 0) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // Labels of dotted, ended by a zero byte unless open (then a pointer follows).
  Builder& name(const std::string& dotted, bool open = false) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      u8(uint8_t(dot - start));
      for (size_t i = start; i < dot; i++) u8(uint8_t(dotted[i]));
      start = dot + 1;
    }
    return open ? *this : u8(0);
  }
  Builder& pointer(uint16_t offset) { return u16(uint16_t(0xC000 | offset)); }
  Builder& question(const std::string& dotted, uint16_t type = 1, uint16_t cls = 1) {
    return name(dotted).u16(type).u16(cls);
  }
  // Type, class, ttl, rdlength and rdata of a record whose name was written.
  Builder& rr(uint16_t type, uint16_t cls, const Bytes& rdata) {
    u16(type).u16(cls).u32(300).u16(uint16_t(rdata.size()));
    return raw(rdata);
  }
  // An A record named by a pointer to offset.
  Builder& a_at(uint16_t offset, const Bytes& addr) {
    pointer(offset);
    return rr(1, 1, addr);
  }
};

constexpr uint16_t kAnswerFlags = 0x8180;  // response, RD, RA, rcode 0
constexpr uint16_t kQuestionOffset = 12;

inline uint16_t IdOf(const Bytes& query) {
  return query.size() >= 2 ? uint16_t((query[0] << 8) | query[1]) : 0;
}

// The question section of query (name, type, class) as sent.
inline Bytes QuestionOf(const Bytes& query) {
  return query.size() > 12 ? Bytes(query.begin() + 12, query.end()) : Bytes();
}

// A plain answer to query with one A record per address (name compressed).
inline Bytes AnswerTo(const Bytes& query, const std::vector<Bytes>& addrs,
                      uint16_t flags = kAnswerFlags) {
  Builder m;
  m.header(IdOf(query), flags, 1, uint16_t(addrs.size())).raw(QuestionOf(query));
  for (const Bytes& a : addrs) m.a_at(kQuestionOffset, a);
  return m.b;
}

// One datagram the fake sends back, and from where.
struct Reply {
  enum Source { server, other_port, other_address };
  Bytes bytes;
  Source source = server;
  int pauseMs = 5;  // after sending
  int delayMs = 0;  // before sending
};

using Handler = std::function<std::vector<Reply>(const Bytes& query)>;

// Binds address:53 (UDP) and answers every query through handler on its own
// thread until destroyed. other_address replies come from 127.0.0.250:53.
class Server {
 public:
  // wrongSources: also open the sockets for other_port and other_address.
  Server(const std::string& address, Handler handler, bool wrongSources = false)
      : handler_(std::move(handler)) {
    fd_ = Bind(address, 53);
    if (wrongSources) {
      other_port_ = Bind(address, 0);
      other_address_ = Bind("127.0.0.250", 53);
    }
    if (fd_ < 0 || (wrongSources && (other_port_ < 0 || other_address_ < 0)))
      throw std::runtime_error("fake dns bind " + address);
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    for (int fd : {fd_, other_port_, other_address_})
      if (fd >= 0) close(fd);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int queries() const { return queries_; }
  std::vector<Bytes> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  // A handler that always answers with one A record.
  static Handler Answering(const Bytes& addr) {
    return [addr](const Bytes& q) { return std::vector<Reply>{{AnswerTo(q, {addr})}}; };
  }
  // A handler that records and never answers.
  static Handler Silent() {
    return [](const Bytes&) { return std::vector<Reply>{}; };
  }

 private:
  static int Bind(const std::string& address, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      Bytes query(buf, buf + n);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(query);
      }
      queries_++;
      for (const Reply& r : handler_(query)) {
        int out = r.source == Reply::server       ? fd_
                  : r.source == Reply::other_port ? other_port_
                                                  : other_address_;
        if (out < 0) continue;
        if (r.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
        sendto(out, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        if (r.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.pauseMs));
      }
    }
  }

  Handler handler_;
  int fd_ = -1, other_port_ = -1, other_address_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::mutex mutex_;
  std::vector<Bytes> received_;
  std::thread thread_;
};

}  // namespace fakedns
