/*
 * Builds a 12-byte big-endian stamp of a time, seconds then coarsened nanoseconds, so comparing
 * the bytes in order compares the times.
 */
#include "wg/noise/tai64n.h"

#include <cstring>

namespace nolvane::wg {

Tai64n tai64n(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = 0x400000000000000aULL + static_cast<uint64_t>(ns / 1000000000);
  // Clearing the low 24 bits rounds down to a multiple of 16,777,216 ns: 20,000,000 becomes
  // 16,777,216.
  uint32_t nanos = static_cast<uint32_t>(ns % 1000000000) & ~uint32_t{0xffffff};
  Tai64n out;
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

// Compares bytes, not the numbers they encode.
bool tai64nAfter(const Tai64n& a, const Tai64n& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

}  // namespace nolvane::wg
