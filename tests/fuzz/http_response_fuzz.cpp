// The HTTP response reader fed from memory: header block and text body, the
// whole input in one receive and split into several. Beyond memory safety it
// checks that the split never changes the outcome.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/HttpClient.h"
#include "net/TcpStream.h"

namespace {

struct Outcome {
  int result;
  int httpCode;
  int contentLength;
  bool textBody;
  std::string contentType, body, error;
};

// Error texts end with counts that depend on the split.
std::string Stable(const std::string& message) {
  for (const char* mark : {". readCount:", "]: readCount:"}) {
    size_t at = message.find(mark);
    if (at != std::string::npos) return message.substr(0, at);
  }
  return message;
}

Outcome Play(const std::vector<std::string>& chunks, VORN::MemoryStream::End end) {
  VORN::HttpClient h;
  VORN::MemoryStream s(chunks, end);
  Outcome o{};
  o.result = h.readHeaders(s);
  if (o.result == 0 && h.context().textBody) h.readBodyContentText(s);
  o.httpCode = h.httpCode;
  o.contentLength = h.contentLength;
  o.textBody = h.context().textBody;
  o.contentType = h.contentType.str();
  o.body = h.body.str();
  o.error = Stable(h.lastError.str());
  return o;
}

bool Same(const Outcome& a, const Outcome& b) {
  return a.result == b.result && a.httpCode == b.httpCode && a.contentLength == b.contentLength &&
         a.textBody == b.textBody && a.contentType == b.contentType && a.body == b.body &&
         a.error == b.error;
}

}  // namespace

// Layout: byte 0 chooses the end (bit 0) and the number of cuts (bits 1-3);
// then one byte per cut (an offset step); the rest is the response.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto end =
      (data[0] & 1) ? VORN::MemoryStream::End::kStalled : VORN::MemoryStream::End::kClosed;
  size_t cuts = (data[0] >> 1) & 7;
  if (size < 1 + cuts) return 0;
  const std::string response(reinterpret_cast<const char*>(data + 1 + cuts), size - 1 - cuts);
  std::vector<std::string> chunks;
  size_t at = 0;
  for (size_t i = 0; i < cuts && at < response.size(); ++i) {
    size_t step = 1 + data[1 + i] % (response.size() - at);
    chunks.push_back(response.substr(at, step));
    at += step;
  }
  if (at < response.size()) chunks.push_back(response.substr(at));
  Outcome whole = Play({response}, end);
  Outcome split = Play(chunks, end);
  if (!Same(whole, split)) abort();
  return 0;
}
