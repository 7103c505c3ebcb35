// vorn-test-labels: tsan
#include "net/hal_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/u_tcp.h"
#include "tests/support/files.h"
#include "tests/support/pauses.h"
#include "utils/sSystem.h"

using VORN::sSystem;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Helpers --------------------------------------------------------------------

using vorn_test::PauseSleep;
using vorn_test::ReadFile;
using vorn_test::RecordingPause;

struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd, 16);
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { close(fd); }
  // Accepts one pending connection, marked close-on-exec.
  int Accept() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// Blocking IPv4 connect; on failure the socket is closed and -1 returned, so refused attempts
// leave no descriptor behind.
int ConnectTo(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The listener is closed on return, so the port is free but nothing listens on it.
int FreePort() {
  Listener l;
  return l.port;
}

// F_GETFD fails only for a descriptor that is not open, so this tells whether a close really
// happened.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Reads each thread's comm file under /proc/self/task and looks for an exact match; Linux limits
// that name to 15 characters.
bool ThreadNamed(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  closedir(dir);
  return found;
}

// Events delivered by the socket table.
struct Event {
  // Fields in the callback's argument order.
  int socket, event, zero, count;
};
std::vector<Event> g_events;  // the table's owner thread only

// The callback handed to HAL_NET_TCP_Connect; it appends without a lock because the events arrive
// from HAL_NET_pool on the polling thread.
void RecordEvent(int socket, int event, int zero, int count) {
  g_events.push_back({socket, event, zero, count});
}

// Polls the table until an event arrives or a generous bound passes.
bool PollForEvent(size_t before) {
  // At most 2000 rounds of one poll and a 1 ms sleep, so about two seconds or more before giving
  // up; it stops as soon as the count passes before.
  for (int i = 0; i < 2000 && g_events.size() <= before; i++) {
    HAL_NET_pool();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return g_events.size() > before;
}

// The loopback address as four bytes, the form HAL_NET_TCP_Connect takes.
const uint8_t kLoopback[4] = {127, 0, 0, 1};

class SocketTable : public ::testing::Test {
 protected:
  // Each test starts from a freshly initialised table and an empty event list, so event indices
  // count from 0.
  void SetUp() override {
    HAL_NET_Init();
    g_events.clear();
  }
  // Closes every socket a test left in the table so none carries into the next test.
  void TearDown() override {
    for (tpTCP_CTRL& slot : tcpCTRL) {
      if (slot.socket >= 0) HAL_NET_tcp_close(slot.socket);
    }
  }
  Listener listener;
};

}  // namespace

// ---- Addresses ----------------------------------------------------------------

TEST(IpParse, ReadsFourPartsWithAnySeparator) {
  // 60 spaces and "1.2" make 63 bytes: short enough, but only two parts.
  const std::string longest = std::string(60, ' ') + "1.2";  // 63 bytes: one part too few
  struct Case {
    std::string text;
    int result;
    Bytes bytes;
  } cases[] = {
      {"192.168.0.1", 0, {192, 168, 0, 1}},
      {"192,168;0/1", 0, {192, 168, 0, 1}},
      {"10*20\\30.40", 0, {10, 20, 30, 40}},
      {" 10. 20.+30.-1", 0, {10, 20, 30, 255}},
      {"256.1.1.1", 0, {0, 1, 1, 1}},
      {"a.b.c.d", 0, {0, 0, 0, 0}},
      {"99999999999999999999.1.1.1", 0, {255, 1, 1, 1}},
      {std::string(56, ' ') + "1.2.3.4", 0, {1, 2, 3, 4}},  // 63 bytes: fits
      {"10.0.0", 1, {}},
      {"1.2.3.4.5", 1, {}},
      {"1..2.3", 1, {}},
      {"1.2.3.", 1, {}},
      {".1.2.3", 1, {}},
      {"", 1, {}},
      {longest, 1, {}},
      {std::string(57, ' ') + "1.2.3.4", 1, {}},  // 64 bytes: too long
      {std::string(200, '1') + ".2.3.4", 1, {}},
      {"1.2.3.4" + std::string(100, '.'), 1, {}},
  };
  // Each output starts as 7s: on success all four bytes are written, on failure none. The table
  // shows any non-digit acting as a separator, leading spaces and signs allowed, 256 wrapping to
  // 0, -1 giving 255, an overlong number ending as 255, letters as 0, and rejection of empty
  // parts, part counts other than four, and texts of 64 bytes or more.
  for (const Case& c : cases) {
    uint8_t out[4] = {7, 7, 7, 7};
    EXPECT_EQ(u_ip_parse(c.text.c_str(), out), c.result) << c.text;
    EXPECT_EQ(Bytes(out, out + 4), c.result == 0 ? c.bytes : Bytes({7, 7, 7, 7})) << c.text;
  }
  uint8_t out[4];
  // A null text is rejected.
  EXPECT_EQ(u_ip_parse(nullptr, out), 1);
}

// Four threads parse different texts 20000 times each; any result mixed up with another thread's
// text counts as wrong, so parse state shared between calls would show here.
TEST(IpParse, RunsOnManyThreadsAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &wrong] {
      std::string text = std::to_string(t) + "," + std::to_string(t + 10) + ";" +
                         std::to_string(t + 20) + "/" + std::to_string(t + 30);
      for (int i = 0; i < 20000; i++) {
        uint8_t out[4];
        if (u_ip_parse(text.c_str(), out) != 0 || out[0] != t || out[1] != t + 10 ||
            out[2] != t + 20 || out[3] != t + 30)
          wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(IpToText, FormatsBytesAndStoredAddresses) {
  char out[16];
  const uint8_t bytes[4] = {192, 168, 0, 1};
  // The byte form is read in order, first byte first.
  EXPECT_EQ(u_ip_to_text(bytes, out), 0);
  EXPECT_STREQ(out, "192.168.0.1");
  in_addr a{};
  inet_pton(AF_INET, "10.20.30.255", &a);
  // The 32-bit form takes an address as stored in s_addr, in network order, so it prints as
  // written for inet_pton.
  EXPECT_EQ(u_ip_to_text(a.s_addr, out), 0);
  EXPECT_STREQ(out, "10.20.30.255");
  // All ones reads the same in either byte order; the 16-byte buffer fits its 15 characters and
  // the terminator.
  EXPECT_EQ(u_ip_to_text(0xFFFFFFFFu, out), 0);
  EXPECT_STREQ(out, "255.255.255.255");
}

// ---- UDP ----------------------------------------------------------------------

TEST(Udp, OpenSetsModesAndBroadcast) {
  struct Case {
    const char* address;
    int nonBlocking;
    int broadcast;
  } cases[] = {
      {"127.0.0.1", 0, 0},
      {"127.0.0.1", 1, 0},
      {"255.255.255.255", 0, 1},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    // error and zero start with other values to show that a successful open clears both.
    char error[U_TCP_ERROR_TEXT_SIZE] = "old";
    int zero = 5;
    int fd = u_udp_open(c.address, c.nonBlocking, 0, &zero, error);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(zero, 0);
    EXPECT_STREQ(error, "");
    // The second argument alone decides O_NONBLOCK; broadcast is switched on for the all-ones
    // address and not for the others.
    EXPECT_EQ(bool(fcntl(fd, F_GETFL) & O_NONBLOCK), bool(c.nonBlocking));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int value = 0;
    socklen_t len = sizeof(value);
    getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, &len);
    EXPECT_EQ(value, c.broadcast);
    close(fd);
  }
}

TEST(Udp, SendToDeliversUpTo32768Bytes) {
  int port = 0;
  // Port 0 lets the kernel pick; getsockname then reads the port back.
  int rx = u_udp_listen("127.0.0.1", nullptr, 0, 1);
  ASSERT_GE(rx, 0);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  int bufSize = 1 << 20;
  // A 1 MiB receive buffer keeps the 32768-byte datagram from being dropped at the receiver.
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof(bufSize));
  int tx = u_udp_open("127.0.0.1", 0, 0, nullptr, nullptr);
  std::vector<char> data(32769, 'd');
  // 32769 bytes is one over the limit and is refused with -1, as are a negative socket and a host
  // name instead of a numeric address.
  EXPECT_EQ(u_udp_sendto("127.0.0.1", tx, port, data.data(), 32769), -1);
  EXPECT_EQ(u_udp_sendto("127.0.0.1", -1, port, data.data(), 10), -1);
  EXPECT_EQ(u_udp_sendto("localhost", tx, port, data.data(), 10), -1);
  EXPECT_EQ(u_udp_sendto("127.0.0.1", tx, port, data.data(), 32768), 32768);
  std::vector<char> got(65536);
  pollfd p{rx, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  // Exactly one 32768-byte datagram must be waiting and nothing after it, so none of the refused
  // calls sent anything.
  EXPECT_EQ(recv(rx, got.data(), got.size(), 0), 32768) << "only the allowed datagram arrived";
  EXPECT_EQ(recv(rx, got.data(), got.size(), MSG_DONTWAIT), -1);
  close(tx);
  close(rx);
}

TEST(Udp, ListenBindsJoinsGroupsAndReportsEachFailure) {
  // Multicast on loopback, inside this test's own network namespace.
  ASSERT_EQ(system("ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"), 0);
  int port = FreePort();
  struct Case {
    const char* local;
    const char* group;
    int result;
    bool joined;
  } cases[] = {
      {"127.0.0.1", nullptr, 0, false},
      {"", nullptr, 0, false},
      {"127.0.0.1", "", 0, false},
      {"127.0.0.1", "224.0.0.1", 0, false},  // 9 characters: joined (always a member)
      {"127.0.0.1", "239.1.2.3", 0, true},
      {"127.0.0.1", "0.0.0.0", 0, false},       // 7 characters: bound only
      {"127.0.0.1", "127.0.0.1", -250, false},  // not a group
      {"10.9.9.9", nullptr, -240, false},       // not a local address
      {"nonsense", nullptr, -240, false},
  };
  for (const Case& c : cases) {
    // Error codes: -250 when the group is not a multicast address, -240 when the local address
    // cannot be bound. An empty local address still binds, and an empty or null group only binds.
    int fd = u_udp_listen(c.local, c.group, port, 0);
    if (c.result == 0) {
      EXPECT_GE(fd, 0) << (c.group ? c.group : "-") << " " << c.local;
      if (c.joined) {
        EXPECT_NE(ReadFile("/proc/net/igmp").find("030201EF"), std::string::npos);
      }
      // A successful socket is closed before the next row, which reuses the same port.
      if (fd >= 0) close(fd);
    } else {
      EXPECT_EQ(fd, c.result) << (c.group ? c.group : "-") << " " << c.local;
    }
  }
  EXPECT_EQ(ReadFile("/proc/net/igmp").find("030201EF"), std::string::npos)
      << "the group is left with its socket";
  // Two listeners may share a port (SO_REUSEADDR and SO_REUSEPORT).
  int a = u_udp_listen("127.0.0.1", nullptr, port, 1);
  int b = u_udp_listen("127.0.0.1", nullptr, port, 1);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  // A last argument of 1 makes the socket non-blocking.
  EXPECT_TRUE(fcntl(a, F_GETFL) & O_NONBLOCK);
  close(a);
  close(b);
}

// ---- Listening TCP ------------------------------------------------------------

TEST(TcpListen, ListensOnTheGivenAddressOnly) {
  int port = FreePort();
  int fd = u_tcp_listen("127.0.0.2", port, 0, 4, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int value = 0;
  socklen_t len = sizeof(value);
  getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &len);
  EXPECT_EQ(value, 1);
  int other = ConnectTo("127.0.0.3", port);
  EXPECT_EQ(other, -1) << "not listening on other addresses";
  int client = ConnectTo("127.0.0.2", port);
  ASSERT_GE(client, 0);
  char host[32], service[8];
  uint32_t address = 0;
  uint16_t peerPort = 0;
  // Accepts one client and reports its address and port as text and both in raw network order,
  // checked below against the client's own getsockname.
  int accepted = u_tcp_listen_wait_client(fd, host, sizeof(host), service, sizeof(service),
                                          &address, &peerPort);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(fcntl(accepted, F_GETFD) & FD_CLOEXEC);
  sockaddr_in mine{};
  len = sizeof(mine);
  getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_EQ(std::string(service), std::to_string(ntohs(mine.sin_port)));
  EXPECT_EQ(address, mine.sin_addr.s_addr);
  EXPECT_EQ(peerPort, mine.sin_port);
  close(accepted);
  close(client);

  // u_tcp_set_reuseaddr can also clear the option.
  EXPECT_EQ(u_tcp_set_reuseaddr(fd, 0), 0);
  getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &len);
  EXPECT_EQ(value, 0);
  close(fd);
  // Waiting on a closed descriptor fails with -1, null output pointers included.
  EXPECT_EQ(u_tcp_listen_wait_client(fd, nullptr, 0, nullptr, 0, nullptr, nullptr), -1);
}

TEST(TcpListen, BadPortsAndAddressesFail) {
  // Ports outside 0..65535, a non-numeric address and an address not on this host are refused with
  // -1.
  EXPECT_EQ(u_tcp_listen(nullptr, -1, 0, 4, nullptr), -1);
  EXPECT_EQ(u_tcp_listen(nullptr, 65536, 0, 4, nullptr), -1);
  EXPECT_EQ(u_tcp_listen("not-an-address", 8080, 0, 4, nullptr), -1);
  EXPECT_EQ(u_tcp_listen("10.9.9.9", 8080, 0, 4, nullptr), -1) << "not a local address";
  // An empty address listens on all addresses and port 0 takes a kernel-chosen port; the third
  // argument 1 makes the socket non-blocking.
  int fd = u_tcp_listen("", 0, 1, 4, nullptr);
  EXPECT_GE(fd, 0) << "any address, kernel-chosen port";
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  close(fd);
}

namespace {
std::atomic<int> g_clients{0};
// Runs once per accepted client: one receive, echoed back, then the descriptor is closed.
void EchoClient(int fd) {
  char buf[64];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n > 0) send(fd, buf, size_t(n), MSG_NOSIGNAL);
  g_clients++;
  close(fd);
}
}  // namespace

TEST(TcpListen, CallbackServesEachClientOnItsOwnThread) {
  int port = FreePort();
  // With a callback u_tcp_listen serves in a loop and does not return, so it runs on a detached
  // thread.
  std::thread server([port] { u_tcp_listen("127.0.0.1", port, 0, 8, &EchoClient); });
  server.detach();  // serves for ever; ends with the test process
  std::vector<int> clients;
  // Retries for up to a second until the server thread is listening.
  for (int i = 0; i < 50 && clients.empty(); i++) {
    int c = ConnectTo("127.0.0.1", port);
    if (c >= 0) {
      clients.push_back(c);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(clients.size(), 1u);
  // The loop below answers clients newest first. Were clients served one at a time, the first
  // client's handler would sit in recv while the test waits on the third, and the test would hang;
  // with one thread per client every echo comes back.
  for (int i = 0; i < 2; i++) clients.push_back(ConnectTo("127.0.0.1", port));
  // All three are accepted before any is answered: one thread per client.
  for (size_t i = clients.size(); i-- > 0;) {
    std::string msg = "client" + std::to_string(i);
    ASSERT_EQ(send(clients[i], msg.data(), msg.size(), 0), ssize_t(msg.size()));
    char buf[64] = {};
    EXPECT_EQ(recv(clients[i], buf, sizeof(buf), 0), ssize_t(msg.size()));
    EXPECT_EQ(std::string(buf), msg);
    close(clients[i]);
  }
  // The accepting thread carries the name u_tcp_listen.
  EXPECT_TRUE(ThreadNamed("u_tcp_listen")) << "the accepting thread is named";
}

// ---- Socket table ---------------------------------------------------------------

TEST_F(SocketTable, ConnectFillsSlotsUntilNoneIsLeft) {
  std::vector<int> sockets;
  // Each connect takes the next slot in order, and the slot records the descriptor, the peer
  // address as text and its port in network order; the socket is non-blocking and close-on-exec.
  for (int i = 0; i < HAL_NET_SLOTS; i++) {
    int fd = HAL_NET_TCP_Connect(0, kLoopback, listener.port, &RecordEvent);
    ASSERT_GT(fd, 0) << i;
    EXPECT_EQ(tcpCTRL[i].socket, fd);
    EXPECT_STREQ(tcpCTRL[i].remoteText, "127.0.0.1");
    EXPECT_EQ(ntohs(tcpCTRL[i].remote.sin_port), listener.port);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    sockets.push_back(fd);
  }
  // With every slot taken a further connect returns 0 instead of a descriptor.
  EXPECT_EQ(HAL_NET_TCP_Connect(0, kLoopback, listener.port, &RecordEvent), 0) << "all 10 taken";
  // Closing through the table closes the descriptor and frees its slot; index 3 is then the only
  // free slot, and the next connect takes it.
  EXPECT_EQ(HAL_NET_tcp_close(sockets[3]), 0);
  EXPECT_FALSE(IsOpen(sockets[3]));
  EXPECT_EQ(tcpCTRL[3].socket, -1);
  int again = HAL_NET_TCP_Connect(0, kLoopback, listener.port, &RecordEvent);
  EXPECT_GT(again, 0);
  EXPECT_EQ(tcpCTRL[3].socket, again) << "the freed slot is reused";
}

TEST_F(SocketTable, ConnectFailuresLeaveTheSlotFree) {
  // Mode 1 is refused, and so is a port with no listener; both return 0.
  EXPECT_EQ(HAL_NET_TCP_Connect(1, kLoopback, listener.port, &RecordEvent), 0) << "mode 1";
  EXPECT_EQ(HAL_NET_TCP_Connect(0, kLoopback, FreePort(), &RecordEvent), 0) << "refused";
  // A failed connect must not keep a slot.
  for (const tpTCP_CTRL& slot : tcpCTRL) EXPECT_EQ(slot.socket, -1);
}

TEST_F(SocketTable, PollDeliversEachBufferOnceAndWaitsForTheReader) {
  int fd = HAL_NET_TCP_Connect(0, kLoopback, listener.port, &RecordEvent);
  ASSERT_GT(fd, 0);
  int server = listener.Accept();
  ASSERT_EQ(send(server, "hello", 5, 0), 5);
  // The first poll that sees data reports it once: socket, DATA, 0 and the five bytes waiting.
  ASSERT_TRUE(PollForEvent(0));
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].socket, fd);
  EXPECT_EQ(g_events[0].event, HAL_NET_EVENT_DATA);
  EXPECT_EQ(g_events[0].zero, 0);
  EXPECT_EQ(g_events[0].count, 5);
  EXPECT_EQ(tcpCTRL[0].lastEvent, HAL_NET_EVENT_DATA);

  ASSERT_EQ(send(server, "world", 5, 0), 5);
  // While the buffered five bytes are unread, further polls give no new event, even though more
  // data has arrived.
  for (int i = 0; i < 50; i++) HAL_NET_pool();
  EXPECT_EQ(g_events.size(), 1u) << "unread data: the slot is not read again";

  uint8_t buf[16] = {};
  // Reads drain the slot's buffer: 3 bytes, then the remaining 2, then 0 when empty; a negative
  // length gives -1 and an unknown descriptor 0.
  EXPECT_EQ(HAL_NET_read_socket(fd, buf, 3), 3);
  EXPECT_EQ(std::string((char*)buf, 3), "hel");
  EXPECT_EQ(HAL_NET_read_socket(fd, buf, 16), 2);
  EXPECT_EQ(std::string((char*)buf, 2), "lo");
  EXPECT_EQ(HAL_NET_read_socket(fd, buf, 16), 0);
  EXPECT_EQ(HAL_NET_read_socket(fd, buf, -1), -1);
  EXPECT_EQ(HAL_NET_read_socket(fd + 100, buf, 16), 0) << "no slot";

  // Once drained, the next poll reads the second send and reports its five bytes.
  ASSERT_TRUE(PollForEvent(1));
  EXPECT_EQ(g_events[1].event, HAL_NET_EVENT_DATA);
  EXPECT_EQ(g_events[1].count, 5);
  EXPECT_EQ(HAL_NET_read_socket(fd, buf, 16), 5);

  close(server);
  // An orderly close by the server is reported as CLOSED and kept as the slot's last event.
  ASSERT_TRUE(PollForEvent(2));
  EXPECT_EQ(g_events[2].event, HAL_NET_EVENT_CLOSED);
  EXPECT_EQ(tcpCTRL[0].lastEvent, HAL_NET_EVENT_CLOSED);
}

TEST_F(SocketTable, ResetConnectionIsReportedClosed) {
  int fd = HAL_NET_TCP_Connect(0, kLoopback, listener.port, &RecordEvent);
  ASSERT_GT(fd, 0);
  int server = listener.Accept();
  // Unread data at our end of the server makes its close a reset.
  ASSERT_EQ(HAL_NET_write_socket(fd, (const uint8_t*)"x", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A zero linger time makes close send a reset instead of a normal shutdown; the 20 ms wait lets
  // the byte arrive first. The reset is reported as CLOSED, like an orderly close.
  linger hard{1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(server);
  ASSERT_TRUE(PollForEvent(0));
  EXPECT_EQ(g_events[0].event, HAL_NET_EVENT_CLOSED);
}

TEST_F(SocketTable, WriteSendsThroughTheSlot) {
  int fd = HAL_NET_TCP_Connect(0, kLoopback, listener.port, &RecordEvent);
  int server = listener.Accept();
  EXPECT_EQ(HAL_NET_write_socket(fd, (const uint8_t*)"data", 4), 4);
  char buf[8] = {};
  EXPECT_EQ(recv(server, buf, sizeof(buf), 0), 4);
  // A zero-length write returns 0, and a descriptor not in the table is not written to and returns
  // 0.
  EXPECT_EQ(HAL_NET_write_socket(fd, (const uint8_t*)"data", 0), 0);
  EXPECT_EQ(HAL_NET_write_socket(server, (const uint8_t*)"data", 4), 0) << "no slot";
  close(server);
}

TEST_F(SocketTable, CloseOfAnUnknownSocketClosesItDirectly) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // A descriptor not in the table is still closed, and -1 gives 0.
  EXPECT_EQ(HAL_NET_tcp_close(fds[0]), 0);
  EXPECT_FALSE(IsOpen(fds[0]));
  close(fds[1]);
  EXPECT_EQ(HAL_NET_tcp_close(-1), 0);
}

TEST_F(SocketTable, ReInitReportsClosesAndFreesEverySlot) {
  int a = HAL_NET_TCP_Connect(0, kLoopback, listener.port, &RecordEvent);
  // b has no callback, so ReInit reports only a and c, in slot order.
  int b = HAL_NET_TCP_Connect(0, kLoopback, listener.port, nullptr);
  int c = HAL_NET_TCP_Connect(0, kLoopback, listener.port, &RecordEvent);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  // The recorder captures the pauses requested; ReInit must ask for exactly one, of 2000.
  RecordingPause recorder(PauseSleep::kNone);
  EXPECT_EQ(HAL_NET_ReInit(), 0);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].socket, a);
  EXPECT_EQ(g_events[0].event, HAL_NET_EVENT_CLOSED);
  EXPECT_EQ(g_events[1].socket, c);
  // Every descriptor is closed and every slot reset: no socket, no callback, nothing pending.
  for (int fd : {a, b, c}) EXPECT_FALSE(IsOpen(fd));
  for (const tpTCP_CTRL& slot : tcpCTRL) {
    EXPECT_EQ(slot.socket, -1);
    EXPECT_EQ(slot.callback, nullptr);
    EXPECT_EQ(slot.pending, 0);
  }
  EXPECT_EQ(recorder.Calls(), std::vector<int>({2000}));
}

TEST_F(SocketTable, IdlePollPausesAndStubsDoNothing) {
  RecordingPause recorder(PauseSleep::kNone);
  // With an empty table a poll returns 0 after one pause of 25.
  EXPECT_EQ(HAL_NET_pool(), 0);
  EXPECT_EQ(recorder.Calls(), std::vector<int>({25}));
  // These two only return 0.
  EXPECT_EQ(HAL_NET_Listen(), 0);
  EXPECT_EQ(HAL_NET_tcp_get_socket(), 0);
}

// ---- Interfaces -------------------------------------------------------------------

TEST(Interfaces, ReadsAddressesAndMasks) {
  uint32_t ip = 1, gw = 1, mask = 1;
  // An empty name means the first interface other than lo; with only lo present the call fails and
  // the output is zeroed, where it started as 1.
  EXPECT_EQ(HAL_NET_Read_MyIP_Address("", &ip), 1) << "only lo exists";
  EXPECT_EQ(ip, 0u);
  EXPECT_EQ(HAL_NET_Read_MyIP_Address("lo", &ip), 0);
  EXPECT_EQ(ip, htonl(0x7F000001));
  EXPECT_EQ(HAL_NET_Read_Gateway_Address("lo", &gw), 0);
  // For lo the gateway read equals the interface's own address.
  EXPECT_EQ(gw, ip);
  EXPECT_EQ(HAL_NET_Read_SubNetMask("lo", &mask), 0);
  EXPECT_EQ(mask, htonl(0xFF000000));
  // An unknown name fails and zeroes the output.
  EXPECT_EQ(HAL_NET_Read_MyIP_Address("nothere0", &ip), 1);
  EXPECT_EQ(ip, 0u);

  // A labelled address is an interface of its own, and not "lo".
  ASSERT_EQ(system("ip addr add 10.9.8.7/20 dev lo label lo:d1"), 0);
  // The labelled address now counts as the first non-lo interface, for an empty name and for null
  // alike; its /20 prefix gives the mask 0xFFFFF000, twenty one-bits.
  EXPECT_EQ(HAL_NET_Read_MyIP_Address("", &ip), 0);
  EXPECT_EQ(ip, htonl(0x0A090807));
  EXPECT_EQ(HAL_NET_Read_Gateway_Address(nullptr, &gw), 0);
  EXPECT_EQ(gw, ip);
  EXPECT_EQ(HAL_NET_Read_SubNetMask("", &mask), 0);
  EXPECT_EQ(mask, htonl(0xFFFFF000));
  EXPECT_EQ(HAL_NET_Read_MyIP_Address("lo:d1", &ip), 0);
  EXPECT_EQ(ip, htonl(0x0A090807));
}

TEST(Interfaces, HardwareAddress) {
  uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
  // lo has an all-zero hardware address.
  EXPECT_EQ(u_get_hw_address("lo", mac), 0);
  EXPECT_EQ(Bytes(mac, mac + 6), Bytes(6, 0));
  memset(mac, 9, 6);
  EXPECT_EQ(u_get_hw_address("", mac), 1) << "neither eth0 nor wlan0 here";
  EXPECT_EQ(Bytes(mac, mac + 6), Bytes(6, 9)) << "untouched";
  EXPECT_EQ(u_get_hw_address("nothere0", mac), 1);
  EXPECT_EQ(Bytes(mac, mac + 6), Bytes(6, 0)) << "zeroed";
  memset(mac, 9, 6);
  // A 40-character name, longer than the kernel's interface-name limit, fails and zeroes the
  // output like an unknown name, whereas an empty name that finds no interface leaves it
  // untouched.
  EXPECT_EQ(u_get_hw_address(std::string(40, 'x').c_str(), mac), 1);
  EXPECT_EQ(Bytes(mac, mac + 6), Bytes(6, 0));
}

TEST(Interfaces, GatewayCommandRunsThroughTheShell) {
  // A fake "route" first on PATH records its arguments and exits as told.
  mkdir("/tmp/d1-fakebin", 0755);
  FILE* f = fopen("/tmp/d1-fakebin/route", "w");
  ASSERT_NE(f, nullptr);
  fputs("#!/bin/sh\necho \"$@\" > /tmp/d1-route.args\nexit $(cat /tmp/d1-route.exit)\n", f);
  fclose(f);
  chmod("/tmp/d1-fakebin/route", 0755);
  // The fake directory goes first on PATH, so the shell finds the script as route; the change
  // lasts for the rest of the process.
  setenv("PATH", ("/tmp/d1-fakebin:" + std::string(getenv("PATH"))).c_str(), 1);
  struct Case {
    const char* exitCode;
    int result;
  } cases[] = {{"0", 0}, {"1", 1}, {"7", 1}};
  // Exit status 0 maps to 0 and any other status to 1; the gateway bytes reach the command as "add
  // default gw" and the dotted address.
  for (const Case& c : cases) {
    FILE* e = fopen("/tmp/d1-route.exit", "w");
    fputs(c.exitCode, e);
    fclose(e);
    const uint8_t gw[4] = {10, 0, 0, 254};
    EXPECT_EQ(HAL_NET_Set_Gateway_Address(gw), c.result) << c.exitCode;
    EXPECT_EQ(ReadFile("/tmp/d1-route.args"), "add default gw 10.0.0.254\n");
  }
}
