#include "net/TcpStream.h"

#include <algorithm>
#include <cstring>

namespace VORN {

namespace {
const char kReadTimeout[] = "Read timeout";
const int kStringRoom = 262143;  // what TcpClient::readString asks for
}  // namespace

MemoryStream::MemoryStream(std::vector<std::string> chunks, End end)
    : chunks_(std::move(chunks)), end_(end) {}

int MemoryStream::Read(char* buffer, int length, int /*deadlineMs*/) {
  if (buffer == nullptr || length <= 0) {
    ++receives_;
    error_ = true;
    return lastRecvLen = -1;
  }
  std::memset(buffer, 0, static_cast<size_t>(length));
  const char* data = nullptr;
  int n = Next(length, &data);
  if (n > 0) std::memcpy(buffer, data, static_cast<size_t>(n));
  return n;
}

u_string MemoryStream::readString() {
  const char* data = nullptr;
  int n = Next(kStringRoom, &data);
  if (n < 1) return u_string();
  const void* zero = std::memchr(data, 0, static_cast<size_t>(n));
  return u_string(data, zero ? static_cast<const char*>(zero) - data : n);
}

int MemoryStream::Next(int room, const char** data) {
  ++receives_;
  error_ = false;
  if (closed_) {
    error_ = true;
    return lastRecvLen = -1;
  }
  while (next_ < chunks_.size() && offset_ >= chunks_[next_].size()) {
    ++next_;  // empty chunks deliver nothing
    offset_ = 0;
  }
  if (next_ >= chunks_.size()) {
    error_ = true;
    if (end_ == End::kStalled) {
      lastError = kReadTimeout;
      return lastRecvLen = 0;
    }
    return lastRecvLen = -1;
  }
  const std::string& chunk = chunks_[next_];
  size_t n = std::min(chunk.size() - offset_, static_cast<size_t>(room));
  *data = chunk.data() + offset_;
  offset_ += n;
  return lastRecvLen = static_cast<int>(n);
}

}  // namespace VORN
