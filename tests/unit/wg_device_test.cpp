// Two whole devices in one process over an in-memory network: handshake,
// data both ways, statistics, cryptokey routing, bad input, re-binding.
#include <gtest/gtest.h>

#include <future>

#include "wg/device/allowed_ips.h"
#include "wg/device/peer.h"
#include "wg_pair.h"

using namespace nolvane::wg;
using namespace nolvane::wg::testing;

TEST(WgDevice, HandshakeAndDataBothWays) {
  DevicePair p;
  auto sent = ipv4Packet("10.9.0.1", "10.9.0.2", 100);
  auto got = DevicePair::carry(*p.tunA, *p.tunB, sent);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sent);  // padding removed, bytes intact
  auto back = ipv4Packet("10.9.0.2", "10.9.0.1", 1392);
  got = DevicePair::carry(*p.tunB, *p.tunA, back);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);

  // One initiation from A, one response from B.
  EXPECT_EQ(p.net->count(kInitiation, p.addrA), 1u);
  EXPECT_EQ(p.net->count(kResponse, p.addrB), 1u);
  // Data datagrams: 32 + content padded to 16 (120 -> 128; 1412 -> 1420, capped at the MTU).
  auto data = p.net->sent(kTransport, p.addrA);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data[0].data.size(), 32u + 128u);
  auto dataB = p.net->sent(kTransport, p.addrB);
  ASSERT_FALSE(dataB.empty());
  EXPECT_EQ(dataB[0].data.size(), 32u + 1420u);

  // Counters move right after each send returns; let the last one land.
  ASSERT_TRUE(eventually([&] {
    auto ga = *p.a->ipcGet(), gb = *p.b->ipcGet();
    return field(gb, "rx_bytes") == field(ga, "tx_bytes") && field(ga, "rx_bytes") == field(gb, "tx_bytes");
  }));
  auto ga = *p.a->ipcGet(), gb = *p.b->ipcGet();
  EXPECT_EQ(field(ga, "endpoint"), "10.0.0.2:2");
  EXPECT_EQ(field(gb, "endpoint"), "10.0.0.1:1");  // learned from the initiation
  EXPECT_GT(std::stoll(field(ga, "last_handshake_time_sec")), 0);
  EXPECT_GT(std::stoll(field(gb, "last_handshake_time_sec")), 0);
  EXPECT_GE(std::stoull(field(ga, "tx_bytes")), 148u + 160u);
  EXPECT_EQ(field(ga, "listen_port"), "1");

  // The typed statistics say what the configuration text says.
  auto stats = p.a->peerStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].publicKey, publicKey(p.privB));
  EXPECT_EQ(stats[0].endpoint.dstToString(), field(ga, "endpoint"));
  EXPECT_EQ(std::to_string(stats[0].lastHandshakeNs / 1000000000), field(ga, "last_handshake_time_sec"));
  EXPECT_EQ(std::to_string(stats[0].rxBytes), field(ga, "rx_bytes"));
  EXPECT_EQ(std::to_string(stats[0].txBytes), field(ga, "tx_bytes"));
}

// A send that blocks (a relay that stopped reading) holds no peer lock:
// statistics, the configuration text and the timers still answer, and
// traffic resumes once the transport does.
TEST(WgDevice, BlockedSendLeavesThePeerUnlocked) {
  DevicePair p(true);
  p.bindA->stall(true);
  // No session yet: the packet waits and A sends an initiation, which blocks.
  p.tunA->toDevice.push(ipv4Packet("10.9.0.1", "10.9.0.2", 10));
  ASSERT_TRUE(eventually([&] { return p.bindA->blockedSends >= 1; }));
  auto stats = std::async(std::launch::async, [&] { return p.a->peerStats(); });
  ASSERT_EQ(stats.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "statistics wait on the send";
  EXPECT_EQ(stats.get().size(), 1u);
  auto text = std::async(std::launch::async, [&] { return p.a->ipcGet(); });
  ASSERT_EQ(text.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "configuration text waits on the send";
  // The retransmission is due: the timer pass makes it and sends it with no lock held.
  p.clock->advance(kRekeyTimeout + std::chrono::seconds(1));
  auto timers = std::async(std::launch::async, [&] { p.a->runTimers(); });
  ASSERT_TRUE(eventually([&] { return p.bindA->blockedSends >= 2; }));
  auto again = std::async(std::launch::async, [&] { return p.a->peerStats(); });
  ASSERT_EQ(again.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "statistics wait on the timers' send";
  p.bindA->stall(false);
  timers.wait();
  // Two initiations crossed (the second replaced the first): the next
  // retransmission completes the handshake and the waiting packet follows.
  std::optional<Packet> got;
  for (int i = 0; i < 5 && !got; i++) {
    p.clock->advance(kRekeyTimeout + std::chrono::seconds(1));
    p.a->runTimers();
    got = p.tunB->fromDevice.pop(std::chrono::seconds(1));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ipv4Packet("10.9.0.1", "10.9.0.2", 10));
}

// A TUN with a 64 KiB MTU hands over packets up to 65535 bytes; sealing one
// (padding and tag) must stay inside its slot. ASan sees any byte past it.
TEST(WgDevice, LargestTunPacketsAreSealedInsideTheirSlot) {
  DevicePair p;
  p.tunA->mtu = 65535;
  ASSERT_TRUE(p.aToB());
  size_t before = p.net->sent(kTransport, p.addrA).size();
  const size_t lengths[] = {65535, 65534, 65520, 65519, 65504, 65503};
  for (size_t len : lengths) p.tunA->toDevice.push(ipv4Packet("10.9.0.1", "10.9.0.2", len - 20));
  ASSERT_TRUE(eventually([&] { return p.net->sent(kTransport, p.addrA).size() >= before + std::size(lengths); }));
  auto sent = p.net->sent(kTransport, p.addrA);
  for (size_t i = 0; i < std::size(lengths); i++)
    EXPECT_GE(sent[before + i].data.size(), kTransportMinSize + lengths[i]) << "packet of " << lengths[i];
  // Ordinary packets still flow after them.
  ASSERT_TRUE(p.aToB());
  ASSERT_TRUE(p.bToA());
}

TEST(WgDevice, ResponderWaitsForConfirmationBeforeSending) {
  DevicePair p;
  // B has no endpoint for A and no session: its packet waits, nothing is sent.
  p.tunB->toDevice.push(ipv4Packet("10.9.0.2", "10.9.0.1", 10));
  EXPECT_FALSE(p.tunA->fromDevice.pop(std::chrono::milliseconds(200)));
  EXPECT_EQ(p.net->count(kInitiation, p.addrB), 0u);
  // Once A handshakes, B's queued packet follows.
  ASSERT_TRUE(p.aToB());
  auto got = p.tunA->fromDevice.pop(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ipv4Packet("10.9.0.2", "10.9.0.1", 10));
}

TEST(WgDevice, CryptokeyRoutingDropsForeignSourcesAndUnknownDestinations) {
  DevicePair p;
  ASSERT_TRUE(p.aToB());
  // A packet for an address no peer owns goes nowhere.
  size_t before = p.net->count(kTransport, p.addrA);
  p.tunA->toDevice.push(ipv4Packet("10.9.0.1", "10.9.9.9", 10));
  // A packet with a source B did not allow A to use is dropped at B.
  p.tunA->toDevice.push(ipv4Packet("10.9.0.77", "10.9.0.2", 10));
  ASSERT_TRUE(p.sentAtLeast(kTransport, p.addrA, before + 1));
  EXPECT_FALSE(p.tunB->fromDevice.pop(std::chrono::milliseconds(200)));
  EXPECT_EQ(p.net->count(kTransport, p.addrA), before + 1);
  ASSERT_TRUE(p.aToB());
}

// The routing table alone: the longest prefix wins in both families, a
// moved or removed prefix falls back to the next longer one, and a length
// holding many prefixes (hashed) finds each.
TEST(WgAllowedIps, LongestPrefixMovesAndRemovals) {
  Key k{};
  Peer a(k), b(k), c(k), d(k);
  AllowedIps t;
  auto pfx = [](const char* s) { return *parsePrefix(s); };
  auto at = [&](const char* ip) { return t.lookup(*parseIp(ip)); };
  EXPECT_EQ(at("10.1.2.3"), nullptr);
  const std::pair<const char*, Peer*> routes[] = {
      {"0.0.0.0/0", &a},   {"10.0.0.0/8", &b},  {"10.1.0.0/16", &c},    {"10.1.2.3/32", &d},
      {"::/0", &a},        {"fd00::/8", &b},    {"fd00:1::/32", &c},    {"fd00:1::5/128", &d},
  };
  for (auto& [p, peer] : routes) EXPECT_EQ(t.insert(pfx(p), peer), nullptr) << p;
  const std::pair<const char*, Peer*> lookups[] = {
      {"10.1.2.3", &d},  {"10.1.2.4", &c},  {"10.2.0.1", &b},    {"11.0.0.1", &a},
      {"fd00:1::5", &d}, {"fd00:1::6", &c}, {"fd00:2::1", &b},   {"2001:db8::1", &a},
  };
  for (auto& [ip, peer] : lookups) EXPECT_EQ(at(ip), peer) << ip;

  EXPECT_EQ(t.insert(pfx("10.1.0.0/16"), &b), &c);  // moved: the loser is named
  EXPECT_EQ(t.insert(pfx("10.1.0.0/16"), &b), nullptr);
  EXPECT_EQ(at("10.1.2.4"), &b);
  t.remove(pfx("10.1.2.3/32"), &a);  // not a's: stays
  EXPECT_EQ(at("10.1.2.3"), &d);
  const Prefix ofD[] = {pfx("10.1.2.3/32"), pfx("fd00:1::5/128")};
  t.removePeer(&d, ofD);
  EXPECT_EQ(at("10.1.2.3"), &b);
  EXPECT_EQ(at("fd00:1::5"), &c);
  t.remove(pfx("::/0"), &a);
  EXPECT_EQ(at("2001:db8::1"), nullptr);
  EXPECT_EQ(at("11.0.0.1"), &a);  // the other family keeps its default

  std::vector<std::unique_ptr<Peer>> many;
  for (int i = 0; i < 1000; i++) {
    many.push_back(std::make_unique<Peer>(k));
    t.insert(pfx(fmt::format("10.200.{}.{}/32", i / 256, i % 256).c_str()), many.back().get());
  }
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(t.lookup(*parseIp(fmt::format("10.200.{}.{}", i / 256, i % 256))), many[i].get()) << i;
  EXPECT_EQ(at("10.200.3.232"), &b);  // past the last: the /8
}

TEST(WgDevice, BadDatagramsAreDroppedAndTheDeviceKeepsWorking) {
  DevicePair p;
  ASSERT_TRUE(p.aToB());
  auto data = p.net->sent(kTransport, p.addrA).back().data;
  auto initiation = p.net->sent(kInitiation, p.addrA).back().data;
  Endpoint evil = memAddr(66, 6666);

  std::vector<Packet> bad = {
      {},
      {4},
      {4, 0, 0},
      Packet(31, 0),                                     // transport shorter than header + tag
      Packet(kInitiationSize - 1, 0),                    // wrong sizes for their type
      Packet(kInitiationSize + 1, 0),
      Packet(kResponseSize, 0),
      Packet(kCookieReplySize, 0),
      Packet(65535, 0xff),                               // oversized, unknown type
      Packet(2000, 0),                                   // type 0
  };
  bad[4][0] = 1;
  bad[5][0] = 1;
  bad[6][0] = 2;
  bad[7][0] = 3;
  auto reserved = data;
  reserved[1] = 1;  // reserved bytes must be zero
  bad.push_back(reserved);
  auto flipped = data;
  flipped[40] ^= 1;  // fails authentication
  bad.push_back(flipped);
  auto truncated = data;
  truncated.resize(data.size() - 1);
  bad.push_back(truncated);
  auto unknownIndex = data;
  unknownIndex[4] ^= 0xff;
  bad.push_back(unknownIndex);
  bad.push_back(data);        // replayed from A's address...
  bad.push_back(initiation);  // a replayed initiation (old timestamp)
  auto badMac = initiation;
  badMac[120] ^= 1;
  bad.push_back(badMac);
  Packet huge(65535, 0);
  huge[0] = 4;  // transport of maximal size with garbage
  bad.push_back(huge);

  for (auto& d : bad) p.net->deliver(Datagram{d, evil, p.addrB});
  p.net->deliver(Datagram{data, p.addrA, p.addrB});  // replay from the real address too
  EXPECT_FALSE(p.tunB->fromDevice.pop(std::chrono::milliseconds(300)));
  EXPECT_EQ(p.net->count(kResponse, p.addrB), 1u);  // the replayed initiation got no answer
  EXPECT_EQ(field(*p.b->ipcGet(), "endpoint"), "10.0.0.1:1");  // not moved to the attacker
  ASSERT_TRUE(p.aToB());
  ASSERT_TRUE(p.bToA());
}

TEST(WgDevice, RoamingFollowsAuthenticatedPackets) {
  DevicePair p;
  ASSERT_TRUE(p.aToB());
  // A re-binds on another port; B learns it from the next data packet.
  ASSERT_TRUE(p.a->ipcSet("listen_port=7"));
  EXPECT_EQ(field(*p.a->ipcGet(), "listen_port"), "7");
  ASSERT_TRUE(p.aToB());
  EXPECT_EQ(field(*p.b->ipcGet(), "endpoint"), "10.0.0.1:7");
  ASSERT_TRUE(p.bToA());
}

TEST(WgDevice, BindUpdateDownUpAndClose) {
  DevicePair p;
  ASSERT_TRUE(p.aToB());
  int opens = p.bindA->opens;
  ASSERT_TRUE(p.a->bindUpdate());
  EXPECT_EQ(p.bindA->opens, opens + 1);
  ASSERT_TRUE(p.aToB());
  ASSERT_TRUE(p.bToA());
  // Down drops sessions and packets; up again handshakes anew.
  ASSERT_TRUE(p.a->down());
  p.tunA->toDevice.push(ipv4Packet("10.9.0.1", "10.9.0.2", 10));
  EXPECT_FALSE(p.tunB->fromDevice.pop(std::chrono::milliseconds(200)));
  ASSERT_TRUE(p.a->up());
  ASSERT_TRUE(p.aToB());
  p.a->close();
  p.a->close();  // idempotent
  EXPECT_TRUE(p.a->closed());
  EXPECT_FALSE(p.a->up());
  EXPECT_FALSE(p.a->bindUpdate());
}

TEST(WgDevice, HandshakeAndKeepaliveOnRequest) {
  DevicePair p;
  ASSERT_TRUE(p.aToB());
  ASSERT_EQ(p.net->count(kInitiation, p.addrA), 1u);
  // Asked for within the rekey time-out of the last one: sent at once all
  // the same, and it completes (after the responder's 20 ms flood guard).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.a->initiateHandshakes();
  EXPECT_EQ(p.net->count(kInitiation, p.addrA), 2u);
  ASSERT_TRUE(eventually([&] { return p.net->count(kResponse, p.addrB) == 2u; }));
  // The data packet, then the new session's confirmation.
  ASSERT_TRUE(eventually([&] { return p.net->sent(kTransport, p.addrA).size() == 2u; }))
      << p.net->sent(kTransport, p.addrA).size();
  // On request a keepalive: one empty transport message (16 header + 16 tag).
  p.a->sendKeepalives();
  ASSERT_TRUE(eventually([&] { return p.net->sent(kTransport, p.addrA).size() == 3u; }))
      << p.net->sent(kTransport, p.addrA).size();
  EXPECT_EQ(p.net->sent(kTransport, p.addrA).back().data.size(), 32u);
  ASSERT_TRUE(p.aToB());
  ASSERT_TRUE(p.bToA());
}

TEST(WgDevice, UnderLoadAnswersWithCookiesAndHandshakesStillComplete) {
  DevicePair p;
  ASSERT_TRUE(p.aToB());
  // Flood B with copies of a valid-mac1 initiation from another source so
  // its handshake queue backs up past the under-load mark.
  auto init = p.net->sent(kInitiation, p.addrA).back().data;
  Endpoint flooder = memAddr(99, 9);
  for (int i = 0; i < 3000; i++) p.net->deliver(Datagram{init, flooder, p.addrB});
  ASSERT_TRUE(eventually([&] { return p.net->count(kCookieReply, p.addrB) > 0; }));
  for (auto& d : p.net->sent(kCookieReply, p.addrB)) {
    ASSERT_EQ(d.data.size(), kCookieReplySize);
    EXPECT_EQ(readLe32(d.data.data() + 4), readLe32(init.data() + 4));  // answers the sender index
  }
  // A starts over with a new peer entry for B: the handshake completes,
  // through a cookie round if B is still loaded.
  ASSERT_TRUE(p.a->ipcSet(fmt::format("public_key={}\nremove=true\npublic_key={}\nendpoint=10.0.0.2:2\n"
                                      "allowed_ip=10.9.0.2/32\n",
                                      toHex(publicKey(p.privB)), toHex(publicKey(p.privB)))));
  p.tunA->toDevice.push(ipv4Packet("10.9.0.1", "10.9.0.2", 10));
  EXPECT_TRUE(p.tunB->fromDevice.pop(std::chrono::seconds(12)));
}
