// Replay window edges: the first counter, duplicates, the far edge of the
// window, jumps that clear the ring, and the message limit.
#include <gtest/gtest.h>

#include "wg/noise/messages.h"
#include "wg/noise/replay.h"

using nolvane::wg::kRejectAfterMessages;
using nolvane::wg::ReplayFilter;

TEST(WgReplay, WindowEdges) {
  constexpr uint64_t kWindow = ReplayFilter::kWindowSize;  // 8128
  ASSERT_EQ(kWindow, 8128u);
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  // One filter, fed in order; each step's expectation depends on the ones before.
  const Step steps[] = {
      {0, true},  {0, false}, {1, true}, {1, false},  // the first counter once, duplicates never
      {9, true},  {8, true},  {7, true}, {7, false},  // out of order inside the window
      {kWindow + 9, true},
      {9, false},           // exactly kWindow below, seen before
      {8, false},           // kWindow + 1 below: outside
      {10, true},           // kWindow - 1 below, new
      {kWindow * 3, true},  // a jump past the whole ring clears it
      {kWindow * 2, true},  // exactly kWindow below, new
      {kWindow * 2, false},
      {kWindow * 2 - 1, false},
      {kWindow * 3 - 1, true},
      {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages, false},  // the message limit
      {kRejectAfterMessages - 2, true},
  };
  ReplayFilter f;
  for (auto s : steps) EXPECT_EQ(f.accept(s.counter, kRejectAfterMessages), s.accepted) << "counter " << s.counter;
}

TEST(WgReplay, JumpAcrossRingClearsOldBits) {
  ReplayFilter f;
  for (uint64_t i = 0; i < 200; i++) ASSERT_TRUE(f.accept(i, kRejectAfterMessages));
  // 128 words later the ring has wrapped; stale bits must not reject.
  uint64_t far = 128 * 64 + 5;
  EXPECT_TRUE(f.accept(far, kRejectAfterMessages));
  for (uint64_t i = far - 60; i < far; i++) EXPECT_TRUE(f.accept(i, kRejectAfterMessages)) << i;
  EXPECT_FALSE(f.accept(far, kRejectAfterMessages));
  f.reset();
  EXPECT_TRUE(f.accept(0, kRejectAfterMessages));
}
