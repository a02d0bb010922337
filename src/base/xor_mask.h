#pragma once
// The WebSocket frame mask: bytes XORed with a 4-byte key that repeats from
// the payload's first byte. Every relayed byte passes through it once on
// each side, so it runs 32 bytes a step where the CPU allows.
#include <cstddef>
#include <cstdint>

namespace nolvane {

// out[i] = in[i] ^ key[i % 4] for i < n; out may be in (masking in place).
void xorMask(uint8_t* out, const uint8_t* in, size_t n, const uint8_t key[4]);

}  // namespace nolvane
