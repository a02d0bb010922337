#pragma once
// The relay's subset of WebSocket framing: unfragmented binary frames plus
// close, ping and pong. No text frames, no fragmentation, no extensions.
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <span>
#include <vector>

#include "base/error.h"
#include "wsrelay/io.h"

namespace nolvane::wsrelay {

inline constexpr uint8_t kOpcodeBinary = 2;
inline constexpr uint8_t kOpcodeClose = 8;
inline constexpr uint8_t kOpcodePing = 9;
inline constexpr uint8_t kOpcodePong = 10;
// Largest payload of one frame; one WireGuard datagram always fits.
inline constexpr size_t kMaxFrameSize = 65536;
inline constexpr size_t kMaxControlPayload = 125;

Error errFragmented();
Error errBadOpcode();
Error errFrameTooLarge();

struct Frame {
  uint8_t opcode = 0;
  std::vector<uint8_t> payload;  // unmasked
};

// Reads one frame. mustMask: incoming frames must carry a mask (the server's
// side); a client passes false, and a masked frame is then refused.
Result<Frame> readFrame(ByteReader& r, bool mustMask);
// As readFrame, but a binary frame's payload goes straight into out (what
// does not fit is read and dropped) and its kept length into binaryLength;
// the returned frame's payload is then empty. Other frames as readFrame.
Result<Frame> readFrameInto(ByteReader& r, bool mustMask, std::span<uint8_t> out, size_t& binaryLength);
// True when b starts with a whole, well-formed binary frame, so reading it
// from a buffer holding b neither blocks nor fails.
bool binaryFrameBuffered(std::span<const uint8_t> b, bool mustMask);

// Writes one frame with the shortest length form, in a single write. With
// mask, a fresh random key per frame; the caller's payload is never changed.
Status writeFrame(ByteWriter& w, uint8_t opcode, std::span<const uint8_t> payload, bool mask);
// Bytes that growing a vector leaves uninitialised, for buffers that are
// written whole right after they grow.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using FrameBuffer = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

// Appends one frame per payload to out, as writeFrame would write each, so
// a writer can send many frames in one write. On an error out is left as it
// was.
Status appendFrames(std::vector<uint8_t>& out, uint8_t opcode, std::span<const std::span<const uint8_t>> payloads,
                    bool mask);
Status appendFrames(FrameBuffer& out, uint8_t opcode, std::span<const std::span<const uint8_t>> payloads, bool mask);

}  // namespace nolvane::wsrelay
