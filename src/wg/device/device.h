#pragma once
// A WireGuard device over a TUN device and a bind. Created down and
// unconfigured; configured with the typed methods (setPrivateKey, setPeer,
// removePeer, setListenPort, ...) or with ipcSet/ipcGet, WireGuard's
// key=value configuration protocol, which is a parser over them (uapi.cpp);
// up() opens the bind and starts peers.
//
// Threads: one TUN reader (read, encrypt, send a batch), one receiver per
// bind receive function (receive, decrypt, write a batch to the TUN), crypto
// workers that share the sealing and opening of large batches, one
// handshake worker fed by a bounded queue (cookies under load), and one
// timer loop. Configuration calls are serialised and may run while
// traffic flows.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wg/conn/bind.h"
#include "wg/conn/endpoint.h"
#include "wg/device/clock.h"
#include "wg/logger.h"
#include "wg/noise/crypto.h"
#include "wg/tun/tun.h"

namespace nolvane::wg {

struct DeviceOptions {
  std::shared_ptr<Clock> clock;  // default: the system clocks
  bool timerThread = true;       // false: the caller runs runTimers()
  // Threads that seal and open transport data beside the TUN reader and
  // the receivers, which take their share of each large batch; -1: one per
  // core beyond two (none on two cores). 0: none.
  int cryptoWorkers = -1;
  // Bytes of a worker's share of a batch; batches of less than two shares
  // stay with their thread (a share must outweigh waking a worker).
  size_t cryptoChunkBytes = 24 << 10;
};

// What one peer has done so far, for status displays.
struct PeerStats {
  Key publicKey{};
  Endpoint endpoint;            // empty: none known yet
  int64_t lastHandshakeNs = 0;  // wall clock, since the epoch; 0: never
  uint64_t rxBytes = 0, txBytes = 0;
};

// A change to one peer; fields left empty keep their value.
struct PeerConfig {
  struct AllowedIpChange {
    Prefix prefix;
    bool remove = false;  // false: added, or moved here from the peer that had it
  };
  PeerConfig() = default;
  PeerConfig(const PeerConfig&) = default;
  PeerConfig& operator=(const PeerConfig&) = default;
  ~PeerConfig() {
    if (presharedKey) wipe(*presharedKey);
  }

  Key publicKey{};
  bool updateOnly = false;  // change the peer if it exists; never create it
  std::optional<Key> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> persistentKeepalive;  // seconds; 0 turns it off
  bool replaceAllowedIps = false;               // drop the peer's allowed IPs before the changes below
  std::vector<AllowedIpChange> allowedIps;      // applied in order
};

// A peer as configured, with its statistics (keys included: for the
// configuration protocol's get).
struct PeerSnapshot : PeerStats {
  Key presharedKey{};
  uint16_t persistentKeepalive = 0;
  std::vector<Prefix> allowedIps;  // in the order added
  ~PeerSnapshot() { wipe(presharedKey); }
};

struct DeviceSnapshot {
  std::optional<Key> privateKey;
  uint16_t listenPort = 0;  // 0: not bound
  uint32_t fwmark = 0;
  std::vector<PeerSnapshot> peers;  // in configuration order
  ~DeviceSnapshot() {
    if (privateKey) wipe(*privateKey);
  }
};

class Device {
 public:
  Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Configuration. Each call is applied on its own and may run while
  // traffic flows.
  //
  // A non-zero key is clamped; all zeros removes the key. A peer with the
  // new public key is removed (it would be ourselves); every session ends.
  void setPrivateKey(const Key& key);
  // Creates the peer (unless updateOnly) or changes it, then starts it when
  // the device is up. A peer with our own public key is ignored. Fails only
  // when a new peer would pass kMaxPeers.
  Status setPeer(const PeerConfig& config);
  void removePeer(const Key& publicKey);
  void removeAllPeers();
  // False when setPeer would have to create the peer and has no room.
  bool roomForPeer(const Key& publicKey) const;
  // When up, the bind is re-opened on the port (0: any); on failure the
  // port is 0 and the device has no bind until bindUpdate() or up().
  Status setListenPort(uint16_t port);
  Status setFwmark(uint32_t mark);
  // An endpoint in the text form the bind understands.
  Result<Endpoint> parseEndpoint(std::string_view text);
  // The whole configuration, keys included, read at one moment.
  DeviceSnapshot snapshot() const;

  // The text configuration protocol (uapi.cpp). ipcSet applies the lines in
  // order, up to a blank line or the end; lines before a failing one stay
  // applied. One text operation at a time.
  Status ipcSet(std::string_view text);
  Result<std::string> ipcGet();
  // Every peer's statistics, in configuration order. Reads no keys and
  // never waits for a configuration change or a bind re-open in progress.
  std::vector<PeerStats> peerStats() const;
  // True when the device is up but every receiver of its bind has ended on
  // its own (the relay connection was lost): only bindUpdate() helps then.
  bool bindLost() const;

  Status up();
  Status down();
  // Closes and re-opens the bind on the same port.
  Status bindUpdate();
  // Starts a handshake with every running peer now, also within the rekey
  // time-out of the last one: a transport can be tried with it.
  void initiateHandshakes();
  // A keepalive to every running peer now, so that it hears from us on the
  // path we send on.
  void sendKeepalives();
  // Closes the bind and the TUN device and stops every thread; idempotent.
  void close();
  bool closed() const;
  // Blocks until close(), or until the TUN device went away from outside
  // (the interface was deleted); the caller then closes.
  void wait();

  // One pass of the peer timers (done by the timer thread unless disabled).
  void runTimers();

  // Handles one datagram as if a receiver had read it, synchronously,
  // handshake messages included (fuzzing). Returns the packets that would
  // go to the TUN device, as spans into `datagram`.
  std::vector<std::span<const uint8_t>> receiveDatagram(std::span<uint8_t> datagram, const Endpoint& source,
                                                        bool underLoad);

 private:
  // Locks, outermost first: the text protocol's lock, then the state lock
  // (up/down, the bind, listen port, fwmark, close), then the peer table
  // (shared on the data path and in the handshake worker, exclusive to
  // change peers), then one peer's own lock, then the index table; the
  // handshake queue's and the stop lock are taken alone. Methods named
  // ...Locked expect the lock their comment names to be held; a datagram
  // made under a peer's lock is sent only after it is released.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::wg
