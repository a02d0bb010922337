#pragma once
// Per-source-IP token bucket for handshakes while under load: 20 per
// second with a burst of 5.
#include <map>
#include <mutex>

#include "wg/clock.h"
#include "wg/endpoint.h"

namespace nolvane::wg {

class RateLimiter {
 public:
  bool allow(const IpAddr& ip, TimePoint now);
  // Forgets sources idle for a second (called from the timer loop).
  void collect(TimePoint now);

 private:
  struct Bucket {
    int64_t tokens;
    TimePoint last;
  };
  std::mutex mu_;
  std::map<std::array<uint8_t, 17>, Bucket> buckets_;
};

}  // namespace nolvane::wg
