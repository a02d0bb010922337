#pragma once
// One WireGuard tunnel to the hub: a TUN interface, our userspace engine
// over it with exactly one peer (the hub), and the host network
// configuration that makes the assigned addresses usable.
//
// Owned by one thread (the preflight or the supervision loop), which calls
// its operations one at a time; the engine serialises configuration get and
// set itself, so Stats may run while traffic flows.
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/config.h"

namespace nolvane::wg {
class Device;
class Endpoint;
class UapiServer;
struct PeerConfig;
struct PeerStats;
}

namespace nolvane::tunnel {

using SysTime = std::chrono::system_clock::time_point;

struct TransferStats {
  std::string endpoint;  // the engine's view of the hub peer: "203.0.113.7:443", "[2001:db8::7]:443", "wsrelay"
  SysTime lastHandshake{};  // whole seconds; the zero time if none
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};

struct SyncResult {
  bool changed = false;
  Status status;  // a host configuration failure; the new list stays in force
};

class Tunnel {
 public:
  // Copies cfg; MTU 0 becomes 1420 (an MTU outside kMinMtu..kMaxMtu too,
  // with a warning) and Keepalive 0 becomes 25. Nothing is created on the
  // host yet.
  static std::unique_ptr<Tunnel> create(Config cfg);
  // A tunnel that was brought up is torn down at the latest here.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // TUN device, engine, peer configuration, device up, host configuration.
  // ctx bounds the endpoint resolution only.
  Status up(const Context& ctx);
  // Host teardown, then the engine closes with its TUN device and bind.
  // Only the first call does anything.
  void down();
  // Merges a new address assignment (a union: nothing is removed) and
  // re-runs the host configuration when it changed.
  SyncResult syncAddresses(const std::vector<IpPrefix>& addrs);
  // Read from the engine directly: never the configuration text (which
  // holds the private key), and never waiting behind a configuration change.
  TransferStats stats() const;
  SysTime lastHandshake() const;
  // True when the engine's transport ended on its own (the relay
  // connection was lost or closed for stalling); Rebind dials again.
  bool transportLost() const;
  // Re-resolves peerEndpoint and changes only the peer's endpoint.
  Status setEndpoint(const Context& ctx);
  // The engine closes and re-opens its transport (a new relay connection
  // for the relay bind).
  Status rebind();
  // A handshake with the hub now, and a keepalive to it now: the transport
  // switch tries a path and announces a move with them.
  void initiateHandshake();
  void sendKeepalive();
  // The interface name the system gave the TUN device; empty if unknown.
  std::string realName() const { return realName_; }

  const Config& config() const { return cfg_; }
  // Ends when down() has run.
  const Context& stopped() const { return stopCh_; }

 private:
  explicit Tunnel(Config cfg);
  Status applyPeerConfig(const Context& ctx);
  Result<wg::Endpoint> peerEndpoint(const Context& ctx);

  Config cfg_;
  std::array<uint8_t, 32> peerKey_{};  // the hub's public key, once up() has decoded it
  std::unique_ptr<wg::Device> dev_;  // owns the TUN device and the bind
  std::unique_ptr<wg::UapiServer> uapi_;  // lets `wg show` read the interface
  std::string realName_;
  std::once_flag stopOnce_;
  Context stopCh_;
};

// Standard base64 of 32 bytes -> 64 lowercase hex digits.
Result<std::string> base64ToHex(std::string_view b64);

// The hub as the engine's peer: its key and endpoint, the keepalive, and
// the allowed IPs in place of any it had.
Result<wg::PeerConfig> hubPeerConfig(const Config& cfg, const std::array<uint8_t, 32>& peerKey,
                                     const wg::Endpoint& endpoint);

// The hub peer's statistics as the agent shows them (handshake time in
// whole seconds).
TransferStats transferStats(const wg::PeerStats& peer);

// Same prefixes the same number of times, order ignored.
bool samePrefixSet(const std::vector<IpPrefix>& a, const std::vector<IpPrefix>& b);
// a's entries in order, then those of b not yet present, each once.
std::vector<IpPrefix> unionPrefixes(const std::vector<IpPrefix>& a, const std::vector<IpPrefix>& b);

}  // namespace nolvane::tunnel
