/*
 * Tests the parts of the tunnel that work without a network device. It covers how Tunnel::create
 * settles MTU and keepalive, base64-to-hex key conversion, and the peer settings hubPeerConfig
 * hands the WireGuard engine. It also covers how engine peer statistics become TransferStats, how
 * address lists are merged, and what a tunnel that was never brought up answers. The HubPeerConfig
 * test runs a real wg::Device over in-memory TUN and bind fakes and reads its snapshot back. No
 * test calls up(), so realName() stays empty and the host's interfaces are never touched.
 */
#include <gtest/gtest.h>

#include "tunnel/tunnel.h"
#include "wg/device/device.h"
#include "wg/noise/crypto.h"
#include "wg_fakes.h"
#include "tunnel_testlog.h"

using namespace nolvane;
using namespace nolvane::tunnel;

namespace {

// .value() throws on a parse failure; this helper is only for known-good literals.
IpPrefix ipPrefix(const char* s) { return parseIpPrefix(s).value(); }

std::vector<std::string> texts(const std::vector<IpPrefix>& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x.toString());
  return out;
}

}  // namespace

// create replaces an mtu of 0 with 1420 and a keepalive of 0 with 25, and keeps every other
// keepalive, even a negative one.
TEST(TunnelNew, AppliesDefaultsOnlyForZero) {
  struct { int mtu, keepalive, wantMtu, wantKeepalive; } cases[] = {
      {0, 0, 1420, 25},
      {1280, 10, 1280, 10},
      {1500, -5, 1500, -5},  // keepalive kept as given; the engine or tools reject it later
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.mtu = c.mtu;
    cfg.keepalive = c.keepalive;
    auto t = Tunnel::create(cfg);
    EXPECT_EQ(t->config().mtu, c.wantMtu);
    EXPECT_EQ(t->config().keepalive, c.wantKeepalive);
    // The caller's Config is unchanged after create, so the defaults land only in the tunnel's own
    // copy.
    EXPECT_EQ(cfg.mtu, c.mtu) << "New copies the record";
    EXPECT_TRUE(t->realName().empty());
  }
}

// The hub's MTU reaches the TUN device only inside 1280..65455; anything
// else falls back to 1420 with a warning.
TEST(TunnelNew, HubMtuOutsideTheUsableRangeFallsBack) {
  // 0 counts as unset and becomes 1420 silently. Any other value outside 1280..65455, including
  // negatives and the int maximum, also becomes 1420 but logs exactly one warning that names it.
  struct { int mtu, want; bool warned; } cases[] = {
      {0, 1420, false},     {1279, 1420, true},  {1280, 1280, false},   {1420, 1420, false},
      {65455, 65455, false}, {65456, 1420, true}, {65535, 1420, true},  {65536, 1420, true},
      {-1, 1420, true},     {576, 1420, true},   {2147483647, 1420, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    testlog::LogCapture log;
    Config cfg;
    cfg.mtu = c.mtu;
    auto t = Tunnel::create(cfg);
    EXPECT_EQ(t->config().mtu, c.want);
    auto lines = log.lines();
    if (c.warned) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], fmt::format("warn: MTU {} is outside 1280..65455; using 1420", c.mtu));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// base64ToHex accepts only input that decodes to exactly 32 bytes and prints lower-case hex.
// Length errors report the decoded byte count; syntax errors give the offset of the first bad
// input byte. For example, a 43-character text with no padding fails at byte 43 and a leading
// space fails at byte 0.
TEST(Base64ToHex, KeysAndErrors) {
  struct { const char* in; const char* want; } ok[] = {
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"/////////////////////////////////////////+A=",
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe0"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
       "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"},
  };
  for (const auto& c : ok) {
    auto got = base64ToHex(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  struct { const char* in; const char* err; } bad[] = {
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==", "expected 32 bytes, got 31"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", "expected 32 bytes, got 33"},
      {"", "expected 32 bytes, got 0"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", "illegal base64 data at input byte 43"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHy-=", "illegal base64 data at input byte 42"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eH=A=", "illegal base64 data at input byte 41"},
      {"AQ==AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e", "illegal base64 data at input byte 2"},
      {" AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : bad) {
    auto got = base64ToHex(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.err) << c.in;
  }
}

// What the engine reports for the hub once given hubPeerConfig: its key,
// endpoint and keepalive (25 by default), and the allowed IPs, which
// replace those it had.
TEST(HubPeerConfig, TheEngineReportsTheHubWithItsAllowedIPsReplaced) {
  // Crypto initialisation comes before the Device is built.
  wg::cryptoInit();
  // The TUN device and the bind both live in memory, and the Silent logger keeps the engine's
  // output out of the test log.
  wg::Device dev(std::make_unique<wg::testing::MemoryTun>(std::make_shared<wg::testing::MemoryTun::Shared>()),
                 std::make_unique<wg::testing::MemoryBind>(std::make_shared<wg::testing::MemoryNet>(), 1),
                 wg::Logger(wg::LogLevel::Silent));
  std::array<uint8_t, 32> peer;
  peer.fill(0xbb);
  struct Seen {
    std::string endpoint;
    int keepalive;
    std::vector<std::string> allowedIps;
  };
  // Builds the hub's peer config, applies it with setPeer and reads endpoint, keepalive and
  // allowed IPs back from the snapshot. It returns nullopt when hubPeerConfig refuses the config.
  // The snapshot must hold one peer after each call, so reapplying for the same key updates that
  // peer instead of adding one.
  auto applied = [&](const Config& cfg, const char* endpoint) -> std::optional<Seen> {
    auto pc = hubPeerConfig(cfg, peer, *dev.parseEndpoint(endpoint));
    if (!pc) return std::nullopt;
    EXPECT_TRUE(dev.setPeer(*pc));
    auto snap = dev.snapshot();
    EXPECT_EQ(snap.peers.size(), 1u);
    if (snap.peers.empty()) return std::nullopt;
    const auto& p = snap.peers[0];
    EXPECT_EQ(p.publicKey, peer);
    EXPECT_EQ(p.presharedKey, wg::Key{});
    Seen seen{p.endpoint.dstToString(), p.persistentKeepalive, {}};
    for (const auto& ip : p.allowedIps) seen.allowedIps.push_back(ip.toString());
    return seen;
  };

  Config cfg;
  cfg.allowedIps = {ipPrefix("::/0")};
  // This config goes through Tunnel::create, so its keepalive 0 reaches the engine as 25.
  auto first = applied(Tunnel::create(cfg)->config(), "[2001:db8::7]:443");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->endpoint, "[2001:db8::7]:443");
  EXPECT_EQ(first->keepalive, 25);
  EXPECT_EQ(first->allowedIps, std::vector<std::string>{"::/0"});

  // The second config is used directly, and its allowed IPs must replace ::/0 entirely rather than
  // add to it.
  cfg.allowedIps = {ipPrefix("10.66.0.0/16"), ipPrefix("2001:db8:1400::/48")};
  cfg.keepalive = 7;
  auto second = applied(cfg, "203.0.113.7:51820");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->endpoint, "203.0.113.7:51820");
  EXPECT_EQ(second->keepalive, 7);
  EXPECT_EQ(second->allowedIps, (std::vector<std::string>{"10.66.0.0/16", "2001:db8:1400::/48"}));

  // A keepalive the engine cannot hold is refused before anything is applied.
  for (int bad : {-5, 65536}) {
    cfg.keepalive = bad;
    EXPECT_FALSE(applied(cfg, "203.0.113.7:51820")) << bad;
  }
  // The keepalive is still 7, showing that neither refused config reached the device.
  EXPECT_EQ(dev.snapshot().peers.at(0).persistentKeepalive, 7);
}

TEST(TransferStats, FromTheEnginesPeerStatistics) {
  wg::PeerStats p;
  p.endpoint = *wg::parseIpEndpoint("[2001:db8::7]:443");
  // This is 1700000000.999999999 seconds; the expected result is truncated to 1700000000, not
  // rounded up.
  p.lastHandshakeNs = 1700000000'999999999;
  p.rxBytes = 1234;
  // The largest uint64 passes through unchanged.
  p.txBytes = 18446744073709551615u;
  auto st = transferStats(p);
  EXPECT_EQ(st.endpoint, "[2001:db8::7]:443");
  EXPECT_EQ(st.rxBytes, 1234u);
  EXPECT_EQ(st.txBytes, 18446744073709551615u);
  EXPECT_EQ(st.lastHandshake, SysTime(std::chrono::seconds(1700000000)));  // whole seconds

  wg::PeerStats relay;
  // A named endpoint prints as its name; with no handshake time set, lastHandshake is SysTime{}.
  relay.endpoint = wg::Endpoint::named("wsrelay");
  EXPECT_EQ(transferStats(relay).endpoint, "wsrelay");
  EXPECT_EQ(transferStats(relay).lastHandshake, SysTime{});

  wg::PeerStats none;
  // Under one second truncates to 0 s, which counts as no handshake; a default endpoint prints as
  // empty text.
  none.lastHandshakeNs = 999999999;  // under a second after the epoch: no handshake
  EXPECT_TRUE(transferStats(none).endpoint.empty());
  EXPECT_EQ(transferStats(none).lastHandshake, SysTime{});
}

// changed is true whenever next differs from the current list as a multiset, ignoring order.
// Addresses only ever grow: each entry of next not already present is appended once, in next's
// order, and nothing is removed, not even for an empty next. loopbackAddresses never changes and
// does not count as present.
TEST(TunnelSyncAddresses, MergesWithoutHost) {
  auto v4 = ipPrefix("10.66.0.7/32"), v6 = ipPrefix("2001:db8:1400:5::7/128");
  auto other6 = ipPrefix("2001:db8:1400:ffff::7/128");
  struct {
    const char* name;
    std::vector<IpPrefix> current, next;
    bool changed;
    std::vector<std::string> want;
  } cases[] = {
      {"same set, other order", {v4, v6}, {v6, v4}, false, {"10.66.0.7/32", "2001:db8:1400:5::7/128"}},
      {"one new", {v4, v6}, {v4, other6}, true,
       {"10.66.0.7/32", "2001:db8:1400:5::7/128", "2001:db8:1400:ffff::7/128"}},
      {"same entries, other counts", {v4, v4, v6}, {v4, v6, v6}, true,
       {"10.66.0.7/32", "10.66.0.7/32", "2001:db8:1400:5::7/128"}},
      {"new list with duplicates", {v4}, {other6, other6, v6}, true,
       {"10.66.0.7/32", "2001:db8:1400:ffff::7/128", "2001:db8:1400:5::7/128"}},
      {"empty list keeps everything", {v4}, {}, true, {"10.66.0.7/32"}},
      {"both empty", {}, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.addresses = c.current;
    cfg.loopbackAddresses = {v6};
    auto t = Tunnel::create(cfg);
    // Never brought up, so realName() is empty and the host is not touched.
    auto r = t->syncAddresses(c.next);
    EXPECT_EQ(r.changed, c.changed);
    EXPECT_TRUE(r.status);
    EXPECT_EQ(texts(t->config().addresses), c.want);
    EXPECT_EQ(texts(t->config().loopbackAddresses), std::vector<std::string>{"2001:db8:1400:5::7/128"});
  }
}

// Endpoint and rebind calls fail with "tunnel not up", and stats are zero. The first down()
// completes stopped(), and the tunnel is single-use: up() after down() fails with "tunnel already
// used".
TEST(TunnelBeforeUp, NotUpAnswers) {
  auto t = Tunnel::create(Config{});
  auto st = t->setEndpoint(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tunnel not up");
  st = t->rebind();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tunnel not up");

  auto stats = t->stats();
  EXPECT_EQ(stats.endpoint, "");
  EXPECT_EQ(stats.rxBytes, 0u);
  EXPECT_EQ(stats.txBytes, 0u);
  EXPECT_EQ(stats.lastHandshake, SysTime{});
  EXPECT_EQ(t->lastHandshake(), SysTime{});

  EXPECT_FALSE(t->stopped().done());
  t->down();
  EXPECT_TRUE(t->stopped().done());
  t->down();  // a second down() does nothing
  auto again = t->up(Context::background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tunnel already used");
}
