// HTTP/1.0 client cost per request over loopback: 1000 GETs and 1000 POSTs of
// a small JSON document with HttpClient, beside curl --http1.0 making the same
// requests against the same server in the same run; then the same GETs
// against a server that answers 2 ms late, and one request to a server that
// never answers. Prints median and p99 per request, the ratio HttpClient /
// curl, and the wake-ups (voluntary context switches) per request.
// Usage: bench_http_client [requests]   (default 1000; curl must be installed)
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "net/HttpClient.h"
#include "tests/net/loopback_server.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kReplyBody[] = "{\"ok\": true, \"id\": 12345, \"name\": \"vorn\"}";
const char kPostBody[] = "{\"account_id\": \"1\", \"enable\": true, \"inbox_id\": \"21\"}";

struct Figures {
  double median = 0, p99 = 0;
  double overOneMs = 0;  // share of requests that took 1 ms or more
  size_t count = 0, failed = 0;
  double wakeups = 0;   // voluntary context switches per request (mean)
  long wakeupsMax = 0;  // the most in one request (HttpClient only)
};

// Voluntary context switches of the calling thread so far: each is a sleep
// that ended, i.e. one wake-up.
long Wakeups() {
  struct rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

long ChildWakeups() {
  struct rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_nvcsw;
}

void Print(const char* what, const Figures& ours, const Figures& curl);

// Samples of one client over the rounds of a comparison.
struct Samples {
  std::vector<double> us;
  size_t failed = 0;
  long wakeups = 0;  // all requests together
  long most = 0;     // the most in one request (HttpClient only)
  int asked = 0;
};

Figures Summarise(Samples s) {
  Figures f;
  f.count = s.us.size();
  f.failed = s.failed;
  if (s.asked > 0) f.wakeups = static_cast<double>(s.wakeups) / s.asked;
  f.wakeupsMax = s.most;
  if (s.us.empty()) return f;
  std::sort(s.us.begin(), s.us.end());
  f.median = s.us[s.us.size() / 2];
  f.p99 = s.us[std::min(s.us.size() - 1, s.us.size() * 99 / 100)];
  f.overOneMs =
      static_cast<double>(s.us.end() - std::lower_bound(s.us.begin(), s.us.end(), 1000.0)) /
      s.us.size();
  return f;
}

void RunOurs(const std::string& url, int n, bool post, Samples& s) {
  const VORN::Json body = VORN::Json::parse(kPostBody);
  for (int i = 0; i < n; ++i) {
    const long w0 = Wakeups();
    auto start = Clock::now();
    VORN::HttpClient h;
    VORN::u_string reply = post ? h.postJson(url, body) : h.requestGet(url);
    double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    const long w = Wakeups() - w0;
    ++s.asked;
    s.wakeups += w;
    s.most = std::max(s.most, w);
    if (reply != kReplyBody || !h.lastError.empty()) {
      ++s.failed;
      continue;
    }
    s.us.push_back(t);
  }
}

// One curl process makes all n transfers (so process start-up is not
// counted); curl reports each transfer's own time. Its wake-ups are those of
// the whole process, start-up included.
void RunCurl(const std::string& url, int n, bool post, Samples& s) {
  const std::string config = "/tmp/bench_http_client.curl";
  const std::string data = "/tmp/bench_http_client.json";
  std::ofstream(data) << kPostBody;
  {
    std::ofstream cfg(config);
    for (int i = 0; i < n; ++i) cfg << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  std::string cmd = "curl --http1.0 -s -w '%{http_code} %{time_total}\\n' -K " + config;
  if (post) cmd += " -H 'Content-Type: application/json' --data-binary @" + data;
  const long w0 = ChildWakeups();
  size_t ok = 0, failed = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    int code = 0;
    double seconds = 0;
    while (std::fscanf(p, "%d %lf", &code, &seconds) == 2) {
      if (code == 200) {
        s.us.push_back(seconds * 1e6);
        ++ok;
      } else {
        ++failed;
      }
    }
    pclose(p);
  }
  s.wakeups += ChildWakeups() - w0;
  s.asked += n;
  s.failed += failed + (ok + failed < static_cast<size_t>(n) ? n - ok - failed : 0);
  std::remove(config.c_str());
  std::remove(data.c_str());
}

// n requests from each, in kRounds alternating rounds, so that a change in
// the load of the shared machine falls on both alike.
const int kRounds = 10;

void Compare(const char* what, const std::string& url, int n, bool post) {
  Samples ours, curl;
  for (int r = 0; r < kRounds; ++r) {
    const int part = n / kRounds + (r < n % kRounds ? 1 : 0);
    RunOurs(url, part, post, ours);
    RunCurl(url, part, post, curl);
  }
  Print(what, Summarise(ours), Summarise(curl));
}

void Print(const char* what, const Figures& ours, const Figures& curl) {
  std::printf(
      "%-5s HttpClient  median %8.1f us  p99 %8.1f us  >=1 ms %5.1f%%  wake-ups %4.2f (max %ld)  "
      "(%zu ok, %zu failed)\n",
      what, ours.median, ours.p99, 100 * ours.overOneMs, ours.wakeups, ours.wakeupsMax, ours.count,
      ours.failed);
  std::printf(
      "%-5s curl        median %8.1f us  p99 %8.1f us  >=1 ms %5.1f%%  wake-ups %4.2f          "
      "(%zu ok, %zu failed)\n",
      what, curl.median, curl.p99, 100 * curl.overOneMs, curl.wakeups, curl.count, curl.failed);
  if (curl.median > 0 && curl.p99 > 0) {
    const double m = ours.median / curl.median, p = ours.p99 / curl.p99;
    std::printf(
        "%-5s ratio       median %8.2f x   p99 %8.2f x   goal (median <= 1, p99 <= 1.5, wake-ups "
        "<= 2): %s\n\n",
        what, m, p, m <= 1.0 && p <= 1.5 && ours.wakeups <= 2.0 ? "met" : "NOT met");
  }
}

// One GET to a server that never answers, with a 1 s timeout: the wake-ups
// spent waiting for nothing.
void SilentServer() {
  vorn_test::Script silent;
  silent.stall = true;
  silent.stallMs = 5000;
  vorn_test::LoopbackServer server(vorn_test::Always(silent));
  VORN::HttpClient h;
  h.timeout = 1000;
  const long w0 = Wakeups();
  auto start = Clock::now();
  h.requestGet("http://127.0.0.1:" + std::to_string(server.port()) + "/silent");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("silent server, timeout 1000 ms: gave up after %.0f ms with %ld wake-ups (%s)\n", ms,
              Wakeups() - w0, h.lastError.empty() ? "no error" : "error set");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const std::string reply =
      std::string("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: ") +
      std::to_string(sizeof kReplyBody - 1) + "\r\n\r\n" + kReplyBody;
  vorn_test::Script script;
  script.chunks = {reply};
  vorn_test::LoopbackServer server(vorn_test::Always(script));
  if (server.port() == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/status";
  std::printf("HTTP/1.0 over loopback, %d requests each, %zu-byte JSON answer\n\n", n,
              sizeof kReplyBody - 1);
  Compare("GET", url, n, false);
  Compare("POST", url, n, true);

  // The answer comes 2 ms after the request: the wait itself.
  vorn_test::Script late;
  late.chunks = {"", reply};
  late.pauseMs = 2;
  vorn_test::LoopbackServer lateServer(vorn_test::Always(late));
  const std::string lateUrl =
      "http://127.0.0.1:" + std::to_string(lateServer.port()) + "/api/status";
  const int lateN = std::max(1, n / 4);
  std::printf("answer 2 ms late, %d GETs each\n\n", lateN);
  Compare("LATE", lateUrl, lateN, false);

  SilentServer();
  return 0;
}
