#include "net/u_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pauses.h"
#include "utils/sSystem.h"

using VORN::sSystem;

namespace {

// ---- Loopback peers and the recording pause ---------------------------------

using vorn_test::PauseSleep;
using vorn_test::RecordingPause;

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  int fd = -1;
  int port = 0;
  // A backlog of 0 keeps the accept queue small, so the retry test can fill it with a few pending
  // connects.
  explicit Listener(int backlog = 8) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is zero from the value-initialisation, so bind takes a free port, which getsockname
    // reads back into port.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd, backlog);
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { close(fd); }
  int Accept() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A connected pair over loopback: client made by u_tcp_connect, server end
// accepted here.
struct Connection {
  Listener listener;
  int client = -1;
  int server = -1;
  // Connects with 100 tries and discards the error text; client may stay -1, which the destructor
  // checks before closing.
  explicit Connection(int nonBlocking = 0) {
    char error[U_TCP_ERROR_TEXT_SIZE];
    client = u_tcp_connect("127.0.0.1", listener.port, nonBlocking, 100, nullptr, error);
    server = listener.Accept();
  }
  ~Connection() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  // Setting server to -1 stops the destructor from closing the descriptor a second time.
  void CloseServer() {
    close(server);
    server = -1;
  }
};

// Returns -1 when getsockopt fails, because value starts at -1 and is then left untouched.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof(value);
  getsockopt(fd, level, name, &value, &len);
  return value;
}

// F_GETFD fails on a descriptor that is no longer open, so this reports whether fd is still valid.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

}  // namespace

TEST(IpFromText, AcceptsOnlyFourDecimalParts) {
  struct Case {
    const char* text;
    int result;
    uint32_t host;
  } cases[] = {
      {"10.1.2.3", 0, 0x0A010203}, {"255.255.255.255", 0, 0xFFFFFFFF},
      {"0.0.0.0", 0, 0},           {"010.001.2.3", 0, 0x0A010203},
      {"10.1.2.256", 1, 0},        {"10.1.2", 1, 0},
      {"10.1.2.3.4", 1, 0},        {"10.1.2.3 ", 1, 0},
      {" 10.1.2.3", 1, 0},         {"10..2.3", 1, 0},
      {"1000.1.2.3", 1, 0},        {"0x0A.1.2.3", 1, 0},
      {"host.example", 1, 0},      {"", 1, 0},
      {"-1.2.3.4", 1, 0},          {"10.1.2.3\n", 1, 0},
  };
  for (const Case& c : cases) {
    in_addr out{0x5A5A5A5A};
    EXPECT_EQ(u_ip_from_text(c.text, &out), c.result) << c.text;
    EXPECT_EQ(out.s_addr, c.result == 0 ? htonl(c.host) : 0x5A5A5A5Au) << c.text;
  }
  in_addr out{};
  EXPECT_EQ(u_ip_from_text(nullptr, &out), 1);
}

TEST(TcpSocket, IsCloseOnExecWithTwoSynRetries) {
  char error[U_TCP_ERROR_TEXT_SIZE] = "old";
  int fd = u_tcp_socket(error);
  ASSERT_GE(fd, 0) << error;
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_SYNCNT), 2);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  close(fd);
  fd = u_tcp_socket(nullptr);
  EXPECT_GE(fd, 0);
  close(fd);
}

TEST(TcpConnect, ConnectsWithTheRequestedModeAndOptions) {
  for (int nonBlocking : {0, 1}) {
    Listener listener;
    char error[U_TCP_ERROR_TEXT_SIZE] = "old";
    // Preset to 7 to show that u_tcp_connect writes 0 here on success and on refusal.
    int zero = 7;
    int fd = u_tcp_connect("127.0.0.1", listener.port, nonBlocking, 5, &zero, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(zero, 0);
    EXPECT_STREQ(error, "");
    EXPECT_EQ(bool(fcntl(fd, F_GETFL) & O_NONBLOCK), bool(nonBlocking));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    int server = listener.Accept();
    ASSERT_GE(server, 0);
    ASSERT_EQ(u_tcp_send(fd, "ping", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(recv(server, buf, sizeof(buf), 0), 4);
    close(server);
    EXPECT_EQ(u_tcp_close(fd), 0);
  }
}

TEST(TcpConnect, RefusedPortFailsAtOnceWithTheErrnoText) {
  int port;
  {
    // The listener closes at the end of this scope, so a connect to its port is refused.
    Listener gone;  // a port that was free a moment ago
    port = gone.port;
  }
  RecordingPause pauses(PauseSleep::kNone);
  char error[U_TCP_ERROR_TEXT_SIZE] = "old";
  int zero = 7;
  EXPECT_EQ(u_tcp_connect("127.0.0.1", port, 0, 5, &zero, error), -1);
  EXPECT_STREQ(error, strerror(ECONNREFUSED));
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(pauses.Total(), 0) << "a refused connect is not retried";
}

TEST(TcpConnect, BadTargetsFailWithAClearText) {
  struct Case {
    const char* address;
    int port;
  } cases[] = {
      {"host.example", 80}, {"10.1.2.300", 80},   {"", 80},
      {nullptr, 80},        {"127.0.0.1", 70000}, {"127.0.0.1", -1},
  };
  for (const Case& c : cases) {
    char error[U_TCP_ERROR_TEXT_SIZE] = "";
    EXPECT_EQ(u_tcp_connect(c.address, c.port, 0, 1, nullptr, error), -1);
    // Each bad target, including ports 70000 and -1, gives this prefix followed by the address; a
    // null address adds nothing after the prefix.
    EXPECT_EQ(std::string(error),
              std::string("ENDERECO INVALIDO: ") + (c.address ? c.address : ""));
  }
}

namespace {
void NoOpHandler(int) {}
}  // namespace

// A connect that cannot finish (the listener's queue is full) and keeps being
// interrupted is retried: at least 100 attempts, then it gives up.
TEST(TcpConnect, RetriesTransientErrorsAtLeastAHundredTimes) {
  struct sigaction sa {};
  sa.sa_handler = NoOpHandler;  // no SA_RESTART: the connect returns EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  struct Case {
    int tries;
    int attempts;
  } cases[] = {{5, 100}, {0, 100}, {150, 150}};
  for (const Case& c : cases) {
    Listener full(0);
    std::vector<int> fillers;
    // Four non-blocking connects fill the zero-backlog queue, so the connect under test cannot
    // complete.
    for (int i = 0; i < 4; i++) {
      int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(full.port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(f, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      fillers.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RecordingPause pauses(PauseSleep::kReal);
    char error[U_TCP_ERROR_TEXT_SIZE] = "";
    std::atomic<bool> done{false};
    int result = 0;
    std::thread connecting([&] {
      result = u_tcp_connect("127.0.0.1", full.port, 0, c.tries, nullptr, error);
      done = true;
    });
    // A signal every 2 ms keeps interrupting the blocking connect with EINTR until it gives up.
    while (!done) {
      pthread_kill(connecting.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    connecting.join();
    for (int f : fillers) close(f);
    EXPECT_EQ(result, -1) << c.tries;
    // The error text names the address after the connect gives up.
    EXPECT_STREQ(error, "NAO FOI POSSIVEL CONECTAR. FECHANDO SOCKET: 127.0.0.1") << c.tries;
    EXPECT_EQ(pauses.Total(), c.attempts) << c.tries;
  }
}

TEST(TcpSend, SendsEverythingThroughPartialWrites) {
  Connection conn(1);
  ASSERT_GE(conn.client, 0);
  int small = 4096;
  // A 4096-byte send buffer forces many partial writes for the 256 KiB payload.
  setsockopt(conn.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  std::vector<char> data(256 << 10);
  // A non-repeating byte pattern makes lost, doubled or reordered bytes visible in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + i / 251);
  std::vector<char> got;
  // The reader drains the server end at the same time; without it the send would stall once the
  // buffers filled.
  std::thread reader([&] {
    char buf[1000];
    while (got.size() < data.size()) {
      ssize_t n = recv(conn.server, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  EXPECT_EQ(u_tcp_send(conn.client, data.data(), int(data.size())), int(data.size()));
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(TcpSend, ReportsFatalErrorsStallsAndBadArguments) {
  {
    Connection conn;
    // A zero length returns 0; a negative length or a null buffer returns -1.
    EXPECT_EQ(u_tcp_send(conn.client, "x", 0), 0);
    EXPECT_EQ(u_tcp_send(conn.client, "x", -1), -1);
    EXPECT_EQ(u_tcp_send(conn.client, nullptr, 3), -1);
  }
  {
    // The peer is gone: the write fails with EPIPE instead of killing us.
    Connection conn;
    conn.CloseServer();
    std::vector<char> data(65536, 'x');
    int result = 0;
    // The first sends may still land in the local buffer before the reset comes back, so up to 50
    // are tried until one fails.
    for (int i = 0; i < 50 && result >= 0; i++)
      result = u_tcp_send(conn.client, data.data(), 65536);
    EXPECT_EQ(result, -1);
  }
  {
    // The peer never reads: after 2000 attempts without progress, -2.
    Connection conn(1);
    RecordingPause pauses(PauseSleep::kNone);
    // 64 MiB is far more than the loopback buffers hold, so with no reader the send stops making
    // progress.
    std::vector<char> data(64 << 20, 'y');
    EXPECT_EQ(u_tcp_send(conn.client, data.data(), int(data.size())), -2);
    EXPECT_GE(pauses.Total(), 2000);
  }
}

TEST(TcpRecv, ClassifiesErrnos) {
  struct Case {
    int last;
    int e;
    int result;
    int lastAfter;
  } cases[] = {
      {0, 0, 0, 0},
      {0, EAGAIN, 0, 0},
      {0, EINTR, 0, EINTR},
      {EINTR, EINTR, 0, EINTR},
      {0, ECONNRESET, -1, ECONNRESET},
      {0, EBADF, -1, EBADF},
      {0, EPIPE, -1, EPIPE},
      {0, ESHUTDOWN, -1, ESHUTDOWN},
      {0, ETIMEDOUT, -1, ETIMEDOUT},
      {0, EHOSTUNREACH, -1, EHOSTUNREACH},
      {0, EREMOTEIO, -1, EREMOTEIO},
      {0, ENOMEM, 0, ENOMEM},
      {0, EINPROGRESS, 0, EINPROGRESS},
  };
  for (const Case& c : cases) {
    int last = c.last;
    // 0 and EAGAIN return 0 and leave last alone; EINTR and errors such as ENOMEM or EINPROGRESS
    // return 0 but store the errno; errnos that end the connection return -1.
    EXPECT_EQ(u_tcp_recv_check_errno(&last, c.e), c.result) << c.e;
    EXPECT_EQ(last, c.lastAfter) << c.e;
  }
}

TEST(TcpRecv, NonBlockingReceive) {
  Connection conn(1);
  char buf[64];
  {
    RecordingPause pauses(PauseSleep::kNone);
    // With no data, each of the 5 tries takes one pause before 0 is returned.
    EXPECT_EQ(u_tcp_recv_nb(conn.client, buf, sizeof(buf), 5), 0) << "nothing yet";
    EXPECT_EQ(pauses.Total(), 5);
  }
  {
    RecordingPause pauses(PauseSleep::kNone);
    EXPECT_EQ(u_tcp_recv_nb(conn.client, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(pauses.Total(), 1000) << "0 tries means 1000";
  }
  ASSERT_EQ(send(conn.server, "hello", 5, 0), 5);
  // The pause lets the five bytes reach the client before the receive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(u_tcp_recv_nb(conn.client, buf, sizeof(buf), 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  conn.CloseServer();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RecordingPause pauses(PauseSleep::kNone);
  // After the peer's FIN the receive fails on the first attempt, with no pause.
  EXPECT_EQ(u_tcp_recv_nb(conn.client, buf, sizeof(buf), 5), -1) << "peer closed";
  EXPECT_EQ(pauses.Total(), 0) << "on the first attempt";
  EXPECT_EQ(u_tcp_recv_nb(conn.client, nullptr, 10, 5), -1);
}

TEST(TcpRecv, BlockingReceiveRetriesAClosedPeerUntilTheAttemptsRunOut) {
  Connection conn;
  char buf[64];
  ASSERT_EQ(send(conn.server, "abc", 3, 0), 3);
  // After a read has brought data, the same call is later reused against the closed peer.
  EXPECT_EQ(u_tcp_recv(conn.client, buf, sizeof(buf), 5, 0, 0), 3);
  conn.CloseServer();
  struct Case {
    int tries;
    int reportZero;
    int result;
    int pauses;
  } cases[] = {
      {5, 0, -1, 5},
      {5, 1, 0, 5},
      {0, 0, -1, 1000},
      {-3, 1, 0, 1000},
  };
  for (const Case& c : cases) {
    RecordingPause pauses(PauseSleep::kNone);
    EXPECT_EQ(u_tcp_recv(conn.client, buf, sizeof(buf), c.tries, 0, c.reportZero), c.result)
        << c.tries;
    EXPECT_EQ(pauses.Total(), c.pauses) << c.tries;
  }
  // A zero buffer length is rejected with -1.
  EXPECT_EQ(u_tcp_recv(conn.client, buf, 0, 5, 0, 0), -1);
}

TEST(TcpRecv, ResetConnectionIsFatal) {
  Connection conn;
  // l_onoff 1 with l_linger 0 makes close send a reset, so the client's receive gets a connection
  // reset.
  linger hard{1, 0};
  setsockopt(conn.server, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  conn.CloseServer();  // sends a reset
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RecordingPause pauses(PauseSleep::kNone);
  char buf[16];
  // The reset is fatal at once, even with reportZero set and 50 tries allowed.
  EXPECT_EQ(u_tcp_recv(conn.client, buf, sizeof(buf), 50, 0, 1), -1);
  EXPECT_EQ(pauses.Total(), 0);
}

TEST(TcpClose, ShutsDownAndClosesAndSetsModes) {
  Connection conn;
  int fd = conn.client;
  EXPECT_EQ(u_tcp_set_nonblock(fd, 1), 0);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  // Changing the blocking mode leaves TCP_NODELAY set.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(u_tcp_set_nonblock(fd, 0), 0);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(u_tcp_close(fd), 0);
  // Cleared so the Connection destructor does not close the already closed descriptor.
  conn.client = -1;
  EXPECT_FALSE(IsOpen(fd));
  char buf[4];
  // A zero-byte recv is end of stream, which shows the close shut the connection down.
  EXPECT_EQ(recv(conn.server, buf, sizeof(buf), 0), 0) << "the peer sees the end";
  // Closing -1 counts as success, while setting the mode on -1 fails.
  EXPECT_EQ(u_tcp_close(-1), 0);
  EXPECT_EQ(u_tcp_set_nonblock(-1, 1), -1);
}
