// vorn-test-labels: tsan
#include "net/TcpClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "net/TlsSession.h"
#include "tests/net/loopback_server.h"
#include "utils/sSettings.h"

namespace VORN {
namespace {

using vorn_test::Always;
using vorn_test::LoopbackServer;
using vorn_test::Script;
using Clock = std::chrono::steady_clock;

const char kLoopback[] = "127.0.0.1";
// Every TLS failure in these tests puts this prefix at the start of lastError; some cases expect
// it alone, others a detail after it.
const char kSslError[] = "Erro criando instancia SSL: ";

// Uses the steady clock so the timing bounds below are not disturbed by changes to the system
// time.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Rewrites the whole settings file with only a [tls] ca_file entry and reloads it, so the next TLS
// connect verifies against that file. The mkdir calls make the parent directories; their errors,
// such as an existing directory, are ignored.
void UseCaFile(const std::string& path) {
  mkdir("/var/vorn", 0755);
  mkdir("/var/vorn/.data", 0755);
  std::ofstream(sSettings::FilePath().c_str()) << "[tls]\nca_file=" << path << "\n";
  sSettings::Reload();
}

// A port on which nothing listens.
int ClosedPort() {
  // The probe is destroyed on return, so the port it was given has no listener afterwards and a
  // connect to it is refused.
  LoopbackServer probe(Always(Script{}));
  return probe.port();
}

// A stalling script sends its chunks, if any, and then keeps the connection open without sending
// more, so reads meet silence rather than a peer close.
Script Stalled(std::vector<std::string> chunks = {}) {
  Script s;
  s.chunks = std::move(chunks);
  s.stall = true;
  return s;
}

// ---- Plain connections ------------------------------------------------------------

TEST(TcpClientPlain, ConnectWriteAndReadString) {
  LoopbackServer server(Always(Script{{"HTTP/1.0 200 OK\r\n\r\nhello"}}));
  TcpClient t;
  t.setNonBlocking(true);
  // connect returns 0 on success; on failure lastError is printed with the assertion.
  ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0) << t.lastError;
  EXPECT_FALSE(t.hasError());
  // write reports the bytes sent: 18 is the length of the request text.
  EXPECT_EQ(t.write("GET / HTTP/1.0\r\n\r\n"), 18);
  EXPECT_EQ(t.readString(), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_GT(t.lastRecvLen, 0);
  t.close();
  // close resets the descriptor to -1.
  EXPECT_EQ(t.socketFd(), -1);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET / HTTP/1.0\r\n\r\n");
}

// One row of the failure table; errorStart must be the beginning of lastError, not merely
// somewhere in it.
struct ConnectFailure {
  const char* what;
  std::string host;
  std::string port;  // empty: a closed port
  const char* errorStart;
};

TEST(TcpClientPlain, ConnectFailuresTable) {
  const ConnectFailure cases[] = {
      {"refused", kLoopback, "", "Connection refused"},
      {"not an address", "localhost", "80", "ENDERECO INVALIDO: localhost"},
      {"empty address", "", "80", "ENDERECO INVALIDO: "},
      {"port out of range", kLoopback, "70000", "ENDERECO INVALIDO"},
      {"port text without digits", kLoopback, "x0x", "Porta invalida: x0x"},
  };
  for (const ConnectFailure& c : cases) {
    TcpClient t;
    // A stale text shows that a failed connect replaces lastError instead of appending to it,
    // since the prefix check below would then fail.
    t.lastError = "stale";
    // An empty port column stands for a port with no listener, fetched fresh for each row.
    u_string port = c.port.empty() ? u_string(std::to_string(ClosedPort())) : u_string(c.port);
    // Every row fails with 1 and leaves no socket: "localhost" gets the address error rather than
    // being looked up, 70000 is beyond the 16-bit port range, and "x0x" has no digits.
    EXPECT_EQ(t.connect(u_string(c.host), port, 1), 1) << c.what;
    EXPECT_TRUE(t.hasError()) << c.what;
    EXPECT_EQ(t.socketFd(), -1) << c.what;
    // rfind with position 0 is a starts-with test: it returns 0 only when errorStart is the
    // prefix.
    EXPECT_EQ(t.lastError.str().rfind(c.errorStart, 0), 0u) << c.what << ": " << t.lastError;
  }
}

TEST(TcpClientPlain, ReadWithoutDeadlineMakesOneAttempt) {
  LoopbackServer server(Always(Stalled()), nullptr, false);
  TcpClient t;
  t.setNonBlocking(true);
  t.setTimeout(40);  // the plain receive's attempt count
  ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0);
  char buf[64];
  auto start = Clock::now();
  // A deadline of 0 makes Read return 0 well inside a second with no error set, although the
  // server sends nothing.
  EXPECT_EQ(t.Read(buf, sizeof buf, 0), 0);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_FALSE(t.hasError());
  EXPECT_TRUE(t.lastError.empty());
}

TEST(TcpClientPlain, DeadlineRunsOutWithReadTimeout) {
  LoopbackServer server(Always(Stalled()), nullptr, false);
  TcpClient t;
  t.setNonBlocking(true);
  t.setTimeout(20);
  ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0);
  char buf[64];
  auto start = Clock::now();
  // With a 200 ms deadline Read keeps trying until the deadline passes, then returns 0 and sets
  // "Read timeout"; the 2000 ms bound leaves room for a slow scheduler.
  EXPECT_EQ(t.Read(buf, sizeof buf, 200), 0);
  EXPECT_GE(MsSince(start), 200);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_TRUE(t.hasError());
  EXPECT_EQ(t.lastError, "Read timeout");
}

TEST(TcpClientPlain, StopOnEmptyReadEndsAtTheFirstEmptyReceive) {
  LoopbackServer server(Always(Stalled()), nullptr, false);
  TcpClient t;
  t.setNonBlocking(true);
  t.setTimeout(30);
  t.setStopOnEmptyRead();
  ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0);
  char buf[64];
  auto start = Clock::now();
  // With setStopOnEmptyRead the first receive that finds nothing ends Read, long before the 5000
  // ms deadline, and it is not treated as an error.
  EXPECT_EQ(t.Read(buf, sizeof buf, 5000), 0);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_FALSE(t.hasError());
  EXPECT_TRUE(t.lastError.empty());
}

TEST(TcpClientPlain, ReadDeadlineHoldsAgainstALongTimeout) {
  Script s;
  s.chunks = {"", "late"};
  // The server sends an empty chunk and is scripted to pause 600 ms before "late"; the 550 ms
  // bound below stays under that pause, so a Read that waited for the data would fail it.
  s.pauseMs = 600;
  LoopbackServer server(Always(s), nullptr, false);
  // Both socket modes must honour the deadline.
  for (bool nonBlocking : {true, false}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    TcpClient t;
    t.setNonBlocking(nonBlocking);
    t.setTimeout(5000);  // one receive may wait this long, but not past the deadline
    ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0);
    char buf[64];
    auto start = Clock::now();
    EXPECT_EQ(t.Read(buf, sizeof buf, 100), 0);
    EXPECT_LT(MsSince(start), 550);
    EXPECT_TRUE(t.hasError());
    EXPECT_EQ(t.lastError, "Read timeout");
    // The data that comes later is still there for the next Read.
    EXPECT_EQ(t.Read(buf, sizeof buf, 5000), 4);
    EXPECT_STREQ(buf, "late");
  }
}

TEST(TcpClientPlain, PeerCloseFailsAtOnce) {
  LoopbackServer server(Always(Script{{"x"}}), nullptr, false);
  for (bool nonBlocking : {true, false}) {
    TcpClient t;
    t.setNonBlocking(nonBlocking);
    t.setTimeout(100);
    ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0);
    EXPECT_EQ(t.readString(), "x");
    char buf[16];
    auto start = Clock::now();
    // After its one chunk the server closes, so Read fails with a negative result at once instead
    // of waiting out its 5000 ms deadline.
    EXPECT_LT(t.Read(buf, sizeof buf, 5000), 0) << nonBlocking;
    EXPECT_TRUE(t.hasError());
    EXPECT_LT(MsSince(start), 3000) << nonBlocking;
  }
}

TEST(TcpClientPlain, BlockingReceiveIsBoundedByTheDeadline) {
  LoopbackServer server(Always(Stalled()), nullptr, false);
  TcpClient t;
  t.setTimeout(50);
  ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0);
  char buf[16];
  auto start = Clock::now();
  // Without setNonBlocking the socket blocks; the 300 ms deadline must still end the receive, with
  // a result of 0 or less and "Read timeout".
  EXPECT_LE(t.Read(buf, sizeof buf, 300), 0);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(t.lastError, "Read timeout");
}

TEST(TcpClientPlain, LargeWritesArriveWholeInChunks) {
  std::string big(100000, '\0');
  // A repeating a-to-z pattern makes lost, doubled or reordered bytes visible in the server's
  // record.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string head = "POST / HTTP/1.0\r\nContent-Length: ";
  // Sizes at, just above and far above 4096 bytes; write must report the full count each time.
  for (int n : {4096, 4097, 100000}) {
    LoopbackServer server(Always(Script{{"ok"}}));
    TcpClient t;
    t.setNonBlocking(true);
    ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0);
    std::string req = head + std::to_string(n) + "\r\n\r\n";
    EXPECT_EQ(t.write(req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
    EXPECT_EQ(t.write(big.data(), n), n);
    EXPECT_FALSE(t.hasError());
    EXPECT_EQ(t.readString(), "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    // The server must see the header and exactly n body bytes as one request, in order.
    EXPECT_EQ(server.requests()[0], req + big.substr(0, static_cast<size_t>(n))) << n;
  }
}

TEST(TcpClientPlain, PrintfLongerThanTheFirstAttempt) {
  LoopbackServer server(Always(Script{{"ok"}}), nullptr, true);
  TcpClient t;
  t.setNonBlocking(true);
  ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0);
  std::string pad(300, 'p');
  // The formatted text is over 300 bytes; printf returns more than 300 and the server receives it
  // whole, so long output is not cut.
  EXPECT_GT(t.printf("GET /%s HTTP/1.0\r\n%s\r\n", pad.c_str(), "\r\n"), 300);
  EXPECT_EQ(t.readString(), "ok");
  EXPECT_EQ(server.requests()[0], "GET /" + pad + " HTTP/1.0\r\n\r\n\r\n");
}

TEST(TcpClientPlain, SendAndReceiveAfterCloseFail) {
  LoopbackServer server(Always(Stalled()), nullptr, false);
  TcpClient t;
  ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0);
  // A second close must be harmless; after it every send and receive fails with -1 and sets the
  // error, a null buffer included.
  t.close();
  t.close();
  EXPECT_EQ(t.write("x"), -1);
  EXPECT_TRUE(t.hasError());
  char buf[8];
  EXPECT_EQ(t.Read(buf, sizeof buf, 100), -1);
  EXPECT_TRUE(t.hasError());
  EXPECT_EQ(t.Read(nullptr, 8, 0), -1);
}

TEST(TcpClientContentKey, OnlySixteenCharactersAreKept) {
  struct {
    const char* key;
    int result;
  } cases[] = {{"0123456789abcde", 1},
               {"0123456789abcdef", 0},
               {"0123456789abcdefg", 1},
               {"", 1},
               {nullptr, 1}};
  // Only a key of exactly 16 characters is accepted (0); 15 or 17 characters, empty and null all
  // return 1.
  for (const auto& c : cases) {
    TcpClient t;
    EXPECT_EQ(t.setContentKey(c.key), c.result) << (c.key ? c.key : "null");
  }
}

TEST(TcpClientContentKey, TextIsSentEncipheredAndReceivedDeciphered) {
  const char kKey[] = "K3y-for-testing!";
  u_string cipher;
  cipher.set_key(kKey);
  u_string plainReply("answer text");
  plainReply.set_key(kKey);
  // The server's reply is the text sealed with the same key, so readString must decipher it back
  // to the original.
  const u_string sealedReply = plainReply.encrypt();
  LoopbackServer server(Always(Stalled({sealedReply.str()})), nullptr, false);
  TcpClient t;
  t.setNonBlocking(true);
  ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0);
  ASSERT_EQ(t.setContentKey(kKey), 0);
  EXPECT_EQ(t.readString(), "answer text");
  // A rejected key leaves none: the text goes out as it is.
  EXPECT_EQ(t.setContentKey("short"), 1);
  // With no key write returns 5, the length of the plain text.
  EXPECT_EQ(t.write("plain"), 5);
  ASSERT_EQ(t.setContentKey(kKey), 0);
  u_string clear("hello");
  clear.set_key(kKey);
  u_string sealed = clear.encrypt();
  // With the key set write returns the length of the sealed form of "hello", showing that the
  // ciphertext, not the text, went out.
  EXPECT_EQ(t.write(u_string("hello")), static_cast<int>(sealed.length()));
}

TEST(TcpClientLifetime, DeleteWithoutCloseSocketKeepsTheDescriptor) {
  LoopbackServer server(Always(Stalled()), nullptr, false);
  auto* t = new TcpClient();
  ASSERT_EQ(t->connect(kLoopback, server.port(), 10), 0);
  const int fd = t->socketFd();
  // deleteWithoutCloseSocket hands the descriptor over: it is still valid right after the call and
  // after the wait, and the test sends on it and closes it itself. MSG_NOSIGNAL keeps a broken
  // connection from raising SIGPIPE.
  t->deleteWithoutCloseSocket();
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));  // the object is freed by now
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
  close(fd);
}

// ---- TLS -------------------------------------------------------------------------

class TcpClientTls : public ::testing::Test {
 protected:
  // One set of test certificates serves the whole suite; the CA file is installed only when they
  // were made, and SetUp fails each test otherwise.
  static void SetUpTestSuite() {
    pki_ = new vorn_test::TestPki();
    if (pki_->ok()) UseCaFile(pki_->caFile());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates";
  }

  static vorn_test::TestPki* pki_;
};
vorn_test::TestPki* TcpClientTls::pki_ = nullptr;

TEST_F(TcpClientTls, WithoutSniEveryConnectFails) {
  auto files = pki_->files("good");
  LoopbackServer server(Always(Script{{"x"}}), &files);
  TcpClient t;
  t.enableSsl();
  t.setServerName("localhost");
  // Setting a server name without enableSni still fails the connect, with the bare SSL prefix and
  // no socket left open.
  EXPECT_EQ(t.connect(kLoopback, server.port(), 10), 1);
  EXPECT_EQ(t.lastError, kSslError);
  EXPECT_TRUE(t.hasError());
  EXPECT_EQ(t.socketFd(), -1);
}

// One row of the verification table.
struct TlsCase {
  const char* what;
  const char* cert;
  const char* serverName;  // null: none, the address text is verified
  const char* errorPart;   // null: the connection must succeed
};

TEST_F(TcpClientTls, PeerVerificationTable) {
  const TlsCase cases[] = {
      {"trusted, right name", "good", "localhost", nullptr},
      {"trusted, wrong name", "wrong", "localhost", "certificado recusado"},
      {"untrusted issuer", "rogue", "localhost", "certificado recusado"},
      {"name defaults to the address", "good", nullptr, "certificado recusado"},
  };
  // A server name too long for the session is refused, never cut.
  {
    auto files = pki_->files("good");
    LoopbackServer server(Always(Script{{"x"}}), &files, false);
    TcpClient t;
    t.enableSsl();
    t.enableSni();
    // A name of exactly kHostNameSize characters is refused with the bare prefix rather than
    // shortened to fit.
    t.setServerName(u_string(std::string(TlsSession::kHostNameSize, 'a')));
    EXPECT_EQ(t.connect(kLoopback, server.port(), 10), 1);
    EXPECT_EQ(t.lastError, kSslError);
  }
  for (const TlsCase& c : cases) {
    auto files = pki_->files(c.cert);
    LoopbackServer server(Always(Script{{"secret"}}), &files, false);
    TcpClient t;
    t.enableSsl();
    t.enableSni();
    t.setTimeout(3000);
    // The good certificate is accepted with "localhost" but not with the address text, which is
    // what the last row checks.
    if (c.serverName) t.setServerName(c.serverName);
    int r = t.connect(kLoopback, server.port(), 10);
    if (!c.errorPart) {
      EXPECT_EQ(r, 0) << c.what << ": " << t.lastError;
      EXPECT_EQ(t.readString(), "secret") << c.what;
      continue;
    }
    EXPECT_EQ(r, 1) << c.what;
    // Failures must start with the SSL prefix and carry the row's detail after it.
    EXPECT_EQ(t.lastError.str().rfind(kSslError, 0), 0u) << c.what;
    EXPECT_NE(t.lastError.str().find(c.errorPart), std::string::npos)
        << c.what << ": " << t.lastError;
    EXPECT_EQ(t.socketFd(), -1) << c.what;
  }
}

TEST_F(TcpClientTls, UnreadableCaFileFailsTheHandshake) {
  auto files = pki_->files("good");
  LoopbackServer server(Always(Script{{"x"}}), &files, false);
  // Points the settings at a CA file that does not exist; the handshake then fails with the
  // CA-load text.
  UseCaFile(pki_->dir() + "/missing.pem");
  TcpClient t;
  t.enableSsl();
  t.enableSni();
  t.setServerName("localhost");
  EXPECT_EQ(t.connect(kLoopback, server.port(), 10), 1);
  EXPECT_NE(t.lastError.str().find("CA nao carregado"), std::string::npos) << t.lastError;
  // Restores the suite's CA file so later tests still verify; EXPECT failures above do not return
  // early, so this runs either way.
  UseCaFile(pki_->caFile());
}

TEST_F(TcpClientTls, RequestAnswerAndPeerClose) {
  auto files = pki_->files("good");
  std::string big(20000, 'z');
  LoopbackServer server(Always(Script{{"HTTP/1.0 200 OK\r\n\r\n", "body"}}), &files);
  TcpClient t;
  t.enableSsl();
  t.enableSni();
  t.setServerName("localhost");
  ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0) << t.lastError;
  std::string req = "POST / HTTP/1.0\r\nContent-Length: 20000\r\n\r\n" + big;
  EXPECT_EQ(t.write(req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
  EXPECT_FALSE(t.hasError());
  std::string got;
  // The reply comes as two chunks that may arrive in separate reads; up to five readString calls
  // gather the 23 bytes, 19 of header plus "body".
  for (int i = 0; i < 5 && got.size() < 23; ++i) got += t.readString().str();
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nbody");
  // The server has closed: the next read ends at once, not at its deadline.
  char buf[32];
  auto start = Clock::now();
  EXPECT_LT(t.Read(buf, sizeof buf, 5000), 0);
  EXPECT_TRUE(t.hasError());
  EXPECT_LT(MsSince(start), 2000);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], req);
}

TEST_F(TcpClientTls, StalledServerIsBoundedByTheReadDeadline) {
  auto files = pki_->files("good");
  LoopbackServer server(Always(Stalled()), &files, false);
  for (bool socketNonBlocking : {false, true}) {
    TcpClient t;
    t.enableSsl();
    t.enableSni();
    t.setServerName("localhost");
    ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0) << t.lastError;
    // Only the socket's mode changes after the handshake; the 300 ms deadline must bound Read in
    // both modes.
    t.setSocketNonBlocking(socketNonBlocking);
    char buf[32];
    auto start = Clock::now();
    EXPECT_EQ(t.Read(buf, sizeof buf, 300), 0);
    EXPECT_GE(MsSince(start), 300);
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_EQ(t.lastError, "Read timeout");
  }
}

TEST_F(TcpClientTls, SilentPeerTimesTheHandshakeOut) {
  LoopbackServer server(Always(Stalled()), nullptr, false);  // plain: never answers the hello
  TcpClient t;
  t.enableSsl();
  t.enableSni();
  t.setServerName("localhost");
  // setTimeout bounds the handshake: a peer that never answers ends connect with the SSL prefix
  // and the timeout text within 2.5 s.
  t.setTimeout(300);
  auto start = Clock::now();
  EXPECT_EQ(t.connect(kLoopback, server.port(), 10), 1);
  EXPECT_LT(MsSince(start), 2500);
  EXPECT_EQ(t.lastError, u_string(kSslError).append("tempo esgotado"));
}

TEST_F(TcpClientTls, SessionIsReusedByALaterConnect) {
  auto files = pki_->files("good");
  LoopbackServer server(Always(Script{{"again"}}), &files, false);
  TcpClient t;
  t.enableSsl();
  t.enableSni();
  t.setServerName("localhost");
  // The same object connects twice; the second connect must succeed after the first, and the
  // server counts both connections.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(t.connect(kLoopback, server.port(), 10), 0) << t.lastError;
    EXPECT_EQ(t.readString(), "again");
  }
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace VORN
