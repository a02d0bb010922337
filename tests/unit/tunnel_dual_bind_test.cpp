#include <gtest/gtest.h>

#include <cstring>

#include "support/udp_echo.h"
#include "tunnel/dual_bind.h"
#include "wg/conn/udp_bind.h"
#include "tunnel/relay_bind.h"

namespace nolvane::tunnel {
namespace {

using Path = DualBind::Path;

// A WireGuard-shaped message: type, then two little-endian indices.
std::vector<uint8_t> message(uint8_t type, size_t size, uint32_t first, uint32_t second = 0) {
  std::vector<uint8_t> m(size);
  m[0] = type;
  std::memcpy(m.data() + 4, &first, 4);
  std::memcpy(m.data() + 8, &second, 4);
  return m;
}

// The UDP side talks to an echo on loopback; the relay URL leads nowhere
// (it is never dialled here).
struct Fixture {
  testing::UdpEcho echo;
  DualBind bind;
  wg::ReceiveFunc udpReceive;

  explicit Fixture(Path active)
      : bind(wg::makeUdpBind(), tunnel::makeWsRelayBind({.url = "ws://127.0.0.1:1/relay", .token = "t"}), active) {
    auto opened = bind.open(0);
    EXPECT_TRUE(opened) << opened.error().message();
    udpReceive = opened->receivers.front();  // IPv4 first
    EXPECT_TRUE(bind.parseEndpoint("127.0.0.1:" + std::to_string(echo.port())));
  }
  ~Fixture() { (void)bind.close(); }

  Status send(const std::vector<uint8_t>& m, const wg::Endpoint& to) {
    std::span<const uint8_t> one[1] = {m};
    return bind.send(one, to);
  }
  // The next datagram back from the echo.
  std::vector<uint8_t> receive() {
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> packets[1] = {buf};
    size_t sizes[1] = {};
    wg::Endpoint from[1];
    auto n = udpReceive(packets, sizes, from);
    EXPECT_TRUE(n && *n == 1);
    return std::vector<uint8_t>(packets[0].begin(), packets[0].begin() + sizes[0]);  // may be lent, not in buf
  }
};

TEST(DualBind, OnlyAResponseToATrialInitiationOnTheTrialPathCountsAsAnswer) {
  Fixture f(Path::Udp);
  auto to = *f.bind.parseEndpoint("127.0.0.1:" + std::to_string(f.echo.port()));
  f.bind.startTrial(Path::Udp);
  ASSERT_TRUE(f.send(message(1, 148, 0x11223344), to));  // our initiation, index 0x11223344
  EXPECT_EQ(f.receive().size(), 148u);                      // echoed: not a response
  EXPECT_FALSE(f.bind.trialAnswered());

  ASSERT_TRUE(f.send(message(2, 92, 7, 0x55555555), to));  // answers another initiation
  f.receive();
  EXPECT_FALSE(f.bind.trialAnswered());
  ASSERT_TRUE(f.send(message(2, 91, 7, 0x11223344), to));  // wrong size
  f.receive();
  EXPECT_FALSE(f.bind.trialAnswered());

  ASSERT_TRUE(f.send(message(2, 92, 7, 0x11223344), to));
  f.receive();
  EXPECT_TRUE(f.bind.trialAnswered());

  // A new trial forgets the old initiations and the answer.
  f.bind.startTrial(Path::Udp);
  EXPECT_FALSE(f.bind.trialAnswered());
  ASSERT_TRUE(f.send(message(2, 92, 7, 0x11223344), to));
  f.receive();
  EXPECT_FALSE(f.bind.trialAnswered());
}

TEST(DualBind, TrafficTakesTheActivePathAndOnlyTrialInitiationsTakeTheTrialPath) {
  Fixture f(Path::Relay);
  // The engine's peer endpoint is the relay's after a relay packet.
  const wg::Endpoint& relayPeer = tunnel::kHubEndpoint;
  auto data = message(4, 64, 0);

  // On the relay (not open here): data does not leak onto UDP.
  auto r = f.send(data, relayPeer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wsrelay bind: send before open");
  f.bind.startTrial(Path::Udp);
  EXPECT_FALSE(f.send(data, relayPeer));
  // The trial's initiation goes over UDP, to the hub's UDP address.
  ASSERT_TRUE(f.send(message(1, 148, 9), relayPeer));
  EXPECT_EQ(f.receive()[0], 1);
  f.bind.endTrial();
  EXPECT_FALSE(f.send(message(1, 148, 10), relayPeer));

  // Moved to UDP: everything goes there, also while the peer endpoint is
  // still the relay's.
  f.bind.setActive(Path::Udp);
  ASSERT_TRUE(f.send(data, relayPeer));
  EXPECT_EQ(f.receive().size(), 64u);
}

}  // namespace
}  // namespace nolvane::tunnel
