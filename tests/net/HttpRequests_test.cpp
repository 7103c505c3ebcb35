/*
 * Tests HttpClient's request-level API against LoopbackServer instances: generic request() and its
 * GET and HEAD forms, the JSON helpers that fetch, post and parse replies, header lookup over
 * stored lines, and downloads into files, buffers and text. Each case builds reply bytes with
 * Response or as raw strings and has the server replay them. It then checks both the returned
 * value and the exact request bytes the server recorded. Failure cases use ClosedPort for an
 * unreachable server and check the message in lastError or in the returned JSON.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/HttpClient.h"
#include "tests/net/loopback_server.h"
#include "tests/support/files.h"

namespace VORN {
namespace {

using vorn_test::Always;
using vorn_test::LoopbackServer;
using vorn_test::ReadFile;
using vorn_test::Script;

// Connection-refused text as the client stores it in single-byte form; kConnErrorUtf8 is the same
// text as it appears inside returned JSON.
const char kConnError[] = "Erro de conex\xE3o: Connection refused";
const char kConnErrorUtf8[] = "Erro de conex\xC3\xA3o: Connection refused";

std::string Url(int port, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

Script Reply(std::vector<std::string> chunks, int pauseMs = 0) {
  Script s;
  s.chunks = std::move(chunks);
  s.pauseMs = pauseMs;
  return s;
}

// Builds an HTTP/1.0 reply. An empty type omits Content-Type, and withLength false omits
// Content-Length, so the body then ends at close.
std::string Response(const std::string& status, const std::string& type, const std::string& body,
                     bool withLength = true) {
  std::string r = "HTTP/1.0 " + status + "\r\n";
  if (!type.empty()) r += "Content-Type: " + type + "\r\n";
  if (withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Binds a server only to learn a free port and lets it close on return, so connecting there is
// refused.
int ClosedPort() {
  LoopbackServer probe(Always(Script{}));
  return probe.port();
}

// Runs text through u_string::encrypt so the JSON helpers can be tested on enciphered replies.
std::string Sealed(const char* plain) { return u_string(plain).encrypt().str(); }

// ---- Generic request ---------------------------------------------------------------

TEST(HttpRequest, RequestLinesAndHeadersTable) {
  // Rows show request() writing the method, the path and HTTP/1.0, then Host with the port unless
  // it is 80, fixed User-Agent and Accept lines and the caller's headers. Content-Type and
  // Content-Length follow only when a body is given, a null type leaves Content-Type out, and an
  // empty path leaves two spaces.
  struct {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    const char* type;
    // Binds the server on port 80, so the URL carries no port and Host shows none.
    bool standardPort;
    std::string expect;  // with PORT for the server's port
  } cases[] = {
      {"get", "GET", "/api", "", "application/json", false,
       "GET /api HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\nUser-Agent: vorn-http-client/1.0\r\nAccept: "
       "*/*\r\n"
       "X-Token: t1\r\n\r\n"},
      {"empty path", "DELETE", "", "", "application/json", false,
       "DELETE  HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\nUser-Agent: vorn-http-client/1.0\r\nAccept: "
       "*/*\r\n"
       "X-Token: t1\r\n\r\n"},
      {"body with type", "PUT", "/p", "{\"a\": 1}", "application/json", false,
       "PUT /p HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\nUser-Agent: vorn-http-client/1.0\r\nAccept: "
       "*/*\r\n"
       "X-Token: t1\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"a\": 1}"},
      {"body without type", "POST", "/p", "raw", nullptr, false,
       "POST /p HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\nUser-Agent: vorn-http-client/1.0\r\nAccept: "
       "*/*\r\n"
       "X-Token: t1\r\nContent-Length: 3\r\n\r\nraw"},
      {"port 80 stays out of Host", "GET", "/api", "", "application/json", true,
       "GET /api HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: vorn-http-client/1.0\r\nAccept: */*\r\n"
       "X-Token: t1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    LoopbackServer server(Always(Reply({Response("200 OK", "text/plain", "fine")})), nullptr, true,
                          c.standardPort ? 80 : 0);
    // Guards against the server not obtaining a port, which matters most for the port-80 row.
    ASSERT_GT(server.port(), 0) << c.what;
    HttpClient h;
    h.addHeader("X-Token", "t1");
    std::string url = c.standardPort ? "http://127.0.0.1" + c.path : Url(server.port(), c.path);
    EXPECT_EQ(h.request(c.method, url, static_cast<int>(c.body.size()), c.body.c_str(), c.type),
              "fine")
        << c.what;
    EXPECT_EQ(h.lastError, "") << c.what;
    std::string expect = c.expect;
    size_t at = expect.find("PORT");
    // Replaces the PORT placeholder with the bound port; each row holds it at most once.
    if (at != std::string::npos) expect.replace(at, 4, std::to_string(server.port()));
    ASSERT_EQ(server.requests().size(), 1u) << c.what;
    EXPECT_EQ(server.requests()[0], expect) << c.what;
  }
}

// requestHead sends HEAD and reads headers only. The server stalls after announcing 5000 bytes, so
// any body read would end in a timeout rather than an empty lastError.
TEST(HttpRequest, HeadReadsNoBody) {
  Script s = Reply({"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n"});
  s.stall = true;
  LoopbackServer server(Always(s));
  HttpClient h;
  h.timeout = 3000;
  EXPECT_EQ(h.requestHead(Url(server.port())), "");
  EXPECT_EQ(h.lastError, "");
  EXPECT_EQ(h.contentLength, 5000);
  EXPECT_EQ(server.requests()[0].rfind("HEAD / HTTP/1.0\r\n", 0), 0u);
}

// A refused connection sets lastError; a URL without a scheme returns empty and leaves lastError
// empty.
TEST(HttpRequest, ConnectionFailureAndBadUrl) {
  HttpClient h;
  EXPECT_EQ(h.requestGet(Url(ClosedPort())), "");
  EXPECT_EQ(h.lastError, kConnError);
  HttpClient h2;
  EXPECT_EQ(h2.requestGet("127.0.0.1/x"), "");
  EXPECT_EQ(h2.lastError, "");
}

// ---- JSON results ------------------------------------------------------------------

TEST(HttpJson, GetJsonOutcomesTable) {
  struct {
    const char* what;
    std::string response;
    Json out;
    const char* errorStart;  // start of lastError; "" for success
  } cases[] = {
      {"json", Response("200 OK", "application/json", "{\"a\": [1, 2]}"), Json{{"a", {1, 2}}}, ""},
      {"json in a later receive", "", Json{{"late", true}}, ""},
      {"enciphered json", Response("200 OK", "text/plain", Sealed("{\"s\": \"x\"}")),
       Json{{"s", "x"}}, ""},
      {"not json", Response("200 OK", "text/html", "<html>"), Json(), "Decript fail "},
      {"image", Response("200 OK", "image/png", "PNG"), Json(), "Decript fail "},
  };
  for (const auto& c : cases) {
    // An empty response marks the row whose headers and JSON body are sent 80 ms apart.
    Script s = c.response.empty()
                   ? Reply({"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n",
                            "{\"late\": true}"},
                           80)
                   : Reply({c.response});
    LoopbackServer server(Always(s));
    HttpClient h;
    // out starts as an array to show that getJson replaces it.
    Json out = Json::array();
    u_string err = h.getJson(Url(server.port(), "/j"), out);
    if (*c.errorStart == '\0') {
      EXPECT_EQ(err, "") << c.what;
      EXPECT_EQ(out, c.out) << c.what;
    } else {
      EXPECT_FALSE(err.empty()) << c.what;  // the parse error of the deciphered attempt
      EXPECT_EQ(h.lastError, u_string(c.errorStart).append(err)) << c.what;
    }
    if (*c.errorStart == 0) {
      EXPECT_EQ(h.lastError, "") << c.what;
    }
  }
}

// When the request itself fails, getJson returns the connection error and sets out to an empty
// object, discarding the old array.
TEST(HttpJson, GetJsonRequestFailureLeavesAnEmptyObject) {
  HttpClient h;
  Json out = Json::array({1});
  EXPECT_EQ(h.getJson(Url(ClosedPort()), out), kConnError);
  EXPECT_EQ(out, Json::object());
}

// getJson with params sends the JSON dump percent-encoded as a single "json" query parameter on a
// GET. getJsonBody sends the dump as an application/json body with its length, 10 bytes for {"k":
// "v"}.
TEST(HttpJson, GetJsonParamsAndGetJsonBody) {
  LoopbackServer server(Always(Reply({Response("200 OK", "application/json", "{}")})));
  HttpClient h;
  Json out;
  EXPECT_EQ(h.getJson(Url(server.port(), "/q"), Json{{"a", 1}, {"b", "x y"}}, out), "");
  HttpClient h2;
  EXPECT_EQ(h2.getJsonBody(Url(server.port(), "/b"), Json{{"k", "v"}}, out), "");
  std::vector<std::string> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rfind(
                "GET /q?json=%7B%22a%22%3A%201%2C%20%22b%22%3A%20%22x%20y%22%7D HTTP/1.0\r\n", 0),
            0u)
      << reqs[0];
  EXPECT_NE(
      reqs[1].find("Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"k\": \"v\"}"),
      std::string::npos)
      << reqs[1];
}

// Before the request, out is set to an object with ret 1 and a string desc, which stays there on
// connection failure; on success the parsed reply replaces it.
TEST(HttpJson, DeleteJsonStartsWithAnErrorObject) {
  HttpClient h;
  Json out;
  EXPECT_EQ(h.deleteJson(Url(ClosedPort()), out), kConnError);
  EXPECT_EQ(out["ret"], 1);
  EXPECT_TRUE(out["desc"].is_string());
  LoopbackServer server(
      Always(Reply({Response("200 OK", "application/json", "{\"deleted\": 3}")})));
  HttpClient h2;
  EXPECT_EQ(h2.deleteJson(Url(server.port(), "/d"), out), "");
  EXPECT_EQ(out, (Json{{"deleted", 3}}));
  EXPECT_EQ(server.requests()[0].rfind("DELETE /d HTTP/1.0\r\n", 0), 0u);
}

// For both the Json and the JsonObject form of postJson, a non-JSON reply gives a non-empty error
// and a lastError ending in "Decript fail ". An empty reply in object form skips the deciphering
// attempt, so its parse error appears in lastError. A sealed "[1]" reply parses to the array.
TEST(HttpJson, PostJsonParseErrorsAreAppended) {
  struct {
    const char* what;
    std::string reply;
    bool objectForm;
    bool decryptFail;
  } cases[] = {
      {"value form, not json", "not json", false, true},
      {"object form, not json", "not json", true, true},
      {"value form, empty", "", false, true},
      {"object form, empty: no second attempt", "", true, false},
  };
  for (const auto& c : cases) {
    LoopbackServer server(Always(Reply({Response("200 OK", "text/plain", c.reply)})));
    HttpClient h;
    Json out;
    u_string err = c.objectForm ? h.postJson(Url(server.port()), JsonObject{{"a", 1}}, out)
                                : h.postJson(Url(server.port()), Json{{"a", 1}}, out);
    EXPECT_FALSE(err.empty()) << c.what;
    std::string expect = c.decryptFail ? "Decript fail " : "";
    ASSERT_GE(h.lastError.length(), expect.size()) << c.what;
    EXPECT_EQ(h.lastError.str().substr(h.lastError.length() - expect.size()), expect) << c.what;
    // With a deciphering attempt, find("") matches at once; otherwise lastError must contain the
    // returned error.
    EXPECT_NE(h.lastError.str().find(c.decryptFail ? "" : err.c_str()), std::string::npos)
        << c.what;
  }
  LoopbackServer server(Always(Reply({Response("200 OK", "text/plain", Sealed("[1]"))})));
  HttpClient h;
  Json out;
  EXPECT_EQ(h.postJson(Url(server.port()), Json{{"a", 1}}, out), "");
  EXPECT_EQ(out, Json::array({1}));
}

// postJsonResult returns JSON in every row. It gives the parsed reply, or an object with ret and
// desc where connection failure gives ret 7, unparseable text 42 and a body shorter than its
// length 7.
TEST(HttpJson, PostJsonResultTable) {
  struct {
    const char* what;
    bool reachable;
    std::string reply;
    Json expect;  // null: compare ret only
    int ret;
  } cases[] = {
      {"parsed", true, Response("200 OK", "application/json", "{\"x\": 1}"), Json{{"x", 1}}, 0},
      {"connection failure", false, "", Json{{"ret", 7}, {"desc", kConnErrorUtf8}}, 7},
      {"not json", true, Response("200 OK", "text/plain", "nope"), Json(), 42},
      {"short body", true,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{}", Json(),
       7},
  };
  for (const auto& c : cases) {
    LoopbackServer server(Always(Reply({c.reply})));
    HttpClient h;
    Json r = h.postJsonResult(Url(c.reachable ? server.port() : ClosedPort()), Json{{"q", 1}});
    if (!c.expect.is_null()) {
      EXPECT_EQ(r, c.expect) << c.what;
    } else {
      EXPECT_EQ(r["ret"], c.ret) << c.what;
      EXPECT_TRUE(r["desc"].is_string()) << c.what;
      EXPECT_NO_THROW(r.dump()) << c.what;  // desc is valid UTF-8
    }
  }
}

// postJsonStatus maps outcomes to ret and httpcode: unreachable gives 500 with code 0, and 404
// passes through. 503 becomes 500, and a 200 with bad or short JSON gives 42 or 7. A good 200
// reply comes back as parsed, without these fields.
TEST(HttpJson, PostJsonStatusTable) {
  struct {
    const char* what;
    bool reachable;
    std::string reply;
    int ret;
    int httpcode;
  } cases[] = {
      {"unreachable", false, "", 500, 0},
      {"not found", true, Response("404 Not Found", "text/html", "no"), 404, 404},
      {"server error", true, Response("503 Busy", "text/html", "busy"), 500, 503},
      {"200, not json", true, Response("200 OK", "application/json", "{bad"), 42, 200},
      {"200, short body", true,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{}", 7, 200},
  };
  for (const auto& c : cases) {
    LoopbackServer server(Always(Reply({c.reply})));
    HttpClient h;
    Json r =
        h.postJsonStatus(Url(c.reachable ? server.port() : ClosedPort()), JsonObject{{"q", 1}});
    EXPECT_EQ(r["ret"], c.ret) << c.what << " " << u_json_dump(r);
    EXPECT_EQ(r["httpcode"], c.httpcode) << c.what;
    EXPECT_TRUE(r["desc"].is_string()) << c.what;
    if (!c.reachable) {
      EXPECT_EQ(r["desc"], kConnErrorUtf8);
    }
  }
  LoopbackServer server(Always(Reply({Response("200 OK", "application/json", "{\"ok\": 1}")})));
  HttpClient h;
  EXPECT_EQ(h.postJsonStatus(Url(server.port()), JsonObject{}), (Json{{"ok", 1}}));
}

// parseJson returns null with err "null input" for a null pointer, clears err on success, and
// accepts comments when asked. parseJsonOrError returns an object with ret 1 and a non-empty desc
// on failure, or else the parsed value.
TEST(HttpJson, ParseJsonHelpers) {
  u_string err = "stale";
  EXPECT_TRUE(HttpClient::parseJson(nullptr, err).is_null());
  EXPECT_EQ(err, "null input");
  EXPECT_EQ(HttpClient::parseJson("{\"a\": 1}", err), (Json{{"a", 1}}));
  EXPECT_EQ(err, "");
  EXPECT_EQ(HttpClient::parseJson("[1] // c", err, JsonParse::COMMENTS), Json::array({1}));
  Json e = HttpClient::parseJsonOrError("");
  EXPECT_EQ(e["ret"], 1);
  EXPECT_FALSE(e["desc"].get<std::string>().empty());
  EXPECT_EQ(HttpClient::parseJsonOrError("true"), Json(true));
}

// ---- Header lookup ---------------------------------------------------------------

TEST(HttpHeaderLookup, Table) {
  const std::vector<u_string> lines = {"HTTP/1.0 200 OK",  "Content-Type: text/plain",
                                       "X-Two  Words : v", "Location: http://h:8080/x",
                                       "Empty:",           "Content-Type: second"};
  struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"content-type", " text/plain"},
      {"CONTENT-TYPE", " text/plain"},
      {"  x-two words ", " v"},
      {"location", " http"},
      {"empty", ""},
      {"missing", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpClient::getHeader(lines, c.name), c.value) << c.name;
  // An empty line list yields an empty value.
  EXPECT_EQ(HttpClient::getHeader({}, "x"), "");
}

// ---- Downloads ---------------------------------------------------------------------

class HttpDownload : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, and the target already holds "previous content" so
  // that failures can be shown to leave it alone.
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-dl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = dir_ + "/file.bin";
    std::ofstream(target_) << "previous content";
  }
  // 70000 bytes cycling through every byte value, since 7 shares no factor with 256, zero bytes
  // included.
  std::string Binary() const {
    std::string b;
    for (int i = 0; i < 70000; ++i) b += static_cast<char>(i * 7 % 256);
    return b;
  }
  std::string dir_, target_;
};

// The data arrives in three receives followed by bytes past Content-Length, which must be ignored.
// Afterwards the target holds exactly the data, no ".tmp.writing" file remains, and the GET
// carried only the Host header.
TEST_F(HttpDownload, FileArrivesWholeAndReplacesTheTarget) {
  const std::string data = Binary();
  const std::string head =
      "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
      std::to_string(data.size()) + "\r\n\r\n";
  LoopbackServer server(Always(Reply({head + data.substr(0, 100), data.substr(100, 30000),
                                      data.substr(30100), "bytes past the length"},
                                     20)));
  HttpClient h;
  EXPECT_EQ(h.downloadFile(Url(server.port(), "/f"), target_), 0) << h.lastError;
  EXPECT_EQ(ReadFile(target_), data);
  EXPECT_NE(access((target_ + ".tmp.writing").c_str(), F_OK), 0);
  EXPECT_EQ(server.requests()[0], "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// A missing or zero length, a non-200 status, a short body and an empty reply each return 1 with
// their own message. In each case the target keeps its old content and no temporary file remains.
TEST_F(HttpDownload, FailuresLeaveTheTargetAlone) {
  struct {
    const char* what;
    std::string reply;
    const char* error;
  } cases[] = {
      {"no length", Response("200 OK", "text/plain", "abc", false), "Content-lenght error: < 1"},
      {"zero length", Response("200 OK", "text/plain", ""), "Content-lenght error: < 1"},
      {"not found", Response("404 Not Found", "text/html", "x"), "Erro: HTTP CODE: 404 "},
      {"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
       "Download incompleto: 10 de 100 bytes"},
      {"no headers", "",
       "Empty response. lastRecvLen: -1. Not recv headers HasError in TcpClient: t.timeout: 10000 "
       "Erro extraindo headers"},
  };
  for (const auto& c : cases) {
    LoopbackServer server(Always(Reply({c.reply})));
    HttpClient h;
    EXPECT_EQ(h.downloadFile(Url(server.port()), target_), 1) << c.what;
    EXPECT_EQ(h.lastError, c.error) << c.what;
    EXPECT_EQ(ReadFile(target_), "previous content") << c.what;
    EXPECT_NE(access((target_ + ".tmp.writing").c_str(), F_OK), 0) << c.what;
  }
  LoopbackServer server(Always(Reply({Response("200 OK", "text/plain", "abc")})));
  HttpClient h;
  // A target inside a directory that does not exist cannot be opened for writing.
  EXPECT_EQ(h.downloadFile(Url(server.port()), dir_ + "/no/such/dir/f"), 1);
  EXPECT_EQ(h.lastError, "N\xE3o foi poss\xEDvel abrir o arquivo para gravar");
  HttpClient h2;
  // A bad URL returns 1 without setting lastError.
  EXPECT_EQ(h2.downloadFile("bad-url", target_), 1);
  EXPECT_EQ(h2.lastError, "");
}

// download() replaces the buffer's old contents with exactly Content-Length bytes, ignoring the
// "extra" after them, and sends caller headers after a fixed User-Agent. downloadText returns the
// same bytes as text.
TEST_F(HttpDownload, BufferAndText) {
  const std::string data = Binary();
  LoopbackServer server(
      Always(Reply({Response("200 OK", "application/octet-stream", data) + "extra"})));
  HttpClient h;
  h.addHeader("X-Key", "k");
  std::vector<char> buffer{'o', 'l', 'd'};
  EXPECT_EQ(h.download(Url(server.port(), "/b"), buffer), 0) << h.lastError;
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), data);
  EXPECT_EQ(
      server.requests()[0],
      "GET /b HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: vorn-http-client/1.0\r\nX-Key: k\r\n\r\n");
  HttpClient h2;
  EXPECT_EQ(h2.downloadText(Url(server.port(), "/t")), u_string(data.data(), data.size()));
}

// A body short of its length makes download() return 1 and downloadText return an empty string. A
// bad URL here reports a header-extraction error, whereas downloadFile left lastError empty.
TEST_F(HttpDownload, BufferFailures) {
  LoopbackServer server(
      Always(Reply({"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"})));
  HttpClient h;
  std::vector<char> buffer;
  EXPECT_EQ(h.download(Url(server.port()), buffer), 1);
  EXPECT_EQ(h.lastError, "Erro lendo dados");
  EXPECT_EQ(h.downloadText(Url(server.port())), "");
  HttpClient h2;
  EXPECT_EQ(h2.download("bad-url", buffer), 1);
  EXPECT_EQ(h2.lastError, "Erro extraindo headers");
}

}  // namespace
}  // namespace VORN
