#include "wsrelay/frame.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace nolvane::wsrelay {

Error errFragmented() { return Error("wsrelay: fragmented frames not supported"); }
Error errBadOpcode() { return Error("wsrelay: unsupported opcode"); }
Error errFrameTooLarge() { return Error("wsrelay: frame payload exceeds maxFrameSize"); }

namespace {

bool knownOpcode(uint8_t op) {
  return op == opcodeBinary || op == opcodeClose || op == opcodePing || op == opcodePong;
}

Error controlTooLarge(uint64_t n) {
  return Error(fmt::format("wsrelay: control frame payload too large ({} > 125)", n));
}

}  // namespace

Result<frame> readFrame(ByteReader& r, bool mustMask) {
  uint8_t head[2];
  if (auto st = readFull(r, head); !st) return fail(st.error());

  if (uint8_t rsv = head[0] & 0x70) return failf("wsrelay: reserved bits set (rsv={:02x})", rsv);
  if (!(head[0] & 0x80)) return fail(errFragmented());
  bool masked = head[1] & 0x80;
  if (masked != mustMask)
    return fail(Error(mustMask ? "wsrelay: client frame must be masked" : "wsrelay: server frame must not be masked"));
  uint8_t opcode = head[0] & 0x0F;
  if (!knownOpcode(opcode)) return failf("{}: 0x{:x}", errBadOpcode().message(), opcode);

  uint64_t length = head[1] & 0x7F;
  if (length >= 126) {
    uint8_t ext[8];
    size_t n = length == 126 ? 2 : 8;
    if (auto st = readFull(r, std::span(ext, n)); !st) return fail(st.error());
    length = 0;
    for (size_t i = 0; i < n; ++i) length = length << 8 | ext[i];
  }
  if (length > maxFrameSize) return fail(errFrameTooLarge());
  if (opcode >= opcodeClose && length > maxControlPayload) return fail(controlTooLarge(length));

  uint8_t key[4] = {};
  if (masked)
    if (auto st = readFull(r, key); !st) return fail(st.error());
  frame f{opcode, std::vector<uint8_t>(length)};
  if (auto st = readFull(r, f.payload); !st) return fail(st.error());
  if (masked)
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
  return f;
}

namespace {

// XOR with the 4-byte key, eight bytes at a time.
void maskCopy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4]) {
  uint8_t k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  uint64_t k;
  std::memcpy(&k, k8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[i % 4];
}

}  // namespace

Status appendFrames(std::vector<uint8_t>& out, uint8_t opcode, std::span<const std::span<const uint8_t>> payloads,
                    bool mask) {
  const size_t before = out.size();
  size_t total = before;
  for (auto p : payloads) {
    if (p.size() > maxFrameSize) return fail(errFrameTooLarge());
    if (opcode >= opcodeClose && p.size() > maxControlPayload) return fail(controlTooLarge(p.size()));
    total += 14 + p.size();
  }
  out.reserve(total);
  uint8_t keys[4 * 64];
  for (size_t i = 0; i < payloads.size(); ++i) {
    // Fresh keys for up to 64 frames per call to the random source.
    if (mask && i % 64 == 0 &&
        RAND_bytes(keys, static_cast<int>(4 * std::min<size_t>(64, payloads.size() - i))) != 1) {
      out.resize(before);
      return failf("wsrelay: mask key: random source failed");
    }
    auto payload = payloads[i];
    const uint8_t* key = keys + 4 * (i % 64);
    out.push_back(0x80 | (opcode & 0x0F));
    uint8_t maskBit = mask ? 0x80 : 0;
    size_t n = payload.size();
    if (n <= 125) {
      out.push_back(maskBit | static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
      out.push_back(maskBit | 126);
      out.push_back(static_cast<uint8_t>(n >> 8));
      out.push_back(static_cast<uint8_t>(n));
    } else {
      out.push_back(maskBit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(uint64_t(n) >> shift));
    }
    size_t at = out.size();
    if (mask) {
      out.insert(out.end(), key, key + 4);
      out.resize(at + 4 + n);
      maskCopy(out.data() + at + 4, payload.data(), n, key);
    } else {
      out.insert(out.end(), payload.begin(), payload.end());
    }
  }
  return {};
}

Status writeFrame(ByteWriter& w, uint8_t opcode, std::span<const uint8_t> payload, bool mask) {
  // Header and payload go out in one write: one TCP segment or TLS record
  // per frame rather than four.
  std::vector<uint8_t> out;
  if (auto st = appendFrames(out, opcode, std::span(&payload, 1), mask); !st) return st;
  return w.write(out);
}

}  // namespace nolvane::wsrelay
