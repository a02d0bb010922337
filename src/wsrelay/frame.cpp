/*
 * Encodes and decodes WebSocket frames for the relay. Only whole frames (FIN set) with opcode
 * binary, close, ping or pong are accepted, and the mask bit must match the side doing the
 * reading. readHead parses and checks a header. readFrame copies any payload into a new vector,
 * while readFrameInto puts binary payloads into the caller's buffer, and binaryFrameBuffered tests
 * buffered bytes without consuming them. On the writing side, appendFramesTo lays many frames into
 * one buffer and writeFrame sends a single frame in one write.
 */
#include "wsrelay/frame.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/xor_mask.h"

namespace nolvane::wsrelay {

Error errFragmented() { return Error("wsrelay: fragmented frames not supported"); }
Error errBadOpcode() { return Error("wsrelay: unsupported opcode"); }
Error errFrameTooLarge() { return Error("wsrelay: frame payload exceeds maxFrameSize"); }

namespace {

bool knownOpcode(uint8_t op) {
  return op == kOpcodeBinary || op == kOpcodeClose || op == kOpcodePing || op == kOpcodePong;
}

Error controlTooLarge(uint64_t n) {
  return Error(fmt::format("wsrelay: control frame payload too large ({} > 125)", n));
}

}  // namespace

namespace {

struct FrameHead {
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t key[4] = {};
  uint64_t length = 0;
};

Result<FrameHead> readHead(ByteReader& r, bool mustMask) {
  uint8_t head[2];
  if (auto st = readFull(r, head); !st) return fail(st.error());

  // Bits 0x70 are the three reserved bits; with no extension in use, any of them being set is an
  // error.
  if (uint8_t rsv = head[0] & 0x70) return failf("wsrelay: reserved bits set (rsv={:02x})", rsv);
  if (!(head[0] & 0x80)) return fail(errFragmented());
  FrameHead h;
  h.masked = head[1] & 0x80;
  if (h.masked != mustMask)
    return fail(Error(mustMask ? "wsrelay: client frame must be masked" : "wsrelay: server frame must not be masked"));
  h.opcode = head[0] & 0x0F;
  if (!knownOpcode(h.opcode)) return failf("{}: 0x{:x}", errBadOpcode().message(), h.opcode);

  h.length = head[1] & 0x7F;
  // 126 means a 2-byte big-endian length follows and 127 an 8-byte one; for example, 126 followed
  // by 0x01 0x2C gives 300.
  if (h.length >= 126) {
    uint8_t ext[8];
    size_t n = h.length == 126 ? 2 : 8;
    if (auto st = readFull(r, std::span(ext, n)); !st) return fail(st.error());
    h.length = 0;
    for (size_t i = 0; i < n; ++i) h.length = h.length << 8 | ext[i];
  }
  if (h.length > kMaxFrameSize) return fail(errFrameTooLarge());
  // Close, ping and pong sort above binary, so opcode >= kOpcodeClose selects the control frames,
  // which are capped at kMaxControlPayload.
  if (h.opcode >= kOpcodeClose && h.length > kMaxControlPayload) return fail(controlTooLarge(h.length));
  if (h.masked)
    if (auto st = readFull(r, h.key); !st) return fail(st.error());
  return h;
}

void unmask(std::span<uint8_t> p, const uint8_t key[4]) { xorMask(p.data(), p.data(), p.size(), key); }

}  // namespace

Result<Frame> readFrame(ByteReader& r, bool mustMask) {
  auto h = readHead(r, mustMask);
  if (!h) return fail(h.error());
  Frame f{h->opcode, std::vector<uint8_t>(h->length)};
  if (auto st = readFull(r, f.payload); !st) return fail(st.error());
  if (h->masked) unmask(f.payload, h->key);
  return f;
}

Result<Frame> readFrameInto(ByteReader& r, bool mustMask, std::span<uint8_t> out, size_t& binaryLength) {
  auto h = readHead(r, mustMask);
  if (!h) return fail(h.error());
  Frame f{h->opcode, {}};
  if (h->opcode != kOpcodeBinary) {
    f.payload.resize(h->length);
    if (auto st = readFull(r, f.payload); !st) return fail(st.error());
    if (h->masked) unmask(f.payload, h->key);
    return f;
  }
  // A binary payload longer than out is cut: with a 2000-byte payload and a 1500-byte out, 1500
  // bytes are kept and 500 are read through sink.
  size_t keep = std::min<size_t>(h->length, out.size());
  if (auto st = readFull(r, out.first(keep)); !st) return fail(st.error());
  if (h->masked) unmask(out.first(keep), h->key);
  // What does not fit is read and dropped, so the stream stays in step.
  uint8_t sink[512];
  for (size_t left = h->length - keep; left > 0;) {
    size_t n = std::min(left, sizeof sink);
    if (auto st = readFull(r, std::span(sink, n)); !st) return fail(st.error());
    left -= n;
  }
  binaryLength = keep;
  return f;
}

bool binaryFrameBuffered(std::span<const uint8_t> b, bool mustMask) {
  // Requires the exact first byte FIN|binary, so reserved bits or any other opcode answer false
  // and leave the frame to readFrameInto.
  if (b.size() < 2 || b[0] != (0x80 | kOpcodeBinary) || bool(b[1] & 0x80) != mustMask) return false;
  uint64_t length = b[1] & 0x7F;
  size_t head = 2;
  if (length >= 126) {
    size_t n = length == 126 ? 2 : 8;
    if (b.size() < head + n) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = length << 8 | b[head + i];
    head += n;
  }
  // Masked frames carry a 4-byte key between the length and the payload.
  if (mustMask) head += 4;
  // The length is checked first, so head + length is only summed for a bounded length.
  return length <= kMaxFrameSize && b.size() >= head + length;
}

namespace {

template <class Buffer>
Status appendFramesTo(Buffer& out, uint8_t opcode, std::span<const std::span<const uint8_t>> payloads, bool mask) {
  const size_t before = out.size();
  // Each frame costs 2, 4 or 10 header bytes by payload size, plus 4 for a mask key; a masked
  // 200-byte payload takes 4 + 4 + 200 = 208. All checks run before out grows, so a rejected
  // payload leaves out unchanged.
  size_t total = before;
  for (auto p : payloads) {
    if (p.size() > kMaxFrameSize) return fail(errFrameTooLarge());
    if (opcode >= kOpcodeClose && p.size() > kMaxControlPayload) return fail(controlTooLarge(p.size()));
    total += (p.size() <= 125 ? 2 : p.size() <= 0xFFFF ? 4 : 10) + (mask ? 4 : 0) + p.size();
  }
  // Sized once; every byte is then written exactly once, the payload masked
  // on its way in.
  out.resize(total);
  uint8_t* at = out.data() + before;
  uint8_t keys[4 * 64];
  for (size_t i = 0; i < payloads.size(); ++i) {
    // Fresh keys for up to 64 frames per call to the random source.
    if (mask && i % 64 == 0 &&
        RAND_bytes(keys, static_cast<int>(4 * std::min<size_t>(64, payloads.size() - i))) != 1) {
      // Undoes the resize, so out holds only what it held before the call.
      out.resize(before);
      return failf("wsrelay: mask key: random source failed");
    }
    auto payload = payloads[i];
    *at++ = 0x80 | (opcode & 0x0F);
    uint8_t maskBit = mask ? 0x80 : 0;
    size_t n = payload.size();
    if (n <= 125) {
      *at++ = maskBit | static_cast<uint8_t>(n);
    } else if (n <= 0xFFFF) {
      *at++ = maskBit | 126;
      *at++ = static_cast<uint8_t>(n >> 8);
      *at++ = static_cast<uint8_t>(n);
    } else {
      *at++ = maskBit | 127;
      // Eight bytes, most significant first.
      for (int shift = 56; shift >= 0; shift -= 8) *at++ = static_cast<uint8_t>(uint64_t(n) >> shift);
    }
    if (mask) {
      const uint8_t* key = keys + 4 * (i % 64);
      std::memcpy(at, key, 4);
      // Masks straight from the caller's payload into place after the key, so each payload byte is
      // copied only once.
      xorMask(at + 4, payload.data(), n, key);
      at += 4 + n;
    } else {
      if (n > 0) std::memcpy(at, payload.data(), n);
      at += n;
    }
  }
  return {};
}

}  // namespace

Status appendFrames(std::vector<uint8_t>& out, uint8_t opcode, std::span<const std::span<const uint8_t>> payloads,
                    bool mask) {
  return appendFramesTo(out, opcode, payloads, mask);
}

Status appendFrames(FrameBuffer& out, uint8_t opcode, std::span<const std::span<const uint8_t>> payloads, bool mask) {
  return appendFramesTo(out, opcode, payloads, mask);
}

Status writeFrame(ByteWriter& w, uint8_t opcode, std::span<const uint8_t> payload, bool mask) {
  // Header and payload go out in one write: one TCP segment or TLS record
  // per frame rather than four.
  std::vector<uint8_t> out;
  if (auto st = appendFrames(out, opcode, std::span(&payload, 1), mask); !st) return st;
  return w.write(out);
}

}  // namespace nolvane::wsrelay
