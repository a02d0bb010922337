#include <gtest/gtest.h>

#include "agent/ticker.h"

namespace nolvane::agent {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, FiresEachPeriodOnTheGrid) {
  Clock::time_point t0{};
  Ticker t(2s, t0);
  EXPECT_FALSE(t.due(t0 + 1999ms));
  EXPECT_TRUE(t.due(t0 + 2s));
  t.fired(t0 + 2100ms);  // a step that took 100 ms does not shift the grid
  EXPECT_EQ(t.next(), t0 + 4s);
}

TEST(Ticker, MissedPeriodsCollapseIntoOnePendingFiring) {
  Clock::time_point t0{};
  Ticker fast(2s, t0);
  // A slow step ran from 1 s to 9.5 s: the firings at 2, 4, 6 and 8 s were
  // missed; one is still pending and fires at once.
  EXPECT_TRUE(fast.due(t0 + 9500ms));
  fast.fired(t0 + 9500ms);
  EXPECT_EQ(fast.next(), t0 + 10s);
  EXPECT_FALSE(fast.due(t0 + 9600ms));

  // Exactly on a boundary: that boundary counts as passed.
  Ticker edge(3s, t0);
  edge.fired(t0 + 9s);
  EXPECT_EQ(edge.next(), t0 + 12s);
}

}  // namespace
}  // namespace nolvane::agent
