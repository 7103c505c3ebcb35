// TcpStream: the receiving side of one connection as the HTTP reader uses it
// (deadline receives, the error flag and text, close). Two
// implementations: TcpClient (a real socket, plain or TLS) and MemoryStream
// (receives scripted from memory, for the reader's tests and fuzzers).
// An object is used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "utils/u_string.h"

namespace VORN {

class TcpStream {
 public:
  virtual ~TcpStream() = default;

  // Receives into buffer (zeroed for length bytes first) until some data
  // arrives or deadlineMs runs out (deadlineMs < 1: exactly one attempt).
  // Returns: the byte count (> 0); 0 when nothing arrived; negative on a
  // receive failure (the error flag is then set). When the deadline runs out
  // the error flag is set and lastError is "Read timeout".
  virtual int Read(char* buffer, int length, int deadlineMs) = 0;
  // Read for a caller that keeps track of its buffer: only the first dirty
  // bytes are zeroed, the caller vouching that the rest of length is zero
  // already. The buffer ends exactly as after Read, at a cost that follows
  // the data received rather than length.
  virtual int ReadIntoZeroed(char* buffer, int length, int deadlineMs, int dirty) = 0;
  // The error flag of the most recent connect, send or receive.
  virtual bool hasError() const = 0;
  virtual void setTimeout(int ms) = 0;
  virtual int getTimeout() const = 0;
  // Closes the connection; receives afterwards fail.
  virtual void close() = 0;

  int lastRecvLen = 0;  // result of the most recent raw receive
  u_string lastError;   // text of the last failure

  // lastError once a receive's deadline ran out, whichever stream it was.
  static constexpr char kReadTimeout[] = "Read timeout";
};

// A connection whose receives are played from memory: each receive returns
// the next chunk (split when the caller's room is smaller); after the last
// chunk, `end` decides what the peer does. Never blocks or sleeps.
class MemoryStream : public TcpStream {
 public:
  enum class End {
    kClosed,   // every later receive: -1 with the error flag, lastError unchanged (a peer that
               // closed)
    kStalled,  // every later receive: 0 with the error flag and "Read timeout" (a deadline that ran
               // out)
  };

  explicit MemoryStream(std::vector<std::string> chunks, End end = End::kClosed);

  int Read(char* buffer, int length, int deadlineMs) override;
  int ReadIntoZeroed(char* buffer, int length, int deadlineMs, int dirty) override;
  bool hasError() const override { return error_; }
  void setTimeout(int ms) override { timeout_ = ms; }
  int getTimeout() const override { return timeout_; }
  void close() override { closed_ = true; }

  bool closed() const { return closed_; }
  int receives() const { return receives_; }  // receive calls made so far

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;    // index of the chunk to deliver next
  size_t offset_ = 0;  // bytes of that chunk already delivered
  End end_;
  bool error_ = false;
  bool closed_ = false;
  int timeout_ = 5000;
  int receives_ = 0;
};

}  // namespace VORN
