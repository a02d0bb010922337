#pragma once
// BLAKE2s (RFC 7693), sequential mode: plain or keyed, digests of 1 to 32
// bytes. Small and dependency-free; the handshake hashes only a few short
// messages.
#include <cstddef>
#include <cstdint>
#include <span>

namespace nolvane::wg {

class Blake2s {
 public:
  static constexpr size_t kBlockSize = 64;
  static constexpr size_t kMaxDigest = 32;
  static constexpr size_t kMaxKey = 32;

  // outLen in [1, 32]; key at most 32 bytes (empty: unkeyed).
  explicit Blake2s(size_t outLen, std::span<const uint8_t> key = {});
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;

  void update(std::span<const uint8_t> data);
  // Writes outLen bytes to out; the object is spent afterwards.
  void final(uint8_t* out);

 private:
  void compress(bool last);

  uint32_t h_[8];
  uint32_t t_[2] = {0, 0};
  uint8_t buf_[kBlockSize];
  size_t bufLen_ = 0;
  size_t outLen_;
};

}  // namespace nolvane::wg
