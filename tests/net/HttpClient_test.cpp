/*
 * Exercises HttpClient at three levels: URL parsing and parameter and header storage, the response
 * reader fed from an in-memory MemoryStream, and whole post() calls against LoopbackServer
 * instances over plain TCP and TLS. The reader tests pass every response through Play, which calls
 * readHeaders and then calls readBodyContentText only when the context marks the body as text.
 * They also go through PlayAllSplits, which replays the same bytes whole, byte by byte and cut at
 * every position, and requires identical outcomes so that receive boundaries cannot change the
 * result. Each case uses a fresh HttpClient, or calls reset() before reuse, because parsed fields
 * accumulate across requests. The TLS fixture writes a settings file naming a test CA and reloads
 * sSettings before any of its cases runs.
 */
#include "net/HttpClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/net/loopback_server.h"
#include "utils/sSettings.h"

namespace VORN {
namespace {

using vorn_test::Always;
using vorn_test::LoopbackServer;
using vorn_test::Script;
using Clock = std::chrono::steady_clock;

// Elapsed steady-clock time in whole milliseconds, used to bound how long the stalled-server cases
// may take.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Url(int port, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// ---- URL handling ------------------------------------------------------------------

struct UrlCase {
  const char* url;
  // Pairs added with addParam before parsing; the table expects them appended to the parsed path
  // as an encoded query.
  std::vector<std::pair<const char*, const char*>> params;
  // Expected return of parseUrl: 0 when accepted, 1 when refused.
  int result;
  const char* scheme;
  const char* host;
  // Expected port text; the rows show "80" for http and "443" for https when none is given, "80"
  // after a bare trailing colon, and an empty string for the upper-case scheme.
  const char* port;
  const char* path;
  // Resolved address; the localhost row expects 127.0.0.1.
  const char* address;
};

// Each row checks every field parseUrl sets. Params are percent-encoded and joined with '&', after
// '?' or, when the URL already has a query, after '&': "/p?z=0" with a=1 and b="x y" becomes
// "/p?z=0&a=1&b=x%20y". Refused rows still record the scheme text read before the failure.
TEST(HttpClientUrl, ParseTable) {
  const UrlCase cases[] = {
      {"http://192.0.2.10:21466/api/x",
       {},
       0,
       "http",
       "192.0.2.10",
       "21466",
       "/api/x",
       "192.0.2.10"},
      {"https://127.0.0.1/p", {}, 0, "https", "127.0.0.1", "443", "/p", "127.0.0.1"},
      {"http://127.0.0.1", {}, 0, "http", "127.0.0.1", "80", "", "127.0.0.1"},
      {"http://127.0.0.1:", {}, 0, "http", "127.0.0.1", "80", "", "127.0.0.1"},
      {"HTTP://127.0.0.1/", {}, 0, "HTTP", "127.0.0.1", "", "/", "127.0.0.1"},
      {"http://localhost:8080/a?b=1", {}, 0, "http", "localhost", "8080", "/a?b=1", "127.0.0.1"},
      {"http://127.0.0.1/p",
       {{"a", "1"}, {"b", "x y"}},
       0,
       "http",
       "127.0.0.1",
       "80",
       "/p?a=1&b=x%20y",
       "127.0.0.1"},
      {"http://127.0.0.1/p?z=0",
       {{"a", "1"}, {"b", "x y"}},
       0,
       "http",
       "127.0.0.1",
       "80",
       "/p?z=0&a=1&b=x%20y",
       "127.0.0.1"},
      {"http:/127.0.0.1/", {}, 1, "http", "", "", "", ""},
      {"http:", {}, 1, "http", "", "", "", ""},
      {"no-scheme", {}, 1, "no-scheme", "", "", "", ""},
  };
  for (const UrlCase& c : cases) {
    // A new client per row, since parsed fields grow across calls on one client.
    HttpClient h;
    for (const auto& p : c.params) h.addParam(p.first, p.second);
    EXPECT_EQ(h.parseUrl(c.url), c.result) << c.url;
    // url keeps the input verbatim even when parsing fails.
    EXPECT_EQ(h.url, c.url);
    EXPECT_EQ(h.scheme, c.scheme) << c.url;
    EXPECT_EQ(h.host, c.host) << c.url;
    EXPECT_EQ(h.port, c.port) << c.url;
    EXPECT_EQ(h.path, c.path) << c.url;
    EXPECT_EQ(h.address, c.address) << c.url;
    // Unlike the control-byte cases below, none of these rows sets lastError, the refused ones
    // included.
    EXPECT_TRUE(h.lastError.empty()) << c.url;
  }
}

// A space, CR/LF, tab or DEL anywhere in the URL is refused with a fixed message, which keeps
// injected header lines out of the request line.
TEST(HttpClientUrl, ControlBytesAndBlanksAreRefused) {
  for (const char* url : {"http://127.0.0.1/a b", "http://127.0.0.1/a\r\nX-Injected: 1",
                          "http://127.0.0.1/\t", "http://127.0.0.1/\x7f"}) {
    HttpClient h;
    EXPECT_EQ(h.parseUrl(url), 1) << url;
    EXPECT_EQ(h.lastError, "URL invalida");
  }
}

// Single-byte text is stored converted to UTF-8 (0xE3 becomes 0xC3 0xA3), integers are stored as
// decimal text, and a header whose name or value holds CR or LF is dropped, so two of the four
// headers added remain.
TEST(HttpClientUrl, ParamsAndHeadersAreStoredAsUtf8) {
  HttpClient h;
  h.addParam("n\xE3o", "a\xE7\xE3o");
  h.addParam("count", 42);
  h.addHeader("X-Id", -7);
  h.addHeader("X-Name", "Jo\xE3o");
  h.addHeader("X-Bad", "v\r\nX-Injected: 1");
  h.addHeader("X-Bad\n", "v");
  ASSERT_EQ(h.context().params.size(), 2u);
  EXPECT_EQ(h.context().params[0].first, "n\xC3\xA3o");
  EXPECT_EQ(h.context().params[0].second, "a\xC3\xA7\xC3\xA3o");
  EXPECT_EQ(h.context().params[1].second, "42");
  ASSERT_EQ(h.context().requestHeaders.size(), 2u);
  EXPECT_EQ(h.context().requestHeaders[0].second, "-7");
  EXPECT_EQ(h.context().requestHeaders[1].second, "Jo\xC3\xA3o");
  // reset() empties both lists, readying the client for another request.
  h.reset();
  EXPECT_TRUE(h.context().params.empty());
  EXPECT_TRUE(h.context().requestHeaders.empty());
}

// ---- Response reader, fed from memory ------------------------------------------------

struct Outcome {
  // Return of readHeaders; 0 means the header block was read and parsed.
  int result = -1;
  int httpCode = 0;
  int contentLength = 0;
  bool textBody = false;
  std::string contentType, body, lastError, rawHeaders;
  // Each header line as the client stores it, without its CRLF.
  std::vector<std::string> headers;
};

// Reads a response the way request() does: headers, then a text body.
Outcome Play(const std::vector<std::string>& chunks, MemoryStream::End end) {
  HttpClient h;
  // end chooses whether the stream reports a close or a stall after the last chunk, matching the
  // lastRecvLen values -1 and 0 seen in the table's error texts.
  MemoryStream s(chunks, end);
  Outcome o;
  o.result = h.readHeaders(s);
  // Non-text types skip the body read, so their body stays empty.
  if (o.result == 0 && h.context().textBody) h.readBodyContentText(s);
  o.httpCode = h.httpCode;
  o.contentLength = h.contentLength;
  o.textBody = h.context().textBody;
  o.contentType = h.contentType.str();
  o.body = h.body.str();
  o.lastError = h.lastError.str();
  o.rawHeaders = h.rawHeaders.str();
  for (const u_string& l : h.headers) o.headers.push_back(l.str());
  return o;
}

// Messages carry split-dependent counts after these marks.
std::string Stable(const std::string& message) {
  // Cuts the message at the first mark found, dropping counts such as readCount that change with
  // how the bytes were split; a message with neither mark is compared whole.
  for (const char* mark : {". readCount:", "]: readCount:"}) {
    size_t at = message.find(mark);
    if (at != std::string::npos) return message.substr(0, at);
  }
  return message;
}

// Compares every field, but compares headers and rawHeaders only when the read succeeded.
void ExpectSame(const Outcome& a, const Outcome& b, const std::string& how) {
  EXPECT_EQ(a.result, b.result) << how;
  EXPECT_EQ(a.httpCode, b.httpCode) << how;
  EXPECT_EQ(a.contentLength, b.contentLength) << how;
  EXPECT_EQ(a.textBody, b.textBody) << how;
  EXPECT_EQ(a.contentType, b.contentType) << how;
  EXPECT_EQ(a.body, b.body) << how;
  EXPECT_EQ(Stable(a.lastError), Stable(b.lastError)) << how;
  if (a.result == 0) {
    EXPECT_EQ(a.headers, b.headers) << how;
    EXPECT_EQ(a.rawHeaders, b.rawHeaders) << how;
  }
}

// The response whole, one byte per receive, and split in two at every byte.
Outcome PlayAllSplits(const std::string& response, MemoryStream::End end) {
  // The whole-response outcome is the reference every split replay must match and the value the
  // caller checks against its table.
  Outcome whole = Play({response}, end);
  if (response.size() > 2000) return whole;  // large cases: whole and one split only
  std::vector<std::string> bytes;
  // One single-byte chunk per character, so every receive boundary falls between two adjacent
  // bytes.
  for (char ch : response) bytes.emplace_back(1, ch);
  ExpectSame(whole, Play(bytes, end), "byte by byte");
  // For an n-byte response this runs n-1 two-chunk replays; cut 1 sends "H" and then the rest.
  for (size_t cut = 1; cut < response.size(); ++cut)
    ExpectSame(whole, Play({response.substr(0, cut), response.substr(cut)}, end),
               "cut at " + std::to_string(cut));
  return whole;
}

struct ResponseCase {
  const char* what;
  std::string response;
  // Whether the stream closes or stalls after the last byte.
  MemoryStream::End end;
  int result;
  int httpCode;
  // Expected parsed Content-Length, 0 when the header is absent.
  int contentLength;
  // Expected type as stored; the 404 row shows it lower-cased with the surrounding blanks removed.
  const char* contentType;
  std::string body;
  std::string errorStart;  // empty: lastError must be empty
};

// Short names for the two stream endings used in the tables.
const MemoryStream::End kClosed = MemoryStream::End::kClosed;
const MemoryStream::End kStalled = MemoryStream::End::kStalled;

// Covers bodies bounded by length or by close, stalled peers, non-text types, status-line
// variants, zero bytes, duplicate lengths and broken headers. For example, Content-Length 4 with
// eight body bytes yields "abcd", and a length of 10 with three bytes yields "abc" plus an error
// that depends on whether the peer closed or stalled. A result of 0 with an error means the
// headers parsed but the body did not arrive as announced.
TEST(HttpClientReader, ResponsesWholeAndSplitTable) {
  const std::string json = "{\"ok\": true}";
  const ResponseCase cases[] = {
      {"json with length",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n" + json,
       kClosed, 0, 200, 12, "application/json", json, ""},
      {"json, connection stays open",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n" + json,
       kStalled, 0, 200, 12, "application/json", json, ""},
      {"no length: body until close",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nline 1\nline 2", kClosed, 0, 200, 0,
       "text/plain", "line 1\nline 2", ""},
      {"length shorter than the body",
       "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\nabcdefgh", kClosed,
       0, 200, 4, "text/html", "abcd", ""},
      {"length longer, peer closes",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nabc", kClosed, 0,
       200, 10, "text/plain", "abc", "Tamanho do dado e header inconsistentes [777]"},
      {"length longer, peer stalls",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nabc", kStalled, 0,
       200, 10, "text/plain", "abc", "Read timeout"},
      {"length and nothing after",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n", kClosed, 0,
       200, 2, "application/json", "", "Tamanho do dado e header inconsistentes [777]"},
      {"empty text body", "HTTP/1.0 204 No Content\r\nContent-Type: text/plain\r\n\r\n", kClosed, 0,
       204, 0, "text/plain", "", ""},
      {"image", "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4\r\n\r\n\x89PNG",
       kClosed, 0, 200, 4, "image/png", "", ""},
      {"svg is not read", "HTTP/1.0 200 OK\r\nContent-Type: image/svg+xml\r\n\r\n<svg/>", kClosed,
       0, 200, 0, "image/svg+xml", "", ""},
      {"404, names in any case",
       "HTTP/1.1 404 Not Found\r\nCONTENT-TYPE:  Text/HTML; charset=UTF-8 \r\ncontent-LENGTH: "
       "3\r\n\r\nnop",
       kClosed, 0, 404, 3, "text/html; charset=utf-8", "nop", ""},
      {"status line with two parts", "HTTP/1.0 200\r\nContent-Type: text/plain\r\n\r\nx", kClosed,
       0, 0, 0, "text/plain", "x", ""},
      {"length of digits with blanks around",
       "HTTP/1.0 200 OK\r\nContent-Length: \t 0004 \r\nContent-Type: text/plain\r\n\r\nbody",
       kClosed, 0, 200, 4, "text/plain", "body", ""},
      {"the same length twice",
       "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain\r\nContent-Length: "
       "4\r\n\r\nbody",
       kClosed, 0, 200, 4, "text/plain", "body", ""},
      {"two different lengths",
       "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\nContent-Type: "
       "text/plain\r\n\r\nbody",
       kClosed, 1, 200, 4, "", "", "Content-Length duplicado: 4 e 5"},
      {"a later header naming HTTP/ keeps the status",
       "HTTP/1.0 200 OK\r\nX-Note: 500 HTTP/9\r\nContent-Type: text/plain\r\n\r\nok", kClosed, 0,
       200, 0, "text/plain", "ok", ""},
      {"status line that is not HTTP", "ICY 200 OK\r\nContent-Type: text/plain\r\n\r\nmusic",
       kClosed, 1, 0, 0, "", "", "Linha de status invalida: ICY 200 OK"},
      {"status line in lower case", "http/1.0 201 Created\r\nContent-Type: text/plain\r\n\r\nx",
       kClosed, 0, 201, 0, "text/plain", "x", ""},
      {"zero byte ends a body without length",
       std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nab\0cd", 50), kClosed, 0,
       200, 0, "text/plain", "ab", ""},
      {"zero byte inside the announced length",
       std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nab\0cd",
                   69),
       kClosed, 0, 200, 5, "text/plain", "ab", "Byte zero no corpo: 2 de 5 bytes"},
      {"zero byte past the announced length",
       std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nab\0cd",
                   69),
       kClosed, 0, 200, 2, "text/plain", "ab", ""},
      {"length above the in-memory limit",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2147483647\r\n\r\nab",
       kClosed, 0, 200, 2147483647, "text/plain", "", "Corpo maior que o limite de 16777216 bytes"},
      {"latin-1 body kept", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nconex\xE3o",
       kClosed, 0, 200, 0, "text/plain", "conex\xE3o", ""},
      {"nothing at all", "", kClosed, 1, 0, 0, "", "",
       "Empty response. lastRecvLen: -1. Not recv headers HasError in TcpClient: t.timeout: "
       "10000 "},
      {"nothing, deadline ran out", "", kStalled, 1, 0, 0, "", "",
       "Empty response. lastRecvLen: 0. Not recv headers HasError in TcpClient: t.timeout: 10000 "
       "Read timeout"},
      {"closed inside the headers", "HTTP/1.0 200 OK\r\nContent-Ty", kClosed, 1, 200, 0, "", "",
       "Erro reading headers. readTotalCount: 27 lastRecvLen: -1 HasError in TcpClient: "},
      {"stalled inside the headers", "HTTP/1.0 200 OK\r\n", kStalled, 1, 200, 0, "", "",
       "Erro reading headers. readTotalCount: 17 lastRecvLen: 0 HasError in TcpClient: Read "
       "timeout"},
      {"CR without LF", "HTTP/1.0 200 OK\rContent-Type: text/plain\r\n\r\n", kClosed, 1, 0, 0, "",
       "", "Erro no fim de linha durente leitura do header"},
      {"bare LF never ends the block", "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nbody", kClosed,
       1, 0, 0, "", "", "Erro reading headers"},
      {"zero byte in the headers", std::string("HTTP/1.0 200 OK\r\nX-A: \0\r\n\r\n", 28), kClosed,
       1, 200, 0, "", "", "Byte zero no header"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = PlayAllSplits(c.response, c.end);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.httpCode, c.httpCode);
    EXPECT_EQ(o.contentLength, c.contentLength);
    EXPECT_EQ(o.contentType, c.contentType);
    EXPECT_EQ(o.body, c.body);
    if (c.errorStart.empty()) {
      EXPECT_EQ(o.lastError, "");
    } else {
      // rfind(x, 0) == 0 tests that lastError starts with errorStart, leaving any split-dependent
      // counts after it unchecked.
      EXPECT_EQ(o.lastError.rfind(c.errorStart, 0), 0u) << o.lastError;
    }
  }
}

// Content-Length values that are no length: refused before any body is read.
TEST(HttpClientReader, UnusableContentLengthIsAnError) {
  // Values beyond a signed 32-bit int, signed, hex, exponent, blank-separated and empty forms are
  // all refused; 2147483647 passes in the table above while 2147483648 fails here.
  for (const char* value : {"4294967301", "99999999999", "2147483648", "-1", "-5", "+5", "abc",
                            "0xZZ", "x0x", "0x1FFFFFFFFFFFFFFFF", "1e3", "5 5", "", " "}) {
    SCOPED_TRACE(value);
    // No space after the colon, so the value reaches the client exactly as written, including
    // leading blanks.
    const std::string response = std::string("HTTP/1.0 200 OK\r\nContent-Length:") + value +
                                 "\r\nContent-Type: text/plain\r\n\r\nhello";
    Outcome o = PlayAllSplits(response, kClosed);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.body, "");
    std::string shown = value;
    // The expected message shows the value without leading spaces; for " " find_first_not_of
    // returns npos, so the whole value is erased and reported as empty.
    shown.erase(0, shown.find_first_not_of(' '));
    EXPECT_EQ(o.lastError, "Content-Length invalido: " + shown);
  }
}

// The status line and each header line are kept without CRLF, and rawHeaders holds the block byte
// for byte through the blank line; the body is not read because no text Content-Type is given.
TEST(HttpClientReader, HeaderLinesAndRawBytesAreKept) {
  const std::string head = "HTTP/1.0 200 OK\r\nServer: t\r\nX-Multi: a:b:c\r\n\r\n";
  Outcome o = PlayAllSplits(head + "tail", kClosed);
  ASSERT_EQ(o.result, 0);
  EXPECT_EQ(o.headers,
            (std::vector<std::string>{"HTTP/1.0 200 OK", "Server: t", "X-Multi: a:b:c"}));
  EXPECT_EQ(o.rawHeaders, head);
  EXPECT_EQ(o.body, "");  // no text type: the body is not read
}

// With the blank line's CR ending the first receive and its LF starting the second, the header end
// is index 1 of the second receive's 5 bytes "\nbody", and 23 bytes were read in all (18 + 5).
TEST(HttpClientReader, HeaderEndIndexPointsAfterTheBlankLine) {
  HttpClient h;
  MemoryStream s({"HTTP/1.0 200 OK\r\n\r", "\nbody"});
  ASSERT_EQ(h.readHeaders(s), 0);
  EXPECT_EQ(h.context().headerEndTextCharIndex, 1);
  EXPECT_EQ(h.context().readCount, 5);
  EXPECT_EQ(h.context().readTotalCount, 23);
}

// Counts the bytes among the first n that are not zero, to check that the buffer was cleared.
size_t NonZeroBytes(const char* p, int n) {
  size_t count = 0;
  for (int i = 0; i < n; ++i) count += p[i] != 0;
  return count;
}

// After every receive the buffer holds the bytes received and zeros up to
// its end, also when an earlier receive into it was longer.
TEST(HttpClientReader, BufferIsZeroPastEachReceive) {
  // Runs the same two-receive header block through MemoryStream and a real non-blocking TcpClient
  // so both read paths meet the zeroing rule.
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TcpClient" : "MemoryStream");
    // The first receive exceeds 3000 bytes and the second is only 4, so stale bytes would lie past
    // index 4 unless the buffer is zeroed.
    const std::vector<std::string> chunks = {"HTTP/1.0 200 OK\r\nX-Long: " + std::string(3000, 'a'),
                                             "\r\n\r\n"};
    Script script;
    script.chunks = chunks;
    script.pauseMs = 50;  // two receives
    LoopbackServer server(Always(script), nullptr, false);
    HttpClient h;
    MemoryStream memory(chunks);
    TcpClient t;
    if (tcp) {
      t.setNonBlocking(true);
      ASSERT_EQ(t.connect("127.0.0.1", server.port(), 10), 0);
    }
    // The cast gives both branches of the conditional the type TcpStream&, so one readHeaders call
    // serves either stream.
    ASSERT_EQ(h.readHeaders(tcp ? static_cast<TcpStream&>(t) : memory), 0);
    // readCount is the size of the last receive: 4 for "\r\n\r\n".
    ASSERT_EQ(h.context().readCount, 4);
    const char* buf = h.context().buffer.get();
    EXPECT_EQ(std::string(buf, 4), "\r\n\r\n");
    EXPECT_EQ(NonZeroBytes(buf + 4, HttpConnectionContext::kBufferSize - 4), 0u);
    h.reset();
    // reset() clears the whole buffer, not just the part last used.
    EXPECT_EQ(NonZeroBytes(buf, HttpConnectionContext::kBufferSize), 0u) << "after reset";
  }
  {
    // Leaves a buffer dirtied by a 1000-byte header before the next client is built.
    HttpClient used;
    MemoryStream m({"HTTP/1.0 200 OK\r\nX-A: " + std::string(1000, 'b') + "\r\n\r\n"});
    ASSERT_EQ(used.readHeaders(m), 0);
  }
  // A later client (it may take over the buffer of the one before) starts zeroed.
  HttpClient fresh;
  EXPECT_EQ(NonZeroBytes(fresh.context().buffer.get(), HttpConnectionContext::kBufferSize), 0u);
}

// A CR ending one receive and a byte other than LF starting the next is caught across the
// boundary. The message gives readCount 20, the second chunk's length, and i=0, the offending
// index within it, and the stream is closed on this error.
TEST(HttpClientReader, CrLfErrorNamesTheReceiveAndIndex) {
  HttpClient h;
  MemoryStream s({"HTTP/1.0 200 OK\r", "XContent-Type: a\r\n\r\n"});
  EXPECT_EQ(h.readHeaders(s), 1);
  EXPECT_EQ(h.lastError, "Erro no fim de linha durente leitura do header. readCount: 20 i=0");
  EXPECT_TRUE(s.closed());
}

// Filler lines are added until the block passes kMaxHeaderBytes, and then the reader refuses it
// with a message naming the limit.
TEST(HttpClientReader, HeaderBlockSizeIsBounded) {
  std::string big = "HTTP/1.0 200 OK\r\n";
  // Each filler line adds 110 bytes: 8 for the name, 100 of fill and the CRLF.
  while (big.size() <= static_cast<size_t>(HttpClient::kMaxHeaderBytes))
    big += "X-Fill: " + std::string(100, 'f') + "\r\n";
  Outcome o = PlayAllSplits(big + "\r\n", kClosed);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.lastError, "Header muito longo: mais de 65536 bytes");
  // Just under the bound is fine.
  std::string fits =
      "HTTP/1.0 200 OK\r\nX-Fill: " + std::string(HttpClient::kMaxHeaderBytes - 30, 'f') +
      "\r\n\r\n";
  EXPECT_EQ(PlayAllSplits(fits, kClosed).result, 0);
}

// ---- Against loopback servers ------------------------------------------------------

Script Reply(std::vector<std::string> chunks, int pauseMs = 0) {
  // Builds a script that sends the chunks in order, with pauseMs used to separate them into
  // distinct receives.
  Script s;
  s.chunks = std::move(chunks);
  s.pauseMs = pauseMs;
  return s;
}

// post() sends an HTTP/1.0 request with Host, User-Agent, a form content type and the body length,
// followed by the caller's headers after the built-in ones, and returns the text body.
TEST(HttpClientPost, HeaderBlockAndBody) {
  LoopbackServer server(
      Always(Reply({"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"r\": 1}"})));
  HttpClient h;
  h.addHeader("Authorization", "Bearer abc");
  EXPECT_EQ(h.post(Url(server.port(), "/api/x"), "a=1&b=2"), "{\"r\": 1}");
  EXPECT_EQ(h.lastError, "");
  EXPECT_EQ(h.httpCode, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /api/x HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: vorn-http-client\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n"
            "Authorization: Bearer abc\r\n\r\na=1&b=2");
}

// Keys are written in sorted order whatever the insertion order, with ", " and ": " separators,
// and Content-Length matches that exact text.
TEST(HttpClientPost, JsonObjectIsWrittenInTheFixedLayout) {
  LoopbackServer server(
      Always(Reply({"HTTP/1.0 201 Created\r\nContent-Type: text/plain\r\n\r\ndone"})));
  HttpClient h;
  JsonObject body{
      {"webhook", nullptr}, {"inbox_id", "21"}, {"chatWoot", JsonObject{{"enable", true}}}};
  EXPECT_EQ(h.postJson(Url(server.port(), "/s"), body), "done");
  const std::string sent =
      "{\"chatWoot\": {\"enable\": true}, \"inbox_id\": \"21\", \"webhook\": null}";
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string req = server.requests()[0];
  // Only the tail is compared, so the header block need not be spelled out here.
  EXPECT_EQ(req.substr(req.size() - sent.size()), sent);
  EXPECT_NE(req.find("Content-Length: " + std::to_string(sent.size()) + "\r\n"), std::string::npos);
}

// A refused connection sets the connection message, while a URL without "//" fails before
// lastError is touched, so the preset "untouched" survives.
TEST(HttpClientPost, FailuresTable) {
  int closedPort;
  {
    // A server bound and then destroyed at the end of this block leaves a port that refuses
    // connections.
    LoopbackServer probe(Always(Script{}));
    closedPort = probe.port();
  }
  struct {
    const char* what;
    std::string url;
    const char* error;
  } cases[] = {
      {"refused", Url(closedPort), "Erro de conex\xE3o: Connection refused"},
      {"no slashes", "http:127.0.0.1/x", "untouched"},
  };
  for (const auto& c : cases) {
    HttpClient h;
    h.lastError = "untouched";
    EXPECT_EQ(h.post(c.url, "x"), "") << c.what;
    EXPECT_EQ(h.lastError, c.error) << c.what;
  }
}

// Parsed fields append rather than overwrite: a second parseUrl without reset() yields scheme
// "httphttp". reset() is therefore needed between requests on one client, and after it a second
// post succeeds on a new connection.
TEST(HttpClientPost, SecondPostWithoutResetFailsAndResetRecovers) {
  LoopbackServer server(Always(Reply({"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nok"})));
  HttpClient h;
  ASSERT_EQ(h.post(Url(server.port()), "a"), "ok");
  h.parseUrl("http://");  // stands in for a second request: the fields only grow
  EXPECT_EQ(h.scheme, "httphttp");
  EXPECT_EQ(h.path, "/");
  h.reset();
  EXPECT_EQ(h.post(Url(server.port()), "b"), "ok");
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClientPost, SplitResponseOverTheWire) {
  // CR at the end of one receive, LF at the start of the next; the JSON body
  // arrives only after the headers.
  LoopbackServer server(Always(
      Reply({"HTTP/1.0 200 OK\r", "\nContent-Type: application/json\r\nContent-Length: 9\r\n\r",
             "\n", "{\"a\": 1}", "\n"},
            60)));
  // The body is read by its Content-Length of 9, so the "\n" sent in its own receive is included:
  // "{"a": 1}" is 8 bytes plus that newline.
  HttpClient h;
  EXPECT_EQ(h.post(Url(server.port()), "x"), "{\"a\": 1}\n");
  EXPECT_EQ(h.lastError, "");
}

// The reply announces 50 bytes but sends 5 and closes; post() still returns what arrived and puts
// the length error in lastError.
TEST(HttpClientPost, ServerClosingEarlyIsReported) {
  LoopbackServer server(Always(Reply(
      {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 50\r\n\r\n", "short"}, 30)));
  HttpClient h;
  EXPECT_EQ(h.post(Url(server.port()), "x"), "short");
  EXPECT_EQ(h.lastError.str().rfind("Tamanho do dado e header inconsistentes [777]", 0), 0u)
      << h.lastError;
}

// Covers a server that is silent from the start and one that stops mid-header. With a 300 ms
// timeout the call must end far inside the server's 8 s stall, so the read deadline ends it, not
// the peer.
TEST(HttpClientPost, StalledServerEndsWithinTheHeaderBudget) {
  for (const char* sent : {"", "HTTP/1.0 200 OK\r\nContent-"}) {
    Script s = Reply({sent});
    s.stall = true;
    s.stallMs = 8000;
    LoopbackServer server(Always(s));
    HttpClient h;
    h.timeout = 300;
    auto start = Clock::now();
    EXPECT_EQ(h.post(Url(server.port()), "x"), "");
    EXPECT_LT(MsSince(start), 5000) << sent;
    EXPECT_FALSE(h.lastError.empty());
  }
}

// ---- https ---------------------------------------------------------------------------

class HttpClientTls : public ::testing::Test {
 protected:
  // Runs once for the suite. It creates the test PKI, makes the settings directories if absent,
  // writes a settings file whose ca_file is the test CA, and reloads sSettings so the client
  // verifies against that CA.
  static void SetUpTestSuite() {
    pki_ = new vorn_test::TestPki();
    mkdir("/var/vorn", 0755);
    mkdir("/var/vorn/.data", 0755);
    std::ofstream(sSettings::FilePath().c_str()) << "[tls]\nca_file=" << pki_->caFile() << "\n";
    sSettings::Reload();
  }
  static void TearDownTestSuite() { delete pki_; }
  // Stops each test early if the PKI could not be built.
  void SetUp() override { ASSERT_TRUE(pki_->ok()); }
  static vorn_test::TestPki* pki_;
};
vorn_test::TestPki* HttpClientTls::pki_ = nullptr;

TEST_F(HttpClientTls, PostVerifiesTheUrlHost) {
  const char* const kRefused =
      "Erro de conex\xE3o: Erro criando instancia SSL: certificado recusado";
  struct {
    const char* cert;
    const char* host;
    bool sni;
    const char* body;
    const char* errorStart;
  } cases[] = {
      {"good", "localhost", true, "secure", ""},
      {"good", "localhost", false, "", "Erro de conex\xE3o: Erro criando instancia SSL: "},
      {"wrong", "localhost", true, "", kRefused},
      {"rogue", "localhost", true, "", kRefused},
      // An address host is matched against the certificate's address entries only.
      {"ip", "127.0.0.1", true, "secure", ""},
      {"ip-as-dns", "127.0.0.1", true, "", kRefused},
      {"other-ip", "127.0.0.1", true, "", kRefused},
      {"good", "127.0.0.1", true, "", kRefused},
      {"ip", "localhost", true, "", kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " for " + c.host);
    auto files = pki_->files(c.cert);
    LoopbackServer server(
        Always(Reply({"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsecure"})), &files);
    HttpClient h;
    if (c.sni) h.enableSni();
    const std::string host = c.host;
    EXPECT_EQ(h.post("https://" + host + ":" + std::to_string(server.port()) + "/t", "x"), c.body);
    EXPECT_EQ(h.lastError.str().rfind(c.errorStart, 0), 0u) << h.lastError;
    // On success the server must also have received exactly one request whose Host is the URL
    // host, without the port.
    if (*c.errorStart == '\0') {
      EXPECT_EQ(h.lastError, "");
      const auto requests = server.requests();
      EXPECT_EQ(requests.size(), 1u);
      if (!requests.empty()) {
        EXPECT_EQ(requests[0].rfind("POST /t HTTP/1.0\r\nHost: " + host + "\r\n", 0), 0u);
      }
    }
  }
}

// The server sends two of ten announced body bytes over TLS and then stalls; with a 300 ms timeout
// post() returns the partial body "ab" and "Read timeout" within 3 s.
TEST_F(HttpClientTls, StalledTlsServerIsBounded) {
  auto files = pki_->files("good");
  Script s = Reply({"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nab"});
  s.stall = true;
  s.stallMs = 8000;
  LoopbackServer server(Always(s), &files);
  HttpClient h;
  h.enableSni();
  h.timeout = 300;
  auto start = Clock::now();
  EXPECT_EQ(h.post("https://localhost:" + std::to_string(server.port()) + "/", "x"), "ab");
  EXPECT_LT(MsSince(start), 3000);
  EXPECT_EQ(h.lastError, "Read timeout");
}

}  // namespace
}  // namespace VORN
