// HttpClient, first half: state, URL handling, the response reader and the
// form POST.
#include "net/HttpClient.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "net/HttpClient_texts.h"
#include "utils/sSettings.h"
#include "utils/sSystem.h"
#include "utils/sUtils.h"
#include "utils/u_log.h"

namespace VORN {

namespace {

using namespace http_texts;

const size_t kQuotedMax = 64;  // outside text quoted in a message, at most
const int kDebugPauseMs = 2000;

using SteadyClock = std::chrono::steady_clock;

// A piece of a peer's text for a message: bounded, so a hostile line cannot
// blow up lastError.
u_string Quoted(const u_string& text) {
  return text.length() <= kQuotedMax ? text
                                     : u_string(text.str().substr(0, kQuotedMax)).append("...");
}

int MaxBodySetting() {
  int v =
      sSettings::GetInt(HTTP_SETTINGS_SECTION, HTTP_SETTINGS_MAX_BODY, HttpClient::kDefaultMaxBody);
  return v > 0 ? v : HttpClient::kDefaultMaxBody;
}

// to_int that never throws: a hexadecimal-looking text without digits or out
// of range reads as 0, as a missing value would.
int SafeToInt(const u_string& text) {
  try {
    return text.to_int();
  } catch (const std::logic_error&) {
    return 0;
  }
}

// Bytes that never belong in a URL sent on the request line.
bool HasUnsafeUrlByte(const char* s) {
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool HasLineBreak(const u_string& s) {
  return s.str().find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The stored form of a name or value: UTF-8.
u_string Utf8(const u_string& s) {
  u_string copy(s);
  copy.to_utf8();
  return copy;
}

}  // namespace

// One zeroed receive buffer kept per thread: a client made after another on
// the same thread takes it over instead of allocating and zeroing 512 KiB.
thread_local std::unique_ptr<char[]> t_spareBuffer;

HttpConnectionContext::HttpConnectionContext(HttpClient* owner)
    : owner(owner),
      buffer(t_spareBuffer ? std::move(t_spareBuffer)
                           : std::unique_ptr<char[]>(new char[kBufferSize]())) {}

HttpConnectionContext::~HttpConnectionContext() {
  if (t_spareBuffer || !buffer) return;
  std::memset(buffer.get(), 0, static_cast<size_t>(dirty));
  t_spareBuffer = std::move(buffer);
}

HttpClient::HttpClient() : maxBody(MaxBodySetting()), context_(new HttpConnectionContext(this)) {
  reset();
}

HttpClient::~HttpClient() = default;

void HttpClient::reset() {
  HttpConnectionContext& c = *context_;
  c.params.clear();
  c.requestHeaders.clear();
  lastError.clear();
  body.clear();
  rawHeaders.clear();
  headers.clear();
  port.clear();
  host.clear();
  scheme.clear();
  path.clear();
  contentType.clear();
  contentLength = 0;
  httpCode = 0;
  c.textBody = false;
  c.headerEndTextCharIndex = 0;
  c.readCount = 0;
  c.readTotalCount = 0;
  c.line.clear();
  c.pendingCR = false;
  c.hasDeadline = false;
  c.bodyEnded = false;
  c.bodyTooBig = false;
  sawLength_ = false;
  // Past dirty the buffer is zero already: only receives write into it.
  std::memset(c.buffer.get(), 0, static_cast<size_t>(c.dirty));
  c.dirty = 0;
}

void HttpClient::enableSni() { context_->sniEnabled = true; }

void HttpClient::addParam(const u_string& name, const u_string& value) {
  context_->params.emplace_back(Utf8(name), Utf8(value));
}

void HttpClient::addParam(const u_string& name, int value) {
  u_string v;
  v = value;
  addParam(name, v);
}

void HttpClient::addHeader(const u_string& name, const u_string& value) {
  if (HasLineBreak(name) || HasLineBreak(value)) {
    LOGE << kLogBadHeader << Utf8(name);
    return;
  }
  context_->requestHeaders.emplace_back(Utf8(name), Utf8(value));
}

void HttpClient::addHeader(const u_string& name, int value) {
  u_string v;
  v = value;
  addHeader(name, v);
}

// ---- URL ----------------------------------------------------------------------

int HttpClient::parseUrl(const u_string& u) {
  url = u;
  const char* s = u.c_str();
  if (HasUnsafeUrlByte(s)) {
    lastError = kErrBadUrl;
    return 1;
  }
  const size_t len = std::strlen(s);
  size_t i = 0;
  while (i < len && s[i] != ':') scheme.append(s[i++]);
  if (i < len) ++i;
  if (i + 1 >= len || s[i] != '/' || s[i + 1] != '/') return 1;
  i += 2;
  while (i < len && s[i] != '/') {
    if (s[i] == ':') {
      ++i;
      if (i < len) port.append(s[i++]);  // the first character is taken whatever it is
      while (i < len && s[i] >= '0' && s[i] <= '9') port.append(s[i++]);
      break;
    }
    host.append(s[i++]);
  }
  path.append(s + i);
  if (port.empty() && scheme == kSchemeHttp) port = kPortHttpText;
  if (port.empty() && scheme == kSchemeHttps) port = kPortHttpsText;
  address = sUtils().DNS_Resolve(host);
  const auto& params = context_->params;
  if (!params.empty()) {
    path.append(url.contains("?") ? "&" : "?");
    for (size_t k = 0; k < params.size(); ++k) {
      if (k > 0) path.append("&");
      path.append(params[k].first)
          .append("=")
          .append(u_string::url_encode(params[k].second.c_str()));
    }
  }
  return 0;
}

// ---- Response reader -------------------------------------------------------------

bool HttpClient::appendRawHeaderByte(char b) {
  if (rawHeaders.length() >= static_cast<size_t>(kMaxHeaderBytes)) {
    lastError.assign_format(kErrHeaderSize, kMaxHeaderBytes);
    return false;
  }
  rawHeaders.append(b);
  return true;
}

bool HttpClient::ParseContentLength(const char* text, size_t n, int* out) {
  size_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (n > i && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  if (i == n) return false;
  long long v = 0;
  for (; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > INT_MAX) return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// Takes one complete header line. False with lastError set when the line
// makes the response unusable.
bool HttpClient::takeHeaderLine(const u_string& line) {
  const bool statusLine = headers.empty();
  headers.push_back(line);
  if (statusLine) {
    // Only the status line sets the code, and only an HTTP one is an answer.
    if (line.length() < 5 || strncasecmp(line.c_str(), kStatusMarker, 5) != 0) {
      lastError = u_string(kErrStatusLine).append(Quoted(line));
      return false;
    }
    std::vector<u_string> parts = line.split(" ");
    if (parts.size() > 2) httpCode = SafeToInt(parts[1]);
    return true;
  }
  u_string name = u_string::before(line.c_str(), ':');
  name.to_lower();
  if (name == kNameContentType) {
    contentType = u_string::after(line.c_str(), ':');
    contentType.to_lower().trim();
    for (const char* t : kTextTypes)
      if (contentType.contains(t)) context_->textBody = true;
  } else if (name == kNameContentLength) {
    const u_string value = u_string::after(line.c_str(), ':');
    int n = 0;
    if (!ParseContentLength(value.c_str(), value.length(), &n)) {
      u_string shown(value);
      lastError = u_string(kErrBadLength).append(Quoted(shown.trim()));
      return false;
    }
    if (sawLength_ && n != contentLength) {
      lastError.assign_format(kErrTwoLengths, contentLength, n);
      return false;
    }
    sawLength_ = true;
    contentLength = n;
  }
  return true;
}

// A CR LF was read; the LF sits just before indexAfterLf. True when it ended
// the header block.
HttpClient::Walk HttpClient::endHeaderLine(int indexAfterLf) {
  HttpConnectionContext& c = *context_;
  if (c.line.empty()) {
    c.headerEndTextCharIndex = indexAfterLf;
    return Walk::kDone;
  }
  bool ok = takeHeaderLine(c.line);
  c.line.clear();
  return ok ? Walk::kMore : Walk::kFailed;
}

HttpClient::Walk HttpClient::walkHeaderBytes(const char* buf, int n) {
  HttpConnectionContext& c = *context_;
  for (int i = 0; i < n; ++i) {
    char b = buf[i];
    if (!c.pendingCR && b != '\r') {
      if (b == '\0') {
        lastError.assign_format(kErrZeroByte, c.readCount, i);
        return Walk::kFailed;
      }
      if (!appendRawHeaderByte(b)) return Walk::kFailed;
      c.line.append(b);
      continue;
    }
    if (!c.pendingCR) {
      if (!appendRawHeaderByte(b)) return Walk::kFailed;
      // The LF may only arrive with the next receive: a normal line end.
      if (i + 1 >= n) {
        c.pendingCR = true;
        break;
      }
      b = buf[++i];
    }
    c.pendingCR = false;
    if (b != '\0' && !appendRawHeaderByte(b)) return Walk::kFailed;
    if (b != '\n') {
      lastError.assign_format(kErrLineEnd, c.readCount, i);
      return Walk::kFailed;
    }
    Walk w = endHeaderLine(i + 1);
    if (w != Walk::kMore) return w;
  }
  return Walk::kMore;
}

void HttpClient::readFailure(TcpStream& tcp, const char* extra) {
  lastError.assign_format(kErrReading, context_->readTotalCount, tcp.lastRecvLen);
  if (tcp.hasError()) lastError.append(kErrReadingTcp).append(tcp.lastError);
  lastError.append(extra);
  tcp.close();
}

int HttpClient::remainingMs() const {
  const HttpConnectionContext& c = *context_;
  if (!c.hasDeadline) return INT_MAX;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - SteadyClock::now())
                  .count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
}

// One receive into the context's buffer (all of it but the last byte). The
// buffer is zeroed before each receive, as every receive does; keeping track
// of what the last one wrote makes that cost follow the data, not 512 KiB.
int HttpClient::receive(TcpStream& tcp, int deadlineMs) {
  HttpConnectionContext& c = *context_;
  int r = tcp.ReadIntoZeroed(c.buffer.get(), HttpConnectionContext::kBufferSize - 1, deadlineMs,
                             c.dirty);
  c.dirty = r > 0 ? r : 0;
  return r;
}

int HttpClient::readHeaders(TcpStream& tcp) {
  using Clock = SteadyClock;
  HttpConnectionContext& c = *context_;
  c.textBody = false;
  c.headerEndTextCharIndex = 0;
  c.readTotalCount = 0;
  c.line.clear();
  c.pendingCR = false;
  c.bodyEnded = false;
  c.bodyTooBig = false;
  sawLength_ = false;
  c.hasDeadline = requestTimeout > 0;
  if (c.hasDeadline) c.deadline = Clock::now() + std::chrono::milliseconds(requestTimeout);
  tcp.setTimeout(timeout);
  const int budgetMs = kHeaderBudgetFactor * (timeout > 0 ? timeout : kDefaultTimeoutMs);
  const Clock::time_point budgetEnd = Clock::now() + std::chrono::milliseconds(budgetMs);
  const Clock::time_point end = c.hasDeadline ? std::min(budgetEnd, c.deadline) : budgetEnd;
  c.readCount = receive(tcp, timeout > 0 ? std::min(timeout, remainingMs()) : timeout);
  if (c.readCount <= 0) {
    lastError.assign_format(kErrEmpty, tcp.lastRecvLen);
    if (tcp.hasError())
      lastError.append_format(kErrEmptyTcp, tcp.getTimeout(), tcp.lastError.c_str());
    tcp.close();
    return 1;
  }
  c.readTotalCount += c.readCount;
  for (;;) {
    Walk w = walkHeaderBytes(c.buffer.get(), c.readCount);
    if (w == Walk::kDone) return 0;
    if (w == Walk::kFailed) {
      tcp.close();
      return 1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      readFailure(tcp, kErrHeaderBudget);
      return 1;
    }
    const bool cut = left < kLaterReceiveMs;  // this receive ends with the header time
    c.readCount = receive(tcp, static_cast<int>(std::min<long long>(left, kLaterReceiveMs)));
    // Nothing and a flagged connection: the receive's own deadline ran out.
    if (c.readCount < 0 || (c.readCount == 0 && tcp.hasError())) {
      readFailure(tcp, c.readCount == 0 && cut ? kErrHeaderBudget : "");
      return 1;
    }
    c.readTotalCount += c.readCount;
  }
}

// Takes received body bytes, never more than Content-Length in all. The body
// is text: a zero byte ends it, and what follows is not kept. Returns the
// count taken from the connection.
int HttpClient::takeBodyBytes(const char* data, int n, int received) {
  HttpConnectionContext& c = *context_;
  if (contentLength > 0) n = std::min(n, contentLength - received);
  if (n <= 0) return 0;
  if (!c.bodyEnded) {
    const void* zero = std::memchr(data, '\0', static_cast<size_t>(n));
    size_t keep =
        zero ? static_cast<size_t>(static_cast<const char*>(zero) - data) : static_cast<size_t>(n);
    const size_t room =
        static_cast<size_t>(maxBody) - std::min(body.length(), static_cast<size_t>(maxBody));
    body.append_bytes(data, std::min(keep, room));
    c.bodyEnded = zero != nullptr;
    c.bodyTooBig = keep > room;
  }
  return n;
}

// One receive of a body, waiting at most deadlineMs and never past the total
// time; *cut tells whether the total time shortened the wait.
int HttpClient::bodyReceive(TcpStream& tcp, int deadlineMs, bool* cut) {
  const int left = remainingMs();
  const int wait = deadlineMs > 0 ? deadlineMs : (timeout > 0 ? timeout : kDefaultTimeoutMs);
  *cut = left < wait;
  if (*cut && left == 0) return 0;  // no time left for another receive
  return receive(tcp, *cut ? left : deadlineMs);
}

void HttpClient::readBodyContentText(TcpStream& tcp) {
  HttpConnectionContext& c = *context_;
  char* buf = c.buffer.get();
  if (contentLength > maxBody) {
    lastError.assign_format(kErrBodySize, maxBody);
    return;
  }
  int received =
      takeBodyBytes(buf + c.headerEndTextCharIndex, c.readCount - c.headerEndTextCharIndex, 0);
  for (;;) {
    if (c.bodyTooBig) {
      lastError.assign_format(kErrBodySize, maxBody);
      return;
    }
    if (c.bodyEnded) {
      // Fewer bytes than announced are never a silent success.
      if (contentLength > 0)
        lastError.assign_format(kErrBodyZero, static_cast<int>(body.length()), contentLength);
      return;
    }
    // A negative length is no usable length: read to the end, as without one.
    if (contentLength > 0 && received >= contentLength) break;
    if (remainingMs() == 0) {
      lastError.assign_format(kErrBodyDeadline, received);
      return;
    }
    bool cut = false;
    int r = bodyReceive(tcp, timeout, &cut);
    if (r > 0)
      received += takeBodyBytes(buf, r, received);  // data that came with a timeout flag counts too
    if (tcp.hasError()) {
      if (cut && r >= 0 && !c.bodyEnded && (contentLength <= 0 || received < contentLength)) {
        lastError.assign_format(kErrBodyDeadline, received);
        return;
      }
      if (contentLength > 0) {
        u_string line;
        line.assign_format(kLogBodyError, tcp.lastError.c_str(), static_cast<int>(body.length()),
                           contentLength);
        LOGE << line;
        lastError = tcp.lastError;
      }
      break;
    }
    if (r < 1) break;  // nothing within the timeout
  }
  if (contentLength > 0 && received < contentLength && lastError.empty()) {
    lastError.assign_format(kErrInconsistent, c.readCount, c.headerEndTextCharIndex, contentLength);
    if (sSystem::Debug()) {
      LOGE << lastError;
      sSystem::Sleep(kDebugPauseMs);
    }
  }
}

// ---- Form POST -------------------------------------------------------------------

void HttpClient::prepareConnection(TcpClient& t) {
  t.setTimeout(timeout);
  if (scheme == kSchemeHttps) {
    t.enableSsl();
  } else {
    t.setNonBlocking(true);
  }
  t.setServerName(host);  // TLS proves and asks for the URL's name, not the address
}

bool HttpClient::connectTo(TcpClient& t) {
  if (t.connect(address, port, kConnectTries) == 0) return true;
  lastError = u_string(kErrConnect).append(t.lastError);
  return false;
}

bool HttpClient::sendText(TcpClient& t, const char* data, int n) {
  t.write(data, n);
  if (!t.hasError()) return true;
  lastError = u_string(kErrSend).append(t.lastError);
  return false;
}

int HttpClient::openPost(const u_string& u, TcpClient& t) {
  if (parseUrl(u) != 0) return 1;
  t.setStopOnEmptyRead();
  prepareConnection(t);
  return connectTo(t) ? 0 : 1;
}

u_string HttpClient::postHead(int bodyLength) const {
  u_string head;
  head.append_format(kPostLine, path.c_str());
  head.append_format(kHostLine, host.c_str());
  head.append(kPostAgent).append(kFormType);
  head.append_format(kLengthLine, bodyLength);
  for (const auto& h : context_->requestHeaders)
    head.append(h.first).append(kHeaderSeparator).append(h.second).append(kLineEnd);
  head.append(kLineEnd);
  return head;
}

int HttpClient::writePostHeaders(const u_string& u, TcpClient& t, int bodyLength) {
  if (openPost(u, t) != 0) return 1;
  u_string head = postHead(bodyLength);
  return sendText(t, head.c_str(), static_cast<int>(head.length())) ? 0 : 1;
}

u_string HttpClient::post(const u_string& u, const char* bodyText) {
  TcpClient t;
  if (context_->sniEnabled) t.enableSni();
  const int bodyLength = bodyText ? static_cast<int>(std::strlen(bodyText)) : 0;
  if (openPost(u, t) != 0) {
    t.close();
    return u_string();
  }
  // Header block and body leave in one write: the same bytes, without a
  // round trip between them.
  u_string message = postHead(bodyLength);
  if (bodyLength > 0) message.append_bytes(bodyText, bodyLength);
  if (!sendText(t, message.c_str(), static_cast<int>(message.length()))) {
    t.close();
    return u_string();
  }
  if (readHeaders(t) != 0) return u_string();
  body.clear();
  if (context_->textBody) readBodyContentText(t);
  t.close();
  return body;
}

u_string HttpClient::postJson(const u_string& u, const Json& bodyJson) {
  return post(u, u_json_dump(bodyJson).c_str());
}

u_string HttpClient::postJson(const u_string& u, const JsonObject& bodyObject) {
  return postJson(u, Json(bodyObject));
}

}  // namespace VORN
