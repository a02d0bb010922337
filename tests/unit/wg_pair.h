/*
 * Builds two devices over in-memory fakes for tests. Each device gets its own memory TUN and a
 * bind on one shared MemoryNet, is configured through ipcSet with the other's public key, and is
 * then brought up. With manualClock set, both devices share one ManualClock and get no timer
 * thread, so a test must advance the clock and call runTimers itself. The traffic helpers push an
 * IPv4 packet into one TUN and wait up to five seconds at the other.
 */
#pragma once
// Two devices, A (10.9.0.1, knows B's endpoint) and B (10.9.0.2, learns
// A's), joined by a MemoryNet.
#include <gtest/gtest.h>

#include <thread>

#include "wg/device/device.h"
#include "wg/noise/messages.h"
#include "wg_fakes.h"

namespace nolvane::wg::testing {

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a predicate that turns true during the final sleep still
  // counts.
  return pred();
}

// Value of `key` in a get answer ("" when absent).
inline std::string field(const std::string& get, const std::string& key) {
  // Searching with a leading newline stops a key from matching the tail of a longer key, such as
  // port inside listen_port.
  auto pos = get.find("\n" + key + "=");
  if (pos == std::string::npos) {
    // The key may still open the answer; rfind from position 0 tests only that prefix.
    if (get.rfind(key + "=", 0) != 0) return "";
    pos = 0;
  } else {
    pos += 1;
  }
  auto start = pos + key.size() + 1;
  // On the last line find gives npos, so the length is huge and substr takes the rest.
  return get.substr(start, get.find('\n', start) - start);
}

struct DevicePair {
  std::shared_ptr<MemoryNet> net = std::make_shared<MemoryNet>();
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<MemoryTun::Shared> tunA = std::make_shared<MemoryTun::Shared>();
  std::shared_ptr<MemoryTun::Shared> tunB = std::make_shared<MemoryTun::Shared>();
  MemoryBind* bindA = nullptr;
  MemoryBind* bindB = nullptr;
  std::unique_ptr<Device> a, b;
  Key privA = generatePrivateKey(), privB = generatePrivateKey();
  Endpoint addrA = memAddr(1, 1), addrB = memAddr(2, 2);

  explicit DevicePair(bool manualClock = false, std::string extraA = "") {
    cryptoInit();
    DeviceOptions opts;
    if (manualClock) {
      clock = std::make_shared<ManualClock>();
      opts.clock = clock;
      opts.timerThread = false;
    }
    auto ba = std::make_unique<MemoryBind>(net, 1);
    auto bb = std::make_unique<MemoryBind>(net, 2);
    // Raw pointers are taken before the binds are moved into the devices, so tests can still reach
    // them.
    bindA = ba.get();
    bindB = bb.get();
    Logger quiet(LogLevel::Silent);
    a = std::make_unique<Device>(std::make_unique<MemoryTun>(tunA), std::move(ba), quiet, opts);
    b = std::make_unique<Device>(std::make_unique<MemoryTun>(tunB), std::move(bb), quiet, opts);
    // Only A gets B's endpoint, so B must learn A's address from incoming handshakes.
    EXPECT_TRUE(a->ipcSet(fmt::format("private_key={}\nlisten_port=1\npublic_key={}\nendpoint=10.0.0.2:2\n"
                                      "allowed_ip=10.9.0.2/32\n{}",
                                      toHex(privA), toHex(publicKey(privB)), extraA)));
    EXPECT_TRUE(b->ipcSet(fmt::format("private_key={}\nlisten_port=2\npublic_key={}\nallowed_ip=10.9.0.1/32\n",
                                      toHex(privB), toHex(publicKey(privA)))));
    // B comes up first, so a handshake A starts on coming up (as with a persistent keepalive in
    // extraA) finds B ready.
    EXPECT_TRUE(b->up());
    EXPECT_TRUE(a->up());
  }

  // Sends a packet into `from`'s TUN and waits for it at `to`'s TUN.
  static std::optional<Packet> carry(MemoryTun::Shared& from, MemoryTun::Shared& to, const Packet& p) {
    from.toDevice.push(p);
    return to.fromDevice.pop(std::chrono::seconds(5));
  }
  std::optional<Packet> aToB(size_t payload = 100) {
    return carry(*tunA, *tunB, ipv4Packet("10.9.0.1", "10.9.0.2", payload));
  }
  std::optional<Packet> bToA(size_t payload = 100) {
    return carry(*tunB, *tunA, ipv4Packet("10.9.0.2", "10.9.0.1", payload));
  }
  // Waits until the handshake queue and receivers are idle enough that
  // `count` datagrams of `type` have left `from`.
  bool sentAtLeast(uint8_t type, const Endpoint& from, size_t count) {
    return eventually([&] { return net->count(type, from) >= count; });
  }
};

}  // namespace nolvane::wg::testing
