// Hostile peers on loopback: each row is a server behaviour, the clear error
// the client must end with, and a generous bound on the time it may take.
// Rows about size also check that the process's peak memory stays flat.
// Runs in the normal and the AddressSanitizer builds; nothing leaves loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "net/HttpClient.h"
#include "tests/net/loopback_server.h"
#include "utils/sSettings.h"

namespace VORN {
namespace {

using vorn_test::Always;
using vorn_test::LoopbackServer;
using vorn_test::Script;
using Clock = std::chrono::steady_clock;

const std::string kTextHead = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n";
const std::string kFileHead = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n";
const long kMiB = 1024 * 1024;

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts a fresh peak: the kernel's high-water mark drops to the current RSS.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

using More = std::function<bool(size_t, std::string&)>;

// Endless data in pieces of n bytes.
More Endless(size_t n, char c = 'a') {
  return [n, c](size_t, std::string& piece) {
    piece.assign(n, c);
    return true;
  };
}

// total bytes in pieces of at most n.
More Sized(long long total, size_t n, char c = 'a') {
  return [total, n, c](size_t i, std::string& piece) {
    long long done = static_cast<long long>(i) * static_cast<long long>(n);
    if (done >= total) return false;
    piece.assign(static_cast<size_t>(std::min<long long>(n, total - done)), c);
    return true;
  };
}

Script Send(std::vector<std::string> chunks, int pauseMs = 0) {
  Script s;
  s.chunks = std::move(chunks);
  s.pauseMs = pauseMs;
  return s;
}

Script Stalled(std::vector<std::string> chunks) {
  Script s = Send(std::move(chunks));
  s.stall = true;
  s.stallMs = 20000;
  return s;
}

Script Streaming(std::string head, More more, int pauseMs = 0) {
  Script s = Send({std::move(head)}, pauseMs);
  s.more = std::move(more);
  return s;
}

enum class Op { kGet, kPost, kDownload, kDownloadFile };

struct Row {
  const char* what;
  Script script;
  Op op;
  std::string errorStart;  // lastError must start with it
  long boundMs;            // generous: the failure shows in seconds or never
  bool checkMemory = false;
  int maxBody = 4 * kMiB;
};

class HttpHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = dir_ + "/file.bin";
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Runs op against a server playing row's script with a client of short
  // timeouts: 1 s per receive, 3 s for a whole response.
  void Play(const Row& r) {
    SCOPED_TRACE(r.what);
    LoopbackServer server(Always(r.script));
    ASSERT_NE(server.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    std::ofstream(target_) << "old";
    HttpClient h;
    h.timeout = 1000;
    h.requestTimeout = 3000;
    h.maxBody = r.maxBody;
    const long rssBefore = StatusKb("VmRSS");
    const bool peak = r.checkMemory && ResetPeak();
    EXPECT_EQ(peak, r.checkMemory) << "the peak memory cannot be measured";
    const auto start = Clock::now();
    int result = 0;
    std::vector<char> buffer;
    switch (r.op) {
      case Op::kGet:
        h.requestGet(url);
        break;
      case Op::kPost:
        h.post(url, "x");
        break;
      case Op::kDownload:
        result = h.download(url, buffer);
        break;
      case Op::kDownloadFile:
        result = h.downloadFile(url, target_);
        break;
    }
    const long took = MsSince(start);
    EXPECT_LT(took, r.boundMs);
    EXPECT_EQ(h.lastError.str().rfind(r.errorStart, 0), 0u) << h.lastError;
    EXPECT_FALSE(h.lastError.empty());
    if (r.op == Op::kDownload || r.op == Op::kDownloadFile) {
      EXPECT_EQ(result, 1);
    }
    if (r.op == Op::kDownloadFile) {
      // Nothing lost: the old file stays, no temporary is left behind.
      std::ifstream in(target_);
      std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(kept, "old");
      EXPECT_NE(access((target_ + ".tmp.writing").c_str(), F_OK), 0);
    }
    if (peak) {
      const long growthKb = StatusKb("VmHWM") - rssBefore;
      EXPECT_LT(growthKb, 64 * 1024) << "peak memory grew by " << growthKb << " kB";
    }
  }

  std::string dir_, target_;
};

TEST_F(HttpHostile, EveryRowEndsInAClearErrorWithinItsBound) {
  const Row rows[] = {
      // Slow and silent peers: the total time of a response holds.
      {"body at one byte per 200 ms", Streaming(kTextHead + "\r\n", Endless(1), 200), Op::kGet,
       "Tempo total esgotado lendo o corpo", 8000},
      {"body at one byte per 200 ms, with a length",
       Streaming(kTextHead + "Content-Length: 100000\r\n\r\n", Endless(1), 200), Op::kGet,
       "Tempo total esgotado lendo o corpo", 8000},
      {"download at one byte per 200 ms",
       Streaming(kFileHead + "Content-Length: 100000\r\n\r\n", Endless(1), 200), Op::kDownload,
       "Tempo total esgotado lendo o corpo", 8000},
      {"file download at one byte per 200 ms",
       Streaming(kFileHead + "Content-Length: 100000\r\n\r\n", Endless(1), 200), Op::kDownloadFile,
       "Tempo total esgotado lendo o corpo", 8000},
      {"headers at one byte per 200 ms", Streaming("HTTP/1.0 200 OK\r\nX-A: ", Endless(1), 200),
       Op::kGet, "Erro reading headers", 8000},
      {"silent after connect", Stalled({}), Op::kGet, "Empty response", 5000},
      {"status line, then silence", Stalled({"HTTP/1.0 200 OK\r\n"}), Op::kPost,
       "Erro reading headers", 8000},
      {"body shorter than its length, then silence",
       Stalled({kTextHead + "Content-Length: 10\r\n\r\nabc"}), Op::kGet, "Read timeout", 5000},
      {"file body stops, then silence", Stalled({kFileHead + "Content-Length: 10\r\n\r\nabc"}),
       Op::kDownloadFile, "Download incompleto: 3 de 10 bytes", 5000},
      {"file body cut by a close", Send({kFileHead + "Content-Length: 10\r\n\r\nabc"}),
       Op::kDownloadFile, "Download incompleto: 3 de 10 bytes", 5000},
      // Size: bodies kept in memory are capped, memory stays flat.
      {"512 MiB of text without a length",
       Streaming(kTextHead + "\r\n", Sized(512LL * kMiB, 65536)), Op::kGet,
       "Corpo maior que o limite de 4194304 bytes", 20000, true},
      {"512 MiB of text with its length",
       Streaming(kTextHead + "Content-Length: 536870912\r\n\r\n", Sized(512LL * kMiB, 65536)),
       Op::kGet, "Corpo maior que o limite de 4194304 bytes", 5000, true},
      {"download announcing 2e9 bytes",
       Streaming(kFileHead + "Content-Length: 2000000000\r\n\r\n", Endless(65536)), Op::kDownload,
       "Corpo maior que o limite de 4194304 bytes", 5000, true},
      {"endless header line", Streaming("HTTP/1.0 200 OK\r\nX-A: ", Endless(65536)), Op::kGet,
       "Header muito longo", 5000, true},
      // What the status line and headers may say.
      {"length past 32 bits", Send({kTextHead + "Content-Length: 4294967301\r\n\r\nhello"}),
       Op::kGet, "Content-Length invalido: 4294967301", 5000},
      {"length too large", Send({kTextHead + "Content-Length: 99999999999\r\n\r\nhello"}), Op::kGet,
       "Content-Length invalido: 99999999999", 5000},
      {"negative length", Send({kTextHead + "Content-Length: -1\r\n\r\nhello"}), Op::kGet,
       "Content-Length invalido: -1", 5000},
      {"length of letters", Send({kTextHead + "Content-Length: abc\r\n\r\nhello"}), Op::kGet,
       "Content-Length invalido: abc", 5000},
      {"hexadecimal length", Send({kTextHead + "Content-Length: 0xZZ\r\n\r\nhello"}), Op::kGet,
       "Content-Length invalido: 0xZZ", 5000},
      {"two different lengths",
       Send({kTextHead + "Content-Length: 5\r\nContent-Length: 50\r\n\r\nhello"}), Op::kGet,
       "Content-Length duplicado: 5 e 50", 5000},
      {"file download with a bad length",
       Send({kFileHead + "Content-Length: 4294967301\r\n\r\nhello"}), Op::kDownloadFile,
       "Content-Length invalido: 4294967301Erro extraindo headers", 5000},
      {"not an HTTP status line", Send({"ICY 200 OK\r\nContent-Type: text/plain\r\n\r\nmusic"}),
       Op::kGet, "Linha de status invalida: ICY 200 OK", 5000},
      {"zero byte inside the length",
       Send({kTextHead + std::string("Content-Length: 5\r\n\r\nab\0cd", 26)}), Op::kGet,
       "Byte zero no corpo: 2 de 5 bytes", 5000},
  };
  for (const Row& r : rows) Play(r);
}

// Only the status line sets the code: a later header naming "HTTP/" does not.
TEST_F(HttpHostile, LaterHeaderCannotRewriteTheStatus) {
  LoopbackServer server(
      Always(Send({kTextHead + "X-Note: 500 HTTP/9\r\nContent-Length: 2\r\n\r\nok"})));
  HttpClient h;
  EXPECT_EQ(h.requestGet("http://127.0.0.1:" + std::to_string(server.port()) + "/"), "ok");
  EXPECT_EQ(h.httpCode, 200);
  EXPECT_EQ(h.lastError, "");
}

// A file download has no size cap: a body far above the in-memory cap
// streams to disk while memory stays flat.
TEST_F(HttpHostile, FileDownloadStreamsPastTheMemoryCap) {
  const long long size = 48LL * kMiB;
  LoopbackServer server(
      Always(Streaming(kFileHead + "Content-Length: " + std::to_string(size) + "\r\n\r\n",
                       Sized(size, 65536, 'z'))));
  HttpClient h;
  h.maxBody = 1 * kMiB;
  const long rssBefore = StatusKb("VmRSS");
  const bool peak = ResetPeak();
  EXPECT_TRUE(peak) << "the peak memory cannot be measured";
  ASSERT_EQ(h.downloadFile("http://127.0.0.1:" + std::to_string(server.port()) + "/big", target_),
            0)
      << h.lastError;
  struct stat st;
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  if (peak) {
    EXPECT_LT(StatusKb("VmHWM") - rssBefore, 16 * 1024);
  }
}

// The temporary name is created afresh: a link planted under it is never
// followed, so the file it points to stays as it was.
TEST_F(HttpHostile, FileDownloadNeverFollowsALinkAtItsTemporaryName) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(symlink(victim.c_str(), (target_ + ".tmp.writing").c_str()), 0);
  LoopbackServer server(Always(Send({kFileHead + "Content-Length: 4\r\n\r\ndata"})));
  HttpClient h;
  ASSERT_EQ(h.downloadFile("http://127.0.0.1:" + std::to_string(server.port()) + "/f", target_), 0)
      << h.lastError;
  std::ifstream v(victim), t(target_);
  std::string victimText((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
  std::string targetText((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
  EXPECT_EQ(victimText, "precious");
  EXPECT_EQ(targetText, "data");
  struct stat st;
  ASSERT_EQ(lstat(target_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The default total time and size cap, and the cap from the settings file.
TEST(HttpLimits, DefaultsAndTheSettingsFile) {
  mkdir("/var/vorn", 0755);
  mkdir("/var/vorn/.data", 0755);
  struct Case {
    const char* file;
    int maxBody;
  } cases[] = {
      {"", HttpClient::kDefaultMaxBody},
      {"[http]\nmax_body=1048576\n", 1048576},
      {"[http]\nmax_body=0x100000\n", 1048576},
      {"[http]\nmax_body=0\n", HttpClient::kDefaultMaxBody},
      {"[http]\nmax_body=-5\n", HttpClient::kDefaultMaxBody},
      {"[http]\nmax_body=lots\n", HttpClient::kDefaultMaxBody},
  };
  for (const Case& c : cases) {
    std::ofstream(sSettings::FilePath().c_str()) << c.file;
    sSettings::Reload();
    HttpClient h;
    EXPECT_EQ(h.maxBody, c.maxBody) << c.file;
    EXPECT_EQ(h.requestTimeout, HttpClient::kDefaultRequestTimeoutMs);
  }
  unlink(sSettings::FilePath().c_str());
  sSettings::Reload();
}

}  // namespace
}  // namespace VORN
