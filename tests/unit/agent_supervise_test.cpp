#include <gtest/gtest.h>

#include "agent/supervise.h"

namespace nolvane::agent {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;
using Lines = std::vector<std::string>;

TEST(HandshakeReport, WaitingThenFirstThenOk) {
  bool first = false;
  SysTime warned{};
  SysTime now(1'800'000'000s);
  EXPECT_EQ(handshakeReport(SysTime{}, now, "", first, warned), Lines{"hub: waiting for first handshake"});
  EXPECT_FALSE(first);
  EXPECT_EQ(handshakeReport(now - 5s, now, "172.31.0.1:51820", first, warned),
            (Lines{"hub: first handshake OK (endpoint=172.31.0.1:51820)", "hub: handshake OK · last contact 5s ago"}));
  EXPECT_TRUE(first);
  // Exactly 180 seconds is still OK; the age is cut to whole seconds.
  EXPECT_EQ(handshakeReport(now - 180s - 900ms, now, "", first, warned),
            Lines{"hub: handshake OK · last contact 3m0s ago"});
  EXPECT_EQ(warned, SysTime{});
}

TEST(HandshakeReport, StaleWarningAtOnceThenAtMostEveryFiveMinutes) {
  bool first = true;
  SysTime warned{};
  SysTime hs(1'800'000'000s);
  auto stale = [&](std::chrono::seconds after) { return handshakeReport(hs, hs + after, "", first, warned); };
  auto at181 = stale(181s);
  ASSERT_EQ(at181.size(), 3u);
  EXPECT_EQ(at181[0], "WARN: hub: handshake stale by 3m1s — tunnel may be silently broken");
  EXPECT_EQ(at181[2], "WARN:   change, hub-side rotation, or NAT timeout. Recovering at next tick.");
  EXPECT_TRUE(stale(211s).empty());
  EXPECT_TRUE(stale(481s).empty());  // exactly 300 s after the warning
  EXPECT_EQ(stale(482s).size(), 3u);
  EXPECT_EQ(warned, hs + 482s);
}

TEST(NetFingerprint, LeavesOutTheNamedInterfaceAndIsSorted) {
  // Loopback is always left out; whatever else this host has is sorted.
  std::string all = netFingerprint("");
  EXPECT_EQ(all.find("lo="), std::string::npos);
  std::vector<std::string> items;
  for (size_t i = 0; i < all.size();) {
    size_t j = all.find(',', i);
    items.push_back(all.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
  if (!items.empty() && !all.empty()) {
    std::string name = items.front().substr(0, items.front().find('='));
    EXPECT_EQ(netFingerprint(name).find(name + "="), std::string::npos);
  }
}

}  // namespace
}  // namespace nolvane::agent
