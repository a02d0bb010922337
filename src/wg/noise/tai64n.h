#pragma once
// TAI64N timestamps of handshake initiations, whitened to ~16.8 ms so they
// leak less timing; responders only compare them.
#include <array>
#include <chrono>
#include <cstdint>

namespace nolvane::wg {

using Tai64n = std::array<uint8_t, 12>;

Tai64n tai64n(std::chrono::system_clock::time_point t);
// Big-endian comparison: a later than b.
bool tai64nAfter(const Tai64n& a, const Tai64n& b);

}  // namespace nolvane::wg
