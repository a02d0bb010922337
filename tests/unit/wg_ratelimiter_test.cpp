// The handshake rate limiter: which sources share a bucket, and refilling.
#include <gtest/gtest.h>

#include "wg/device/ratelimiter.h"

using namespace nolvane::wg;

namespace {
IpAddr ip(const char* text) { return *parseIp(text); }
}  // namespace

TEST(WgRateLimiter, IPv6SendersShareABucketPerSlash64) {
  struct {
    const char *first, *second;
    bool shared;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db8:ffff:2::1", false},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      // The same first bytes in another family are another source.
      {"32.1.13.184", "2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    RateLimiter rl;
    TimePoint now(std::chrono::hours(1));
    for (int i = 0; i < 5; i++) EXPECT_TRUE(rl.allow(ip(c.first), now)) << "burst " << i;
    EXPECT_FALSE(rl.allow(ip(c.first), now)) << "past the burst";
    EXPECT_EQ(rl.allow(ip(c.second), now), !c.shared);
    // 50 ms buys one more handshake.
    EXPECT_TRUE(rl.allow(ip(c.first), now + std::chrono::milliseconds(50)));
  }
}
