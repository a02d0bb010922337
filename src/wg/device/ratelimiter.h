#pragma once
// Per-source token bucket for handshakes while under load: 20 per second
// with a burst of 5. A source is an IPv4 address or an IPv6 /64.
#include <map>
#include <mutex>

#include "wg/device/clock.h"
#include "wg/conn/endpoint.h"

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
  std::map<std::array<uint8_t, 9>, Bucket> buckets_;  // family, then at most 8 address bytes
};

}  // namespace nolvane::wg
