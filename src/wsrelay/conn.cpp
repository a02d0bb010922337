#include "wsrelay/conn.h"

#include <functional>

#include "wsrelay/frame.h"

#include <fmt/format.h>

namespace nolvane::wsrelay {

using namespace std::chrono_literals;

namespace {
// Kept between writes up to this size: the engine's largest batches (256
// full-size packets, about 390 KB) must not free and fault in their buffer
// every time.
constexpr size_t kKeepWriteBuffer = 1 << 20;
}

std::string parseCloseReason(std::span<const uint8_t> payload) {
  if (payload.size() < 2) return "";
  return std::string(payload.begin() + 2, payload.end());
}

Conn::Conn(std::unique_ptr<Stream> stream, std::unique_ptr<BufferedReader> br, bool isClient)
    : stream_(std::move(stream)), br_(std::move(br)), isClient_(isClient) {}

// Stream's destructor closes the socket; br_ only refers to it.
Conn::~Conn() { br_.reset(); }

Result<std::vector<uint8_t>> Conn::readBinary() {
  std::vector<uint8_t> out(kMaxFrameSize);
  auto n = readBinaryInto(out);
  if (!n) return fail(n.error());
  out.resize(*n);
  return out;
}

Result<size_t> Conn::readBinaryInto(std::span<uint8_t> out) {
  for (;;) {
    // Buffered bytes after a bad frame are not frames.
    if (closed_) return fail(closedError());
    size_t length = 0;
    auto f = readFrameInto(*br_, !isClient_, out, length);
    if (!f) {
      // Part of a frame may have been consumed: nothing after it can be trusted.
      if (!isEndOfStream(f.error())) abort();
      return fail(f.error());
    }
    switch (f->opcode) {
      case kOpcodeBinary:
        return length;
      case kOpcodeClose: {
        {
          std::lock_guard lk(reasonMu_);
          closeReason_ = parseCloseReason(f->payload);
        }
        // The echo is a courtesy; the stream's end is what the caller needs.
        (void)writeControl(kOpcodeClose, f->payload);
        return fail(endOfStream());
      }
      case kOpcodePing:
        if (auto st = writeControl(kOpcodePong, f->payload); !st) return fail(st.error());
        continue;
      default:  // pong
        continue;
    }
  }
}

bool Conn::binaryBuffered() const { return !closed_ && binaryFrameBuffered(br_->peek(), !isClient_); }

Status Conn::writeLocked(uint8_t opcode, std::span<const uint8_t> payload) {
  return writeGuarded([&] { return writeFrame(*stream_, opcode, payload, isClient_); });
}

Status Conn::writeGuarded(const std::function<Status()>& write) {
  // A writer ahead of us that is stuck closes the connection at its own
  // stall limit; waiting longer than that gains nothing.
  std::unique_lock lk(writeMu_, std::defer_lock);
  if (!lk.try_lock_for(stallLimit_)) return fail(timeoutError());
  if (closed_) return fail(closedError());
  auto stallAt = Clock::now() + stallLimit_;
  auto own = writeDeadline_.load();
  bool stallFirst = own == Clock::time_point{} || stallAt < own;
  stream_->setWriteDeadline(stallFirst ? stallAt : own);
  auto st = write();
  if (st || !st.error().is(ErrorKind::Deadline) || !stallFirst) return st;
  abort();  // before unlocking: a waiting writer must find the connection closed
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stallLimit_).count();
  std::string limit = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  return fail(Error(fmt::format("wsrelay: write stalled for {}, connection closed", limit), ErrorKind::Deadline));
}

void Conn::abort() {
  if (closed_.exchange(true)) return;
  (void)stream_->close();
}

Status Conn::writeBinary(std::span<const uint8_t> payload) { return writeLocked(kOpcodeBinary, payload); }

Status Conn::writeBinaryBatch(std::span<const std::span<const uint8_t>> payloads) {
  return writeGuarded([&]() -> Status {
    writeBuf_.clear();
    if (auto st = appendFrames(writeBuf_, kOpcodeBinary, payloads, isClient_); !st) return st;
    auto st = stream_->write(std::span<const uint8_t>(writeBuf_.data(), writeBuf_.size()));
    // A rare huge batch should not pin its memory for the connection's life.
    if (writeBuf_.capacity() > kKeepWriteBuffer) FrameBuffer().swap(writeBuf_);
    return st;
  });
}

Status Conn::writeControl(uint8_t opcode, std::span<const uint8_t> payload) { return writeLocked(opcode, payload); }

Status Conn::ping(std::span<const uint8_t> payload) { return writeControl(kOpcodePing, payload); }

Status Conn::closeWith(uint16_t code, std::string_view reason) {
  if (closed_.exchange(true)) return {};
  std::vector<uint8_t> payload;
  if (code != 0) {
    payload = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    payload.insert(payload.end(), reason.begin(), reason.end());
  }
  Status first;
  // A writer stuck on a relay that stopped reading holds the lock; closing
  // must still end, so after a short wait the close frame is skipped and
  // closing the stream releases that writer.
  std::unique_lock lk(writeMu_, 2s);
  if (lk.owns_lock()) {
    stream_->setWriteDeadline(Clock::now() + 2s);
    first = writeFrame(*stream_, kOpcodeClose, payload, isClient_);
    lk.unlock();
  } else {
    first = fail(timeoutError());
  }
  auto st = stream_->close();
  if (first) return st;
  return first;
}

Status Conn::setWriteDeadline(Clock::time_point t) {
  writeDeadline_ = t;
  return {};
}

Status Conn::setReadDeadline(Clock::time_point t) {
  stream_->setReadDeadline(t);
  return {};
}

std::string Conn::closeReason() const {
  std::lock_guard lk(reasonMu_);
  return closeReason_;
}

}  // namespace nolvane::wsrelay
