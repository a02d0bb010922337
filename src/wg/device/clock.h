#pragma once
// The engine reads time only through a Clock, so tests can drive timers.
#include <atomic>
#include <chrono>

namespace nolvane::wg {

using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const { return std::chrono::steady_clock::now(); }
  virtual WallTime wallNow() const { return std::chrono::system_clock::now(); }
};

// A clock that moves only when told to; both readings move together.
class ManualClock : public Clock {
 public:
  TimePoint now() const override { return start_ + std::chrono::nanoseconds(offset_.load()); }
  WallTime wallNow() const override { return wallStart_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  TimePoint start_ = TimePoint(std::chrono::hours(24));
  WallTime wallStart_ = WallTime(std::chrono::seconds(1700000000));
  std::atomic<int64_t> offset_{0};
};

}  // namespace nolvane::wg
