/*
 * Plays scripted chunks through the TcpStream receive contract. Read delegates with dirty equal to
 * length, so it clears the whole buffer. ReadIntoZeroed moves next_ and offset_ through the chunks
 * and delivers at most one chunk's remainder per call.
 */
#include "net/TcpStream.h"

#include <algorithm>
#include <cstring>

namespace VORN {

MemoryStream::MemoryStream(std::vector<std::string> chunks, End end)
    : chunks_(std::move(chunks)), end_(end) {}

int MemoryStream::Read(char* buffer, int length, int deadlineMs) {
  return ReadIntoZeroed(buffer, length, deadlineMs, length);
}

int MemoryStream::ReadIntoZeroed(char* buffer, int length, int /*deadlineMs*/, int dirty) {
  ++receives_;
  error_ = false;
  if (buffer == nullptr || length <= 0 || closed_) {
    error_ = true;
    return lastRecvLen = -1;
  }
  // Only min(dirty, length) bytes are cleared: dirty 3 with length 10 clears three bytes.
  std::memset(buffer, 0, static_cast<size_t>(std::max(0, std::min(dirty, length))));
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
  // Chunk "abcdef" at offset 2 with length 3 delivers "cde" and leaves offset 5.
  size_t n = std::min(chunk.size() - offset_, static_cast<size_t>(length));
  std::memcpy(buffer, chunk.data() + offset_, n);
  offset_ += n;
  return lastRecvLen = static_cast<int>(n);
}

}  // namespace VORN
