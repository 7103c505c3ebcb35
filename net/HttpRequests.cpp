// HttpClient, second half: the generic request, JSON results with their error
// objects, the header lookup and the downloads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "net/HttpClient.h"
#include "net/HttpClient_texts.h"
#include "utils/sPath.h"

namespace VORN {

namespace {

using namespace http_texts;

// Codes of the JSON error objects.
const int kRetParse = 1;
const int kRetRequest = 7;
const int kRetBadJson = 42;
const int kRetNotFound = 404;
const int kRetServer = 500;
const int kHttpOk = 200;
const int kHttpNotFound = 404;
const int kPortHttp = 80;
const int kPortHttps = 443;
// 8u << 20 is 8,388,608 bytes. A Content-Length of 100,000,000 reserves only that much up front,
// and the vector grows past it only as bytes actually arrive.
const size_t kMaxReserve = 8u << 20;  // Content-Length is outside input: reserve no more up front

// JSON strings hold UTF-8; our messages are Latin-1, and parse errors may
// quote any bytes.
std::string JsonText(const u_string& s) {
  // s is const and to_utf8 converts in place, so the conversion works on a copy before
  // u_json_valid_utf8 turns it into the std::string a Json value takes.
  u_string copy(s);
  copy.to_utf8();
  return u_json_valid_utf8(copy.str());
}

// Any text that to_int rejects with a logic_error gives 0 instead of an exception, so requestHead
// never throws on a bad port.
int PortNumber(const u_string& port) {
  try {
    return port.to_int();
  } catch (const std::logic_error&) {
    return 0;
  }
}

// Writes all n bytes to fd. Returns 0, or the errno.
int WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    // An interrupted write is retried with data and n unchanged.
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes is reported as EIO, so the loop cannot spin without progress.
    if (w <= 0) return w < 0 ? errno : EIO;
    data += w;
    // Partial writes advance the cursor: for n = 10, a write of 4 leaves data + 4 and n = 6 for
    // the next pass.
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

// ---- Generic request --------------------------------------------------------------

u_string HttpClient::requestHead(const char* method, int bodyLength,
                                 const char* contentType) const {
  u_string head;
  const int p = PortNumber(port);
  // For 80 and 443 the port is left out of the request text; for a port such as "8080",
  // kRequestLinePort also receives 8080.
  if (p == kPortHttp || p == kPortHttps) {
    head.append_format(kRequestLine, method, path.c_str(), host.c_str());
  } else {
    head.append_format(kRequestLinePort, method, path.c_str(), host.c_str(), p);
  }
  head.append(kAgentAccept);
  // Extra headers from the shared context go out as "name<separator>value", once per entry, on
  // every request.
  for (const auto& h : context_->requestHeaders)
    head.append(h.first).append(kHeaderSeparator).append(h.second).append(kLineEnd);
  // Content-Type and Content-Length appear only when there is a body. The GET, HEAD and DELETE
  // wrappers pass kJsonType, but with length 0 it is never written.
  if (bodyLength > 0) {
    if (contentType != nullptr) head.append(kContentType).append(contentType).append(kLineEnd);
    head.append(kContentLength).append(bodyLength).append(kLineEnd);
  }
  // The empty line ends the header block; the body bytes follow it directly.
  head.append(kLineEnd);
  return head;
}

u_string HttpClient::request(const char* method, const u_string& u, int bodyLength,
                             const char* bodyBytes, const char* contentType) {
  // A null method means GET, so the strcmp against kHead below always has a text to compare.
  if (method == nullptr) method = kGet;
  // Without body bytes, or with a negative length, the request is sent as bodiless; nothing is
  // appended and no length header is written.
  if (bodyBytes == nullptr || bodyLength < 0) bodyLength = 0;
  TcpClient t;
  t.setTimeout(timeout);
  t.setStopOnEmptyRead();
  if (context_->sniEnabled) t.enableSni();
  // Each failure from here on returns an empty text, the same value as an empty body; callers that
  // need to tell them apart check lastError.
  if (parseUrl(u) != 0) return u_string();
  prepareConnection(t);
  if (!connectTo(t)) return u_string();
  t.setSocketNonBlocking(true);
  // Header block and body leave in one write: the same bytes, without a
  // round trip between them.
  u_string message = requestHead(method, bodyLength, contentType);
  if (bodyLength > 0) message.append_bytes(bodyBytes, bodyLength);
  // append_bytes copies exactly bodyLength bytes, so a body with zero bytes keeps its full length
  // in message.length().
  if (!sendText(t, message.c_str(), static_cast<int>(message.length()))) return u_string();
  if (readHeaders(t) != 0) return u_string();
  // body is cleared only after the headers were read. On earlier failures the member keeps the
  // previous response, while the empty return value hides it.
  body.clear();
  // A HEAD answer announces a length but never carries the body.
  if (context_->textBody && std::strcmp(method, kHead) != 0) readBodyContentText(t);
  t.close();
  return body;
}

u_string HttpClient::requestGet(const u_string& u) {
  return request(kGet, u, 0, nullptr, kJsonType);
}
u_string HttpClient::requestHead(const u_string& u) {
  return request(kHead, u, 0, nullptr, kJsonType);
}
u_string HttpClient::requestDelete(const u_string& u) {
  return request(kDelete, u, 0, nullptr, kJsonType);
}

// ---- JSON results ----------------------------------------------------------------

Json HttpClient::parseJson(const char* text, u_string& err, JsonParse strategy) {
  // err is emptied first, so an empty err after the call always means the parse succeeded.
  err.clear();
  if (text == nullptr) {
    err = kErrNullInput;
    return Json();
  }
  std::string e;
  // The length comes from strlen, so parsing stops at the first zero byte of text.
  Json v = u_json_parse(text, std::strlen(text), e, strategy);
  err = u_string(e);
  return v;
}

Json HttpClient::parseJsonOrError(const char* text, JsonParse strategy) {
  u_string err;
  Json v = parseJson(text, err, strategy);
  if (err.empty()) return v;
  // The parse message goes under kKeyDesc through JsonText, because it may quote bytes that are
  // not valid UTF-8.
  return Json{{kKeyRet, kRetParse}, {kKeyDesc, JsonText(err)}};
}

// Parses body into out; a second attempt on the deciphered body.
u_string HttpClient::parseResponseInto(Json& out) {
  u_string err;
  out = parseJson(body.c_str(), err);
  if (err.empty()) return err;
  lastError = u_string(kErrJsonParse).append(err);
  u_string plain = u_string().decrypt(body.c_str());
  out = parseJson(plain.c_str(), err);
  if (err.empty()) {
    lastError.clear();
  } else {
    lastError = u_string(kErrDecrypt).append(err);
  }
  return err;
}

u_string HttpClient::getJson(const u_string& u, Json& out) {
  lastError.clear();
  // out is reset first, so a failed request leaves an empty object rather than the previous
  // result.
  out = Json::object();
  // The returned text is ignored; parseResponseInto reads the same response from the member body.
  requestGet(u);
  if (!lastError.empty()) return lastError;
  return parseResponseInto(out);
}

u_string HttpClient::getJson(const u_string& u, const Json& params, Json& out) {
  // params travel as one parameter holding the dumped JSON text; the URL request then proceeds as
  // in the plain getJson.
  addParam(kParamJson, u_string(u_json_dump(params)));
  return getJson(u, out);
}

u_string HttpClient::getJsonBody(const u_string& u, const Json& bodyJson, Json& out) {
  lastError.clear();
  const std::string text = u_json_dump(bodyJson);
  // The JSON is sent as the body of a GET with its exact byte count. Unlike getJson, out is not
  // reset before the request.
  request(kGet, u, static_cast<int>(text.size()), text.c_str(), kJsonType);
  if (!lastError.empty()) return lastError;
  return parseResponseInto(out);
}

u_string HttpClient::deleteJson(const u_string& u, Json& out) {
  // out starts as whatever parsing an empty text yields, so a failed request still leaves a Json
  // value in it.
  out = parseJsonOrError("");
  lastError.clear();
  requestDelete(u);
  if (!lastError.empty()) return lastError;
  return parseResponseInto(out);
}

u_string HttpClient::postJson(const u_string& u, const Json& bodyJson, Json& out) {
  lastError.clear();
  u_string response = postJson(u, bodyJson);
  u_string err;
  out = parseJson(response.c_str(), err);
  if (err.empty()) return err;
  // The parse message is appended to whatever lastError the POST itself left, rather than
  // replacing it.
  lastError.append(err);
  out = parseJson(u_string().decrypt(response.c_str()).c_str(), err);
  if (!err.empty()) lastError.append(kErrDecrypt);
  return err;
}

u_string HttpClient::postJson(const u_string& u, const JsonObject& bodyObject, Json& out) {
  lastError.clear();
  u_string response = postJson(u, bodyObject);
  u_string err;
  out = parseJson(response.c_str(), err);
  if (err.empty()) return err;
  lastError.append(err);
  // An empty response gets no deciphering attempt; the first parse error is returned as it is.
  if (response.empty()) return err;
  out = parseJson(u_string().decrypt(response.c_str()).c_str(), err);
  if (!err.empty()) lastError.append(kErrDecrypt);
  return err;
}

Json HttpClient::postJsonResult(const u_string& u, const Json& bodyJson) {
  lastError.clear();
  u_string response = postJson(u, bodyJson);
  // A transport failure (kRetRequest) is told apart from an answer that did not parse
  // (kRetBadJson).
  if (!lastError.empty()) return Json{{kKeyRet, kRetRequest}, {kKeyDesc, JsonText(lastError)}};
  u_string err;
  Json v = parseJson(response.c_str(), err);
  if (!err.empty()) return Json{{kKeyRet, kRetBadJson}, {kKeyDesc, JsonText(err)}};
  return v;
}

Json HttpClient::postJsonStatus(const u_string& u, const JsonObject& bodyObject) {
  lastError.clear();
  u_string response = postJson(u, bodyObject);
  // Any status other than 200 yields an error object. 404 maps to kRetNotFound; every other code,
  // for example 503, maps to kRetServer and carries 503 under kKeyHttpCode.
  if (httpCode != kHttpOk) {
    return Json{{kKeyRet, httpCode == kHttpNotFound ? kRetNotFound : kRetServer},
                {kKeyHttpCode, httpCode},
                {kKeyDesc, JsonText(lastError)}};
  }
  if (!lastError.empty())
    return Json{{kKeyRet, kRetRequest}, {kKeyHttpCode, kHttpOk}, {kKeyDesc, JsonText(lastError)}};
  u_string err;
  Json v = parseJson(response.c_str(), err);
  if (!err.empty())
    return Json{{kKeyRet, kRetBadJson}, {kKeyHttpCode, kHttpOk}, {kKeyDesc, JsonText(err)}};
  return v;
}

// ---- Header lookup ---------------------------------------------------------------

u_string HttpClient::getHeader(const std::vector<u_string>& headerList, const u_string& name) {
  u_string wanted(name);
  // Both the wanted name and each header key are lowercased and blank-collapsed, so
  // "Content-Length" also matches a line starting "content-length".
  wanted.to_lower().collapse_blanks();
  for (const u_string& line : headerList) {
    std::vector<u_string> parts = line.split(":");
    if (parts.size() < 2) continue;
    u_string key(parts[0]);
    key.to_lower().collapse_blanks();
    // The first matching line wins; its value is parts[1] as split returns it.
    if (key == wanted) return parts[1];
  }
  return u_string();
}

// ---- Downloads -------------------------------------------------------------------

// Connects t, sends the GET of a download and reads the header block of a
// 200 answer with a usable Content-Length. fileMode chooses the request form
// of downloadFile (bare) or download (agent and extra headers).
// Returns 0, or 1 with lastError set.
int HttpClient::fetchHeaders(const u_string& u, TcpClient& t, bool fileMode) {
  if (parseUrl(u) != 0) {
    if (!fileMode) lastError.append(kErrHeaders);
    return 1;
  }
  // In file mode the socket is made non-blocking before the connection is prepared.
  if (fileMode) t.setSocketNonBlocking(true);
  prepareConnection(t);
  if (!connectTo(t)) return 1;
  u_string head;
  if (fileMode) {
    head.append_format(kDownloadFileRequest, path.c_str(), host.c_str());
  } else {
    head.append_format(kDownloadRequest, path.c_str(), host.c_str());
    head.append(kAgent);
    for (const auto& h : context_->requestHeaders)
      head.append(h.first).append(kHeaderSeparator).append(h.second).append(kLineEnd);
    head.append(kLineEnd);
  }
  if (!sendText(t, head.c_str(), static_cast<int>(head.length()))) return 1;
  if (readHeaders(t) != 0) {
    if (fileMode) lastError.append(kErrHeaders);
    return 1;
  }
  // The status text is followed by the TcpClient's own lastError.
  if (httpCode != kHttpOk) {
    lastError.assign_format(kErrHttpCode, httpCode);
    lastError.append(t.lastError);
    return 1;
  }
  // A length of 0 or less is refused, so storeBody and collectBody can rely on a positive want.
  if (contentLength < 1) {
    lastError = kErrLength;
    return 1;
  }
  return 0;
}

// Writes the body (what followed the header block, then raw receives) to fd,
// at most contentLength bytes. Returns 0, or 1 with lastError set.
int HttpClient::storeBody(TcpClient& t, int fd) {
  HttpConnectionContext& c = *context_;
  const size_t want = static_cast<size_t>(contentLength);
  size_t written = 0;
  const char* data = c.buffer.get() + c.headerEndTextCharIndex;
  // The first bytes are those already read past the header block. std::max keeps n at 0 when the
  // read ended exactly at the header end.
  size_t n = static_cast<size_t>(std::max(c.readCount - c.headerEndTextCharIndex, 0));
  for (;;) {
    // Clamping to the remainder means bytes beyond Content-Length are never written. For want =
    // 1000 with 300 already buffered, 300 are written; a receive of 900 is then cut to 700, and
    // written reaches 1000.
    n = std::min(n, want - written);
    if (int e = WriteAll(fd, data, n)) {
      lastError = u_string(kErrWriteFile).append(std::strerror(e));
      return 1;
    }
    written += n;
    if (written >= want) return 0;
    bool cut = false;
    int r = bodyReceive(t, 0, &cut);
    // A receive ended by the deadline reports how far it got; a receive that is merely empty falls
    // through to the short-body message.
    if (r < 1 && cut) {
      lastError.assign_format(kErrBodyDeadline, static_cast<int>(written));
      return 1;
    }
    if (r < 1) break;
    c.readTotalCount += r;
    data = c.buffer.get();
    n = static_cast<size_t>(r);
  }
  lastError.assign_format(kErrShort, static_cast<int>(written), contentLength);
  return 1;
}

int HttpClient::downloadFile(const u_string& u, const u_string& filePath) {
  TcpClient t;
  if (context_->sniEnabled) t.enableSni();
  t.setStopOnEmptyRead();
  if (fetchHeaders(u, t, true) != 0) return 1;
  // The body goes to a temporary file next to the target; filePath is only replaced by rename
  // after everything succeeded.
  const u_string temp = u_string(filePath).append(kTempSuffix);
  int fd = sPath::CreateFreshFile(temp.c_str(), 0666);
  if (fd < 0) {
    lastError = kErrOpenFile;
    return 1;
  }
  bool ok = storeBody(t, fd) == 0;
  t.close();
  int e = 0;
  // fsync runs before close and rename, so the renamed file already holds the data on disk.
  if (ok && ::fsync(fd) != 0) e = errno;
  // Only the first errno is kept; a close failure is recorded only when nothing failed before it.
  if (::close(fd) != 0 && ok && e == 0) e = errno;
  if (ok && e == 0 && ::rename(temp.c_str(), filePath.c_str()) != 0) e = errno;
  if (!ok || e != 0) {
    // A storeBody failure keeps its own message; only file-system errors replace lastError. The
    // temporary file is removed in either case.
    if (e != 0) lastError = u_string(kErrWriteFile).append(std::strerror(e));
    ::unlink(temp.c_str());
    return 1;
  }
  return 0;
}

// Appends the body to buffer: exactly contentLength bytes. Returns 0, or 1
// with lastError set.
int HttpClient::collectBody(TcpClient& t, std::vector<char>& buffer) {
  HttpConnectionContext& c = *context_;
  const size_t want = static_cast<size_t>(contentLength);
  const char* data = c.buffer.get() + c.headerEndTextCharIndex;
  size_t n = static_cast<size_t>(std::max(c.readCount - c.headerEndTextCharIndex, 0));
  try {
    buffer.reserve(std::min(want, kMaxReserve));
    for (;;) {
      // download clears buffer first, so buffer.size() counts exactly the body bytes collected so
      // far.
      n = std::min(n, want - buffer.size());
      buffer.insert(buffer.end(), data, data + n);
      if (buffer.size() >= want) return 0;
      bool cut = false;
      int r = bodyReceive(t, 0, &cut);
      if (r < 1 && cut) {
        lastError.assign_format(kErrBodyDeadline, static_cast<int>(buffer.size()));
        return 1;
      }
      if (r < 1) break;
      c.readTotalCount += r;
      data = c.buffer.get();
      n = static_cast<size_t>(r);
    }
    lastError = kErrReadData;
  } catch (const std::bad_alloc&) {
    lastError = u_string(kErrReadData).append(kErrMemory);
  }
  return 1;
}

int HttpClient::download(const u_string& u, std::vector<char>& buffer) {
  buffer.clear();
  TcpClient t;
  if (context_->sniEnabled) t.enableSni();
  if (fetchHeaders(u, t, false) != 0) return 1;
  // The size limit is checked from the announced length before any body byte is stored.
  if (contentLength > maxBody) {
    lastError.assign_format(kErrBodySize, maxBody);
    t.close();
    return 1;
  }
  int failed = collectBody(t, buffer);
  t.close();
  return failed;
}

u_string HttpClient::downloadText(const u_string& u) {
  std::vector<char> buffer;
  if (download(u, buffer) != 0) return u_string();
  // collectBody succeeds only with exactly contentLength bytes, so this length matches
  // buffer.size(); the text may contain zero bytes.
  return u_string(buffer.data(), static_cast<size_t>(contentLength));
}

}  // namespace VORN
