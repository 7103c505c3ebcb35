// HttpClient: plain HTTP/1.0 requests (http and https) over a TcpClient,
// one connection per request, no Connection header: send the request, read
// the header block, then read a text body up to Content-Length or until the
// connection yields nothing more. On top: form and JSON POSTs, GET/HEAD/DELETE,
// JSON results with error objects, a header lookup and downloads into a file,
// a byte buffer or a text. Failures are values: empty results or 1, with the
// reason in lastError; nothing is thrown. Against a peer that is slow, silent
// or lies: every response has a total time (requestTimeout), a body kept in
// memory a size cap (maxBody), and lengths and the status line are checked.
// The URL fields are filled by appending, so one client serves one request;
// call reset (or use a new client) for the next. https needs enableSni, and
// the server must prove the URL's host name (see TcpClient).
// Owned by its user, used by one thread at a time; separate clients share
// nothing but the host name cache.
// Sources: HttpClient.cpp (state, URL, response reader, form POST),
// HttpRequests.cpp (generic request, JSON results, header lookup, downloads).
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "net/TcpClient.h"
#include "net/TcpStream.h"
#include "utils/u_json.h"
#include "utils/u_string.h"

namespace VORN {

class HttpClient;

// Settings of the HTTP client.
constexpr const char* HTTP_SETTINGS_SECTION = "http";
// The largest body kept in memory, in bytes (text bodies, download,
// downloadText); missing, not a number or below 1: HttpClient::kDefaultMaxBody.
constexpr const char* HTTP_SETTINGS_MAX_BODY = "max_body";

// Per-client request lists and the state of the response reader.
struct HttpConnectionContext {
  static constexpr int kBufferSize = 524288;  // receives use at most kBufferSize - 1 bytes

  explicit HttpConnectionContext(HttpClient* owner);
  ~HttpConnectionContext();
  HttpConnectionContext(const HttpConnectionContext&) = delete;
  HttpConnectionContext& operator=(const HttpConnectionContext&) = delete;

  HttpClient* owner;
  std::vector<std::pair<u_string, u_string>> params;          // query parameters, in order
  std::vector<std::pair<u_string, u_string>> requestHeaders;  // extra request headers, in order
  bool textBody = false;           // the response is text, so its body is read
  int headerEndTextCharIndex = 0;  // in the current buffer, just after the blank line
  int readCount = 0;               // result of the last receive into the buffer
  int readTotalCount = 0;          // bytes received for this response so far
  std::unique_ptr<char[]> buffer;  // kBufferSize bytes, zero past dirty
  bool sniEnabled = false;
  u_string line;           // header line being collected (spans receives)
  bool pendingCR = false;  // the last receive ended with a CR
  // End of the response's total time (set by readHeaders); none when unset.
  bool hasDeadline = false;
  std::chrono::steady_clock::time_point deadline;
  bool bodyEnded = false;   // a zero byte ended the text body
  bool bodyTooBig = false;  // the text body passed the owner's maxBody
  int dirty = 0;            // bytes of the buffer that may be non-zero (the rest is zero)
};

class HttpClient {
 public:
  static constexpr int kDefaultTimeoutMs = 10000;
  static constexpr int kLaterReceiveMs = 10000;  // deadline of each header receive after the first
  static constexpr int kHeaderBudgetFactor = 3;  // all header receives: at most 3 x timeout
  static constexpr int kMaxHeaderBytes = 65536;  // a longer header block is refused
  static constexpr int kConnectTries = 5000;
  // Headers and body of one response together: three times the default
  // receive timeout, ample for the small JSON answers of a local API.
  static constexpr int kDefaultRequestTimeoutMs = 30000;
  static constexpr int kDefaultMaxBody = 16 << 20;  // bytes; see HTTP_SETTINGS_MAX_BODY

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // ---- State and form POST (HttpClient.cpp) ---------------------------------

  // Empties the lists, lastError, body, rawHeaders, headers, port, host,
  // scheme, path, contentType; zeroes contentLength, httpCode and the reader
  // state and buffer. url, address and the SNI flag stay.
  void reset();
  // Every later connection of this client sends the server name (needed for https).
  void enableSni();
  // Appends a query parameter / request header; name and value are stored
  // converted to UTF-8, an int as its decimal text. A header whose name or
  // value holds CR, LF or a zero byte is refused (logged, not stored): it
  // would let the text write further header lines.
  void addParam(const u_string& name, const u_string& value);
  void addParam(const u_string& name, int value);
  void addHeader(const u_string& name, const u_string& value);
  void addHeader(const u_string& name, int value);

  // Form POST of bodyText (up to its zero byte; null: empty) with
  // "Content-Type: application/x-www-form-urlencoded", whatever the body.
  // Returns: the response body for a text response (text/html,
  // application/json, text/plain), else empty; empty on failure with
  // lastError set ("Erro de conex\xE3o: ...", "Erro de conex\xE3o enviando
  // dados: ...", a response reader message). A URL without "//" after the
  // scheme returns empty and leaves lastError alone.
  // Blocks: connect, plus timeout-bounded receives (see readHeaders).
  u_string post(const u_string& url, const char* bodyText);
  // post of the body written by u_json_dump (keys ascending, ", " and ": ").
  u_string postJson(const u_string& url, const Json& body);
  u_string postJson(const u_string& url, const JsonObject& body);

  // Splits url into the fields (appending to them), resolves host into
  // address (empty when the lookup fails) and appends the query parameters.
  // Returns: 0; 1 when no "//" follows the scheme (no message), or when the
  // URL holds a control byte, a blank or DEL (lastError "URL invalida").
  // Blocks: for a host name not yet cached, as long as its lookup.
  int parseUrl(const u_string& url);

  // Reads the status line and header lines from tcp into headers, rawHeaders,
  // httpCode, contentType, contentLength and the reader state, and starts the
  // response's total time (requestTimeout). Only the first line sets
  // httpCode, and it must start with "HTTP/" (any case). Content-Length must
  // be decimal digits within int range, and said once (a repeat with the same
  // value is accepted).
  // Returns: 0 once the blank line arrived; 1 with lastError set and tcp
  // closed: nothing received, a CR not followed by LF, a zero byte, more than
  // kMaxHeaderBytes, a failed or timed-out receive, kHeaderBudgetFactor x
  // timeout or the total time spent without the blank line ("... Tempo total
  // esgotado lendo headers"), "Linha de status invalida: <line>",
  // "Content-Length invalido: <value, trimmed>" or "Content-Length duplicado:
  // <first> e <second>".
  int readHeaders(TcpStream& tcp);
  // Reads the text body (after readHeaders, only when the response is text):
  // what followed the header block, then receives (each with the timeout as
  // deadline, never past the total time) until contentLength bytes arrived,
  // or, without Content-Length, until the connection ends or yields nothing.
  // Bytes past contentLength are not part of the body. The body is text: it
  // ends at its first zero byte (reading stops there). lastError is set when
  // the body is shorter than Content-Length (the connection's error text,
  // "Tamanho do dado e header inconsistentes [777]: ...", or "Byte zero no
  // corpo: <n> de <length> bytes"), when the total time runs out first
  // ("Tempo total esgotado lendo o corpo: <n> bytes recebidos"), or when the
  // body would pass maxBody ("Corpo maior que o limite de <maxBody> bytes";
  // nothing is read when Content-Length already says so). The body keeps what
  // was read. The result does not depend on how the response was split
  // across receives.
  void readBodyContentText(TcpStream& tcp);
  // Resolves url, connects t (TLS for https) and sends the POST header block.
  // Returns: 0; 1 on failure (t is left for the caller to close).
  int writePostHeaders(const u_string& url, TcpClient& t, int bodyLength);

  // ---- Requests, JSON results, header lookup, downloads (HttpRequests.cpp) --

  // One request with any method and an optional body (bodyLength bytes of
  // bodyBytes; contentType sent only with a body, when not null). Host
  // carries ":port" unless the port is 80 or 443. A HEAD response has no body.
  // Returns: the text body, empty for other types and on failure (lastError
  // set, as for post).
  u_string request(const char* method, const u_string& url, int bodyLength, const char* bodyBytes,
                   const char* contentType);
  u_string requestGet(const u_string& url);
  u_string requestHead(const u_string& url);
  u_string requestDelete(const u_string& url);

  // JSON requests. Each returns an error text, empty on success. lastError is
  // emptied first; a request failure returns lastError and leaves out as it
  // was (getJson: an empty object; deleteJson: {"ret": 1, "desc": ...}). A
  // response that does not parse is deciphered with the default content key
  // and parsed again: lastError ends "Decript fail <error>" or empty.
  u_string getJson(const u_string& url, Json& out);
  // Adds the parameter "json" = params written by u_json_dump, then getJson.
  u_string getJson(const u_string& url, const Json& params, Json& out);
  // GET carrying body with "Content-Type: application/json".
  u_string getJsonBody(const u_string& url, const Json& body, Json& out);
  u_string deleteJson(const u_string& url, Json& out);
  // POST (form content type) of body; parse errors are appended to lastError.
  // The JsonObject form does not retry an empty response deciphered.
  // Returns: the last parse error text, empty on success.
  u_string postJson(const u_string& url, const Json& body, Json& out);
  u_string postJson(const u_string& url, const JsonObject& body, Json& out);
  // The parsed response, or {"ret": 7, "desc": lastError} after a request
  // failure, or {"ret": 42, "desc": parse error}. Texts in "desc" are UTF-8.
  Json postJsonResult(const u_string& url, const Json& body);
  // The parsed response of a 200; otherwise {"ret": 404 or 500, "httpcode":
  // httpCode, "desc": lastError}; a 200 with lastError set gives ret 7, one
  // that does not parse ret 42 (both with "httpcode": 200).
  Json postJsonStatus(const u_string& url, const JsonObject& body);

  // The value of the first header line whose name (before the first ":")
  // equals name, both lower-cased with blanks collapsed: the text between
  // the first and the second ":", unchanged (leading blank kept). Empty when
  // no line matches.
  static u_string getHeader(const std::vector<u_string>& headerList, const u_string& name);

  // GETs url into the file path. The data streams to "<path>.tmp.writing"
  // (created afresh and exclusively, never through a link, close-on-exec)
  // and replaces path only when all Content-Length bytes arrived and were
  // written, so a failed download never damages an existing file; the
  // temporary file is removed on every failure. No size cap; the total time
  // (requestTimeout) applies, and a receive that brings nothing within the
  // timeout ends the download.
  // Returns: 0; 1 with lastError set: connect or send failure, header failure
  // (lastError + "Erro extraindo headers"), "Erro: HTTP CODE: %d " + ...,
  // "N\xE3o foi poss\xEDvel abrir o arquivo para gravar", "Content-lenght
  // error: < 1", "Download incompleto: ...", "Tempo total esgotado lendo o
  // corpo: ..." or "Erro gravando arquivo: ...".
  int downloadFile(const u_string& url, const u_string& path);
  // GETs url into buffer (cleared first): exactly Content-Length bytes, at
  // most maxBody.
  // Returns: 0; 1 with lastError set as for downloadFile, "Corpo maior que o
  // limite de <maxBody> bytes" (nothing read), or "Erro lendo dados" when
  // the body ended early.
  int download(const u_string& url, std::vector<char>& buffer);
  // download into a text; empty on failure.
  u_string downloadText(const u_string& url);

  // Parses text (up to its zero byte). Returns the value and err emptied; a
  // null value and err set on failure ("null input" for a null text).
  static Json parseJson(const char* text, u_string& err, JsonParse strategy = JsonParse::STANDARD);
  // The parsed value, or {"ret": 1, "desc": parse error}.
  static Json parseJsonOrError(const char* text, JsonParse strategy = JsonParse::STANDARD);

  // Reads a Content-Length value: optional blanks (space, tab) around one
  // or more decimal digits. Returns true with *out set; false (out
  // untouched) for anything else or a value above INT_MAX.
  static bool ParseContentLength(const char* text, size_t n, int* out);

  const HttpConnectionContext& context() const { return *context_; }

  // ---- Response and URL fields ------------------------------------------------
  std::vector<u_string> headers;    // response header lines, status line first, without CR LF
  int httpCode = 0;                 // 0 until a status line was seen
  int timeout = kDefaultTimeoutMs;  // ms: connection timeout and first receive deadline
  int requestTimeout = kDefaultRequestTimeoutMs;  // ms: headers and body of a response; < 1: none
  int maxBody;  // bytes of a body kept in memory ([http] max_body at construction)
  u_string lastError;
  int contentLength = 0;  // 0 when absent
  u_string contentType;   // lower-cased and trimmed
  u_string rawHeaders;    // every header byte received, CR and LF included
  u_string body;
  u_string url;      // the URL of the last request, unchanged
  u_string address;  // host resolved to a dotted IPv4 text
  u_string port;     // from the URL, or "80" / "443" by scheme
  u_string host;
  u_string scheme;
  u_string path;  // after the authority, plus the query parameters

 private:
  enum class Walk { kMore, kDone, kFailed };
  Walk walkHeaderBytes(const char* buf, int n);
  bool appendRawHeaderByte(char b);
  Walk endHeaderLine(int indexAfterLf);
  bool takeHeaderLine(const u_string& line);
  int takeBodyBytes(const char* data, int n, int received);
  int remainingMs() const;
  int receive(TcpStream& tcp, int deadlineMs);
  int openPost(const u_string& url, TcpClient& t);
  u_string postHead(int bodyLength) const;
  int bodyReceive(TcpStream& tcp, int deadlineMs, bool* cut);
  void readFailure(TcpStream& tcp, const char* extra);
  void prepareConnection(TcpClient& t);
  bool connectTo(TcpClient& t);
  bool sendText(TcpClient& t, const char* data, int n);
  u_string requestHead(const char* method, int bodyLength, const char* contentType) const;
  u_string parseResponseInto(Json& out);
  int fetchHeaders(const u_string& url, TcpClient& t, bool fileMode);
  int storeBody(TcpClient& t, int fd);
  int collectBody(TcpClient& t, std::vector<char>& buffer);

  std::unique_ptr<HttpConnectionContext> context_;
  bool sawLength_ = false;  // a Content-Length header was taken in this response
};

}  // namespace VORN
