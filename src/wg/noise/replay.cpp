/*
 * Each counter is recorded as bit (counter mod 64) of ring word (counter / 64 mod 128).
 */
#include "wg/noise/replay.h"

namespace nolvane::wg {

bool ReplayFilter::accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t word = counter >> 6;
  if (counter > last_) {
    uint64_t current = last_ >> 6;
    uint64_t diff = word - current;
    if (diff > kWords) diff = kWords;
    // Moving forward clears the words passed over, at most all 128. For example, a move from last
    // 100 to 200 clears words 2 and 3.
    for (uint64_t i = 1; i <= diff; i++) ring_[(current + i) % kWords] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter & 63);
  uint64_t& w = ring_[word % kWords];
  if (w & bit) return false;
  w |= bit;
  return true;
}

void ReplayFilter::reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace nolvane::wg
