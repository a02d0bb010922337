// Timers driven by a manual clock: retransmission and giving up, passive
// and persistent keepalives, rekey by age, and sessions rejected when old.
#include <gtest/gtest.h>

#include "wg_pair.h"

using namespace nolvane::wg;
using namespace nolvane::wg::testing;
using namespace std::chrono_literals;

namespace {
// Waits until no datagram has moved for a moment, so the devices' own
// threads have caught up with the clock.
void settle(DevicePair& p) {
  size_t last = SIZE_MAX;
  for (int i = 0; i < 200; i++) {
    size_t n;
    {
      std::lock_guard l(p.net->mu);
      n = p.net->log.size();
    }
    if (n == last) return;
    last = n;
    std::this_thread::sleep_for(15ms);
  }
}

// Moves the clock in steps, running the timers after each.
void advance(DevicePair& p, std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
  for (auto t = 0ms; t < total; t += step) {
    settle(p);
    p.clock->advance(step);
    p.a->runTimers();
    p.b->runTimers();
  }
  settle(p);
}

size_t keepalives(DevicePair& p, const Endpoint& from) {
  size_t n = 0;
  for (auto& d : p.net->sent(kTransport, from)) n += d.data.size() == 32;
  return n;
}
}  // namespace

TEST(WgTimers, RetransmitsTwentyInitiationsThenGivesUp) {
  DevicePair p(true);
  p.net->blackhole = true;
  p.tunA->toDevice.push(ipv4Packet("10.9.0.1", "10.9.0.2", 10));
  ASSERT_TRUE(p.sentAtLeast(kInitiation, p.addrA, 1));
  std::vector<size_t> counts;
  for (int i = 0; i < 25; i++) {
    advance(p, 5400ms, 5400ms);  // REKEY_TIMEOUT plus the largest jitter
    counts.push_back(p.net->count(kInitiation, p.addrA));
  }
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(counts[17], 19u);
  EXPECT_EQ(counts[18], 20u);
  EXPECT_EQ(counts.back(), 20u);
  // Every attempt uses a fresh sender index.
  std::set<uint32_t> indices;
  for (auto& d : p.net->sent(kInitiation, p.addrA)) indices.insert(readLe32(d.data.data() + 4));
  EXPECT_EQ(indices.size(), 20u);
}

TEST(WgTimers, InitiationsAreSpacedByRekeyTimeout) {
  DevicePair p(true);
  p.net->blackhole = true;
  p.tunA->toDevice.push(ipv4Packet("10.9.0.1", "10.9.0.2", 10));
  ASSERT_TRUE(p.sentAtLeast(kInitiation, p.addrA, 1));
  advance(p, 4900ms);
  p.tunA->toDevice.push(ipv4Packet("10.9.0.1", "10.9.0.2", 10));  // more traffic does not hurry it
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.net->count(kInitiation, p.addrA), 1u);
  advance(p, 500ms);
  EXPECT_TRUE(p.sentAtLeast(kInitiation, p.addrA, 2));
}

TEST(WgTimers, PassiveKeepaliveTenSecondsAfterUnansweredData) {
  DevicePair p(true);
  ASSERT_TRUE(p.aToB());
  ASSERT_TRUE(eventually([&] { return keepalives(p, p.addrA) == 0 && p.net->count(kTransport, p.addrA) >= 1; }));
  size_t before = keepalives(p, p.addrB);
  advance(p, 9800ms);
  EXPECT_EQ(keepalives(p, p.addrB), before);
  advance(p, 300ms);
  EXPECT_TRUE(eventually([&] { return keepalives(p, p.addrB) == before + 1; }));
}

TEST(WgTimers, PersistentKeepaliveKeepsTheLinkWarm) {
  DevicePair p(true, "persistent_keepalive_interval=25\n");
  // Switched on while up: a handshake starts at once, without traffic.
  ASSERT_TRUE(p.sentAtLeast(kInitiation, p.addrA, 1));
  ASSERT_TRUE(eventually([&] { return keepalives(p, p.addrA) >= 1; }));  // session confirmation
  size_t before = keepalives(p, p.addrA);
  advance(p, 24800ms);
  EXPECT_EQ(keepalives(p, p.addrA), before);
  advance(p, 400ms);
  EXPECT_TRUE(eventually([&] { return keepalives(p, p.addrA) == before + 1; }));
  EXPECT_EQ(field(*p.a->ipcGet(), "persistent_keepalive_interval"), "25");
}

TEST(WgTimers, InitiatorRekeysAfterTwoMinutes) {
  DevicePair p(true);
  ASSERT_TRUE(p.aToB());
  ASSERT_TRUE(p.bToA());
  advance(p, 60s, 1s);
  ASSERT_TRUE(p.aToB());
  EXPECT_EQ(p.net->count(kInitiation, p.addrA), 1u);
  uint32_t oldIndex = readLe32(p.net->sent(kTransport, p.addrA).back().data.data() + 4);
  advance(p, 61s, 1s);
  // Sending on a session older than REKEY_AFTER_TIME starts a new handshake;
  // the packet itself still goes out on the old session.
  ASSERT_TRUE(p.aToB());
  EXPECT_TRUE(p.sentAtLeast(kInitiation, p.addrA, 2));
  EXPECT_TRUE(eventually([&] { return p.net->count(kResponse, p.addrB) == 2; }));
  // A reads B's response on its own receive thread; from then on it sends
  // on the new session.
  EXPECT_TRUE(eventually([&] {
    return p.aToB() && readLe32(p.net->sent(kTransport, p.addrA).back().data.data() + 4) != oldIndex;
  }));
  ASSERT_TRUE(p.bToA());
}

TEST(WgTimers, SessionsExpireAfterRejectTime) {
  DevicePair p(true);
  ASSERT_TRUE(p.aToB());
  auto old = p.net->sent(kTransport, p.addrA).back().data;
  // Silence past REJECT_AFTER_TIME (the responder does not rekey on age).
  advance(p, 181s, 1s);
  // Replaying a datagram of the old session is refused even if unseen.
  p.net->deliver(Datagram{old, p.addrA, p.addrB});
  EXPECT_FALSE(p.tunB->fromDevice.pop(200ms));
  size_t before = p.net->count(kInitiation, p.addrB);
  ASSERT_TRUE(p.bToA());  // B must handshake anew to send
  EXPECT_EQ(p.net->count(kInitiation, p.addrB), before + 1);
}
