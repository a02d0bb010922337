#pragma once
// A periodic timer for a single-threaded loop that keeps at most one
// pending firing: periods missed while a slow step ran collapse into one,
// so a slow step delays the others but never makes them pile up.
#include "base/context.h"

namespace nolvane::agent {

class Ticker {
 public:
  // The first firing comes one period after start.
  Ticker(Duration period, Clock::time_point start) : period_(period), next_(start + period) {}

  Clock::time_point next() const { return next_; }
  bool due(Clock::time_point now) const { return now >= next_; }

  // Called after the firing was handled at `now`: the next one is the
  // following period boundary, or the first one after now if several passed.
  void fired(Clock::time_point now) {
    next_ += period_;
    if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
  }

 private:
  Duration period_;
  Clock::time_point next_;
};

}  // namespace nolvane::agent
