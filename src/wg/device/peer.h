#pragma once
// A peer's state. Everything but the counters is guarded by `mu`, which is
// only taken while the device's peer lock is held (shared or exclusive).
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wg/noise/cookie.h"
#include "wg/conn/endpoint.h"
#include "wg/noise/keypair.h"
#include "wg/noise/noise.h"

namespace nolvane::wg {

// Deadlines of the per-peer timers; empty means not armed.
struct PeerTimers {
  std::optional<TimePoint> retransmitHandshake;
  std::optional<TimePoint> sendKeepalive;  // passive keepalive after received data
  std::optional<TimePoint> newHandshake;   // data sent, nothing heard back
  std::optional<TimePoint> zeroKeyMaterial;
  std::optional<TimePoint> persistentKeepalive;
  int handshakeAttempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
};

// Shared: the index table, the handshake worker and the configuration hold
// it; the data path reaches it as a plain pointer from the allowed IPs.
struct Peer : std::enable_shared_from_this<Peer> {
  explicit Peer(const Key& pub) : publicKey(pub) {}
  ~Peer() {
    wipe(presharedKey);
    wipe(staticStatic);
  }

  const Key publicKey;
  std::mutex mu;

  Key presharedKey{};
  Key staticStatic{};  // DH(our private, their public); zero when unusable
  Endpoint endpoint;
  uint16_t persistentKeepalive = 0;
  std::vector<Prefix> allowedIps;  // in the order added

  Handshake handshake;
  Tai64n lastTimestamp{};
  std::optional<TimePoint> lastInitiationConsumed;
  std::optional<TimePoint> lastHandshakeSent;
  CookieGenerator cookies;

  std::shared_ptr<Keypair> previous, current, next;
  std::deque<std::vector<uint8_t>> staged;  // plaintext waiting for a session

  PeerTimers timers;
  bool running = false;
  bool removed = false;

  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<int64_t> lastHandshakeNs{0};  // wall clock, since the epoch
};

}  // namespace nolvane::wg
