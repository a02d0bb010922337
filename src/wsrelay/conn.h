#pragma once
// One relay connection after the upgrade: binary messages in both
// directions, with ping, pong and close handled underneath.
//
// One task reads (readBinary) while any number of tasks write; every frame
// is written whole under one lock, so frames never interleave.
//
// A relay that stops reading (a zero window, a black-holed path) must not
// hold the writers, and with them the engine, for ever: a frame that cannot
// be written within the stall limit closes the connection. A frame that
// cannot be read whole and well-formed closes it too, since the stream is
// then out of step.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wsrelay/frame.h"
#include "wsrelay/io.h"
#include "wsrelay/stream.h"

namespace nolvane::wsrelay {

inline constexpr Duration kWriteStallLimit = std::chrono::seconds(5);

// The reason text of a close payload: what follows the 2-byte status code.
std::string parseCloseReason(std::span<const uint8_t> payload);

class Conn {
 public:
  // br must read from stream; it may hold bytes that arrived with the
  // upgrade response. A client masks what it writes and refuses masked
  // frames it reads.
  Conn(std::unique_ptr<Stream> stream, std::unique_ptr<BufferedReader> br, bool isClient);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The payload of the next binary message. Pings are answered, pongs
  // skipped. A close frame is echoed and reported as endOfStream(); closing
  // is left to the owner. Any other error closes the connection.
  Result<std::vector<uint8_t>> readBinary();
  // As readBinary, into out (a longer message is cut to its size); returns
  // the length kept. No allocation: the relay bind's receive path.
  Result<size_t> readBinaryInto(std::span<uint8_t> out);
  // True when the next binary message is already buffered whole, so
  // readBinaryInto returns it at once. Reader's side only.
  bool binaryBuffered() const;
  // Fails with ErrorKind::Deadline and closes the connection when the frame
  // is not written within the stall limit. A deadline set with
  // setWriteDeadline only fails the write.
  Status writeBinary(std::span<const uint8_t> payload);
  // Several binary messages in one write: one TLS record when they fit.
  Status writeBinaryBatch(std::span<const std::span<const uint8_t>> payloads);
  // Sends a close frame (code 0: empty payload) and closes the stream; only
  // the first call does anything.
  Status closeWith(uint16_t code, std::string_view reason);
  Status close() { return closeWith(1000, ""); }
  // A default-constructed time point clears the deadline.
  Status setWriteDeadline(Clock::time_point t);
  Status setReadDeadline(Clock::time_point t);
  Status ping(std::span<const uint8_t> payload);
  // kWriteStallLimit unless changed (before the connection is shared).
  void setWriteStallLimit(Duration d) { stallLimit_ = d; }
  std::string remoteAddr() const { return stream_->remoteAddr(); }
  // True once closeWith or close has run.
  bool isClosed() const { return closed_; }
  // The reason of the last close frame received from the relay.
  std::string closeReason() const;

 private:
  Status writeControl(uint8_t opcode, std::span<const uint8_t> payload);
  Status writeLocked(uint8_t opcode, std::span<const uint8_t> payload);
  // Runs write under the write lock, bounded by the stall limit (or the
  // caller's deadline); a stall closes the connection.
  Status writeGuarded(const std::function<Status()>& write);
  // Closes the stream without a close frame (nothing more can be written).
  void abort();

  std::unique_ptr<Stream> stream_;
  std::unique_ptr<BufferedReader> br_;
  bool isClient_;
  std::timed_mutex writeMu_;
  FrameBuffer writeBuf_;  // under writeMu_; reused, so no allocation per batch
  std::atomic<bool> closed_{false};
  Duration stallLimit_ = kWriteStallLimit;
  std::atomic<Clock::time_point> writeDeadline_{};  // the caller's, not the stall limit
  mutable std::mutex reasonMu_;
  std::string closeReason_;
};

}  // namespace nolvane::wsrelay
