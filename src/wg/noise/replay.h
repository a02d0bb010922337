#pragma once
// Sliding-window replay filter of received transport counters: a ring of
// 128 64-bit words, accepting counters up to 8128 below the highest seen.
#include <array>
#include <cstdint>

namespace nolvane::wg {

class ReplayFilter {
 public:
  static constexpr uint64_t kWindowSize = (128 - 1) * 64;

  // True (and records it) if the counter is fresh; false if seen, too old or
  // past the message limit.
  bool accept(uint64_t counter, uint64_t limit);
  void reset();

 private:
  static constexpr uint64_t kWords = 128;
  uint64_t last_ = 0;
  std::array<uint64_t, kWords> ring_{};
};

}  // namespace nolvane::wg
