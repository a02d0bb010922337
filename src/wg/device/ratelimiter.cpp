#include "wg/device/ratelimiter.h"

#include <cstring>

namespace nolvane::wg {

namespace {
constexpr int64_t kPacketCost = 1000000000 / 20;  // ns per handshake at 20/s
constexpr int64_t kMaxTokens = kPacketCost * 5;   // burst of 5
constexpr size_t kMaxSources = 1 << 16;
}  // namespace

bool RateLimiter::allow(const IpAddr& ip, TimePoint now) {
  // One IPv6 host usually holds a whole /64 and can pick any address in
  // it: its sources share one bucket, or each new address would be a new burst.
  std::array<uint8_t, 9> key{};
  key[0] = static_cast<uint8_t>(ip.family);
  std::memcpy(key.data() + 1, ip.bytes.data(), std::min<size_t>(ip.size(), 8));
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxSources) return false;
    buckets_.emplace(key, Bucket{kMaxTokens - kPacketCost, now});
    return true;
  }
  auto& b = it->second;
  b.tokens = std::min(kMaxTokens, b.tokens + std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count());
  b.last = now;
  if (b.tokens < kPacketCost) return false;
  b.tokens -= kPacketCost;
  return true;
}

void RateLimiter::collect(TimePoint now) {
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > std::chrono::seconds(1); });
}

}  // namespace nolvane::wg
