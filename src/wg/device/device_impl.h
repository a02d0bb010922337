#pragma once
// The inside of Device: its threads, locks and state. Only the engine's own
// files include this.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "wg/device/allowed_ips.h"
#include "wg/device/crypto_pool.h"
#include "wg/device/device.h"
#include "wg/device/peer.h"
#include "wg/device/ratelimiter.h"
#include "wg/noise/cookie.h"
#include "wg/noise/messages.h"

namespace nolvane::wg {

// Datagrams made while a peer's lock is held, sent once it is released: a
// send can block (a relay that stopped reading), and nothing that needs the
// peer (the data path, the timers, statistics) may wait behind it.
struct Outbox {
  struct Datagram {
    Endpoint to;
    std::vector<uint8_t> bytes;
  };
  std::vector<Datagram> datagrams;
};

// The default share (DeviceOptions::cryptoChunkBytes) is some ten
// microseconds of AEAD, above the cost of waking a worker; batches of small
// packets (acknowledgements) cost less than that wake-up and stay with their
// thread.
// More workers than this would wait on the pool's lock more than they seal.
constexpr size_t kMaxCryptoWorkers = 15;

struct Device::Impl {
  Impl(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger, DeviceOptions options);
  ~Impl();

  // What Device's methods do (device.h tells their contracts).
  void setPrivateKey(const Key& key);
  Status setPeer(const PeerConfig& config);
  void removePeer(const Key& publicKey);
  void removeAllPeers();
  bool roomForPeer(const Key& publicKey) const;
  Status setListenPort(uint16_t port);
  Status setFwmark(uint32_t mark);
  Result<Endpoint> parseEndpoint(std::string_view text);
  DeviceSnapshot snapshot() const;
  std::vector<PeerStats> peerStats() const;
  bool bindLost() const { return up_.load() && receiving_.load() == 0 && !bindClosing_.load(); }
  Status up();
  Status down();
  Status bindUpdate();
  void initiateHandshakes();
  void sendKeepalives();
  void close();
  void wait();
  void runTimers();
  std::vector<std::span<const uint8_t>> receiveDatagram(std::span<uint8_t> datagram, const Endpoint& source,
                                                        bool underLoad);

  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null: a pending initiation
  };
  struct HandshakeMessage {
    std::array<uint8_t, kInitiationSize> data;
    size_t size;
    Endpoint source;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };

  // Threads.
  void tunLoop();
  void receiveLoop(ReceiveFunc fn, size_t batch);
  void handshakeLoop();
  void timerLoop();

  // Bind handling, with stateMu_ held.
  Status openBind();
  void closeBind();
  Status reopenBindLocked();
  Status upLocked();
  void downLocked();

  // Data path; peersMu_ held (shared).
  void sendBatch(Peer& peer, std::span<std::span<uint8_t>> packets, std::span<size_t> sizes);
  void receiveOne(std::span<uint8_t> msg, const Endpoint& source, TimePoint now,
                  std::vector<std::span<const uint8_t>>& toTun, HandshakeMessage* direct, bool underLoad,
                  Outbox& out);
  void receiveTransport(std::span<uint8_t> msg, const Endpoint& source, TimePoint now,
                        std::vector<std::span<const uint8_t>>& toTun, Outbox& out);
  // A transport message of a batch: its session looked up in order, then
  // opened by any thread, then accepted in order. The session is held by
  // the caller, once for all the batch's messages that share it.
  struct Opening {
    std::span<uint8_t> msg;
    const IndexEntry* entry = nullptr;
    const Endpoint* source = nullptr;
    bool opened = false;
    uint8_t* out = nullptr;  // where the plaintext goes, with room (transportOpenAfterRoom); null: in place
  };
  // The session with our index `index`; false when there is none (or it expired).
  bool findSession(uint32_t index, TimePoint now, IndexEntry& found);
  static void openTransport(Opening& o);
  // Replay check, peer state and routing of opened messages, in arrival
  // order; all of `run` share one session, whose locks are taken once.
  void acceptTransport(std::span<Opening> run, TimePoint now, std::vector<std::span<const uint8_t>>& toTun,
                       Outbox& out);
  void enqueueHandshake(std::span<const uint8_t> msg, const Endpoint& source);

  // Handshake worker; peersMu_ held (shared).
  void handleHandshake(HandshakeMessage& m, bool underLoad, TimePoint now, Outbox& out);
  void handleInitiation(const uint8_t* msg, const Endpoint& source, TimePoint now, Outbox& out);
  void handleResponse(const uint8_t* msg, const Endpoint& source, TimePoint now, Outbox& out);
  void handleCookieReply(const uint8_t* msg, TimePoint now);

  // Peer actions; peersMu_ and peer.mu held. What they would send goes to
  // `out`, for send() once the locks are released.
  void sendInitiationLocked(const std::shared_ptr<Peer>& peer, bool isRetry, TimePoint now, Outbox& out);
  // Writes a handshake message into msg given a fresh local index and
  // ephemeral private key; false when it cannot be made.
  using MakeHandshake = std::function<bool(uint8_t* msg, uint32_t index, const Key& ephemeral)>;
  // What every handshake message sent shares: index, ephemeral key, make,
  // MACs, accounting, queueing. False (index released) when make fails.
  bool sendHandshakeMessageLocked(const std::shared_ptr<Peer>& peer, std::span<uint8_t> msg, TimePoint now,
                                  Outbox& out, const MakeHandshake& make);
  void sendKeepaliveLocked(const std::shared_ptr<Peer>& peer, TimePoint now, Outbox& out);
  void sendStagedLocked(const std::shared_ptr<Peer>& peer, TimePoint now, Outbox& out);
  void stageLocked(Peer& peer, std::span<const uint8_t> packet);
  void installKeypairLocked(const std::shared_ptr<Peer>& peer, bool initiator, TimePoint now);
  void promoteNextLocked(const std::shared_ptr<Peer>& peer, TimePoint now, Outbox& out);
  void zeroKeysLocked(Peer& peer);
  void startPeerLocked(const std::shared_ptr<Peer>& peer, TimePoint now, Outbox& out);
  void stopPeerLocked(Peer& peer);
  void expireSessionsLocked(Peer& peer);
  void runPeerTimersLocked(const std::shared_ptr<Peer>& peer, TimePoint now, Outbox& out);
  bool sendable(const Keypair* kp, TimePoint now) const;
  // Seals the slot's packet in place with the given counter; mtu as
  // clampedMtu() gives it. Returns the datagram (inside the slot).
  static std::span<const uint8_t> sealTransport(const Keypair& kp, uint64_t counter, uint8_t* buf, size_t len,
                                                int mtu);
  int clampedMtu() const;
  // A packet of len bytes at buf + kSendRoom, with room after it for
  // padding and tag; sealed in place (the room before it is the sealing's,
  // then the transport header's).
  struct SealSlot {
    uint8_t* buf;
    size_t len;
  };
  struct SealTotals {
    size_t bytes = 0;   // datagram bytes sealed
    bool data = false;  // any packet not a keepalive
  };
  // Seals the first slots with the keypair's next counters, in order of the
  // slots, into `sealed` (large batches with the crypto workers); stops at
  // the keypair's message limit. Returns how many.
  size_t sealBatch(Keypair& kp, std::span<const SealSlot> slots, std::span<std::span<const uint8_t>> sealed,
                   SealTotals& totals);
  void accountSentLocked(Peer& peer, const SealTotals& totals, TimePoint now);
  // Sends to the bind, logging a failure other than a closed bind.
  void sendToBind(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to);
  void queueToPeerLocked(Peer& peer, Outbox& out, std::span<const uint8_t> datagram);
  // Sends and empties out; no peer lock may be held.
  void send(Outbox& out);

  // Timer events; peer.mu held.
  void onAuthenticatedSent(Peer& peer, TimePoint now);
  void onAuthenticatedReceived(Peer& peer, TimePoint now);
  void onDataSent(Peer& peer, TimePoint now);
  void onDataReceived(Peer& peer, TimePoint now);
  void onHandshakeComplete(Peer& peer);
  TimePoint::duration jitter() const;

  // Index table.
  uint32_t newIndex(const std::shared_ptr<Peer>& peer);
  void setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp);
  void removeIndex(uint32_t index);
  void dropKeypair(std::shared_ptr<Keypair>& kp);
  void clearHandshakeLocked(Peer& peer);
  std::optional<IndexEntry> lookupIndex(uint32_t index);

  // Peers; peersMu_ exclusive.
  std::shared_ptr<Peer> findPeer(const Key& pub) const;
  void removePeerLocked(const std::shared_ptr<Peer>& peer);
  void setAllowedIpsLocked(const std::shared_ptr<Peer>& peer, const PeerConfig& config);

  Logger log_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;

  std::mutex ipcMu_;  // one text configuration operation at a time; taken before stateMu_
  // Serialises up/down, bind changes (listen port, fwmark) and close;
  // taken before peersMu_.
  mutable std::mutex stateMu_;
  std::atomic<bool> up_{false};  // written with stateMu_ held
  std::atomic<bool> closed_{false};
  uint16_t listenPort_ = 0;  // stateMu_
  uint32_t fwmark_ = 0;      // stateMu_
  std::vector<std::thread> receivers_;
  std::atomic<int> receiving_{0};  // receive loops still running
  std::atomic<bool> bindClosing_{false};  // from closeBind() until the next openBind() ends

  mutable std::shared_mutex peersMu_;
  bool hasPrivateKey_ = false;
  Key privateKey_{}, publicKey_{};
  std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash> peers_;
  std::vector<std::shared_ptr<Peer>> peerOrder_;
  AllowedIps allowedIps_;
  CookieChecker cookieChecker_;

  std::shared_mutex indexMu_;
  std::unordered_map<uint32_t, IndexEntry> index_;

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::vector<HandshakeMessage> queue_;
  size_t queueHead_ = 0, queueCount_ = 0;
  TimePoint underLoadUntil_{};
  RateLimiter rateLimiter_;

  CryptoPool crypto_;
  const size_t cryptoChunkBytes_;
  // Packets per chunk for a batch of n packets totalling `bytes`; n or more:
  // not worth sharing.
  size_t cryptoChunk(size_t n, size_t bytes) const {
    if (bytes < 2 * cryptoChunkBytes_) return n;
    return std::max<size_t>(1, cryptoChunkBytes_ * n / bytes);
  }

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  bool tunGone_ = false;
  std::thread tunThread_, handshakeThread_, timerThread_;
};

}  // namespace nolvane::wg
