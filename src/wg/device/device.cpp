/*
 * Implements the device: the threads, bind lifecycle, index table and peer configuration. Public
 * Device methods forward to Impl. Locks nest as stateMu_, then peersMu_, then a peer's mu, with
 * indexMu_ taken inside these. Packets produced while locks are held are collected in an Outbox
 * and sent only after the locks are released.
 */
#include "wg/device/device_impl.h"

#include <algorithm>
#include <cstring>

namespace nolvane::wg {

size_t Device::Impl::KeyHash::operator()(const Key& k) const {
  // Uses the key's first sizeof(size_t) bytes as the hash value.
  size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

namespace {
// By default a worker per core beyond two: one core goes to the thread whose
// batch it is, one to the kernel's side of the traffic and the programs
// producing it. On two cores a worker only took time from those (more CPU
// per byte, no more throughput), so there the data path seals and opens on
// its own threads.
size_t cryptoWorkerCount(int setting) {
  // A non-negative setting is taken as given up to the cap; for example 8 cores give 6 workers
  // under automatic choice, and 2 or fewer give none.
  if (setting >= 0) return std::min<size_t>(setting, kMaxCryptoWorkers);
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? std::min<size_t>(cores - 2, kMaxCryptoWorkers) : 0;
}
}  // namespace

Device::Impl::Impl(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger, DeviceOptions options)
    : log_(std::move(logger)),
      clock_(options.clock ? options.clock : std::make_shared<Clock>()),
      tun_(std::move(tun)),
      bind_(std::move(bind)),
      queue_(kHandshakeQueueSize),
      crypto_(cryptoWorkerCount(options.cryptoWorkers)),
      cryptoChunkBytes_(std::max<size_t>(options.cryptoChunkBytes, 1)) {
  cryptoInit();
  tunThread_ = std::thread([this] { tunLoop(); });
  handshakeThread_ = std::thread([this] { handshakeLoop(); });
  // Without a timer thread, timers run only when runTimers is called.
  if (options.timerThread) timerThread_ = std::thread([this] { timerLoop(); });
}

Device::Impl::~Impl() {
  // close joins every thread first, so the key wiping below races with no packet processing.
  close();
  std::unique_lock lock(peersMu_);
  for (auto& p : peerOrder_) {
    std::lock_guard pl(p->mu);
    zeroKeysLocked(*p);
  }
  wipe(privateKey_);
}

Status Device::Impl::up() {
  std::lock_guard lock(stateMu_);
  if (closed_) return fail("device is closed");
  return upLocked();
}

Status Device::Impl::upLocked() {
  if (up_) return {};
  // A failed open leaves up_ false, so a later up() tries again.
  if (auto r = openBind(); !r) return r;
  up_ = true;
  Outbox out;
  {
    std::shared_lock pl(peersMu_);
    TimePoint now = clock_->now();
    for (auto& p : peerOrder_) {
      std::lock_guard l(p->mu);
      startPeerLocked(p, now, out);
    }
  }
  // Sending after the locks are released keeps socket calls out of the peer critical sections.
  send(out);
  return {};
}

Status Device::Impl::down() {
  std::lock_guard lock(stateMu_);
  downLocked();
  return {};
}

void Device::Impl::downLocked() {
  if (!up_) return;
  up_ = false;
  // Receivers are joined before peers stop, so no incoming packet can restart a session being torn
  // down.
  closeBind();
  std::shared_lock pl(peersMu_);
  for (auto& p : peerOrder_) {
    std::lock_guard l(p->mu);
    stopPeerLocked(*p);
  }
}

Status Device::Impl::bindUpdate() {
  std::lock_guard lock(stateMu_);
  if (closed_) return fail("device is closed");
  return reopenBindLocked();
}

Status Device::Impl::reopenBindLocked() {
  closeBind();
  if (!up_) return {};
  return openBind();
}

Status Device::Impl::setListenPort(uint16_t port) {
  std::lock_guard lock(stateMu_);
  if (closed_) return fail("device is closed");
  listenPort_ = port;
  if (!up_) return {};
  auto r = reopenBindLocked();
  // After a failed reopen the port falls back to 0, so the next open lets the kernel choose.
  if (!r) listenPort_ = 0;
  return r;
}

Status Device::Impl::setFwmark(uint32_t mark) {
  std::lock_guard lock(stateMu_);
  if (closed_) return fail("device is closed");
  fwmark_ = mark;
  if (!up_) return {};
  // When down, the mark is only stored; openBind applies it on the next open.
  return bind_->setMark(mark);
}

Result<Endpoint> Device::Impl::parseEndpoint(std::string_view text) { return bind_->parseEndpoint(text); }

void Device::Impl::initiateHandshakes() {
  Outbox out;
  {
    std::shared_lock pl(peersMu_);
    TimePoint now = clock_->now();
    for (auto& p : peerOrder_) {
      std::lock_guard l(p->mu);
      if (!p->running) continue;
      // Clearing the last send time lets the initiation go out even inside the usual retry
      // interval.
      p->lastHandshakeSent.reset();  // asked for: not held back by the last one
      sendInitiationLocked(p, false, now, out);
    }
  }
  send(out);
}

void Device::Impl::sendKeepalives() {
  Outbox out;
  {
    std::shared_lock pl(peersMu_);
    TimePoint now = clock_->now();
    for (auto& p : peerOrder_) {
      std::lock_guard l(p->mu);
      if (p->running) sendKeepaliveLocked(p, now, out);
    }
  }
  send(out);
}

Status Device::Impl::openBind() {
  // Whatever the outcome, a bind without receivers from here on is lost.
  struct Settled {
    std::atomic<bool>& closing;
    // The guard clears bindClosing_ on every return path, including a failed open.
    ~Settled() { closing = false; }
  } settled{bindClosing_};
  auto opened = bind_->open(listenPort_);
  if (!opened) return std::unexpected(opened.error());
  // With port 0 the kernel's choice is recorded, so a later reopen keeps the same port.
  listenPort_ = opened->port;
  if (fwmark_) {
    if (auto r = bind_->setMark(fwmark_); !r) log_.errorf("set fwmark: {}", r.error().message());
  }
  size_t batch = std::max<size_t>(1, bind_->batchSize());
  for (auto& fn : opened->receivers) {
    // The counter is raised before the thread starts, so it never reads zero while a receiver is
    // still starting up.
    receiving_++;
    receivers_.emplace_back([this, fn, batch] {
      receiveLoop(fn, batch);
      receiving_--;
    });
  }
  return {};
}

void Device::Impl::closeBind() {
  // Set before bind_->close(), so receivers woken by the close can tell a shutdown from a failure.
  bindClosing_ = true;
  if (auto r = bind_->close(); !r) log_.errorf("close bind: {}", r.error().message());
  for (auto& t : receivers_) t.join();
  receivers_.clear();
}

std::vector<PeerStats> Device::Impl::peerStats() const {
  std::vector<PeerStats> out;
  std::shared_lock pl(peersMu_);
  out.reserve(peerOrder_.size());
  for (auto& p : peerOrder_) {
    auto& s = out.emplace_back();
    s.publicKey = p->publicKey;
    {
      std::lock_guard l(p->mu);
      s.endpoint = p->endpoint;
    }
    s.lastHandshakeNs = p->lastHandshakeNs.load();
    s.rxBytes = p->rxBytes.load();
    s.txBytes = p->txBytes.load();
  }
  return out;
}

void Device::Impl::close() {
  std::lock_guard lock(stateMu_);
  // The exchange makes close idempotent; a second caller returns at once.
  if (closed_.exchange(true)) return;
  downLocked();
  // Called again because downLocked closes the bind only when the device was up.
  closeBind();
  tun_->close();
  {
    std::lock_guard s(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  {
    // Empty on purpose: the handshake worker tests closed_ under queueMu_
    // and then sleeps. Passing through the lock after setting closed_ means
    // the worker is either before its test (and sees closed_) or already
    // asleep (and gets the notification): it cannot miss both.
    std::lock_guard q(queueMu_);
  }
  queueCv_.notify_all();
  for (auto* t : {&tunThread_, &handshakeThread_, &timerThread_})
    if (t->joinable()) t->join();
  // No thread uses it any more: release the interface now, not when the
  // device object goes away.
  tun_.reset();
}

void Device::Impl::wait() {
  std::unique_lock lock(stopMu_);
  stopCv_.wait(lock, [this] { return stopping_ || tunGone_; });
}

// Index table.

uint32_t Device::Impl::newIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(indexMu_);
  for (;;) {
    uint32_t idx;
    // Draws random indices until one is unused; a new entry has no keypair until setIndexKeypair
    // attaches one.
    randomBytes({reinterpret_cast<uint8_t*>(&idx), sizeof idx});
    if (index_.emplace(idx, IndexEntry{peer, nullptr}).second) return idx;
  }
}

void Device::Impl::setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock lock(indexMu_);
  auto it = index_.find(index);
  // Does nothing if the index was removed in the meantime.
  if (it != index_.end()) it->second.keypair = kp;
}

void Device::Impl::removeIndex(uint32_t index) {
  std::unique_lock lock(indexMu_);
  index_.erase(index);
}

std::optional<Device::Impl::IndexEntry> Device::Impl::lookupIndex(uint32_t index) {
  std::shared_lock lock(indexMu_);
  auto it = index_.find(index);
  if (it == index_.end()) return std::nullopt;
  // Returns a copy, so the caller keeps its shared pointers after the lock is gone.
  return it->second;
}

void Device::Impl::dropKeypair(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  removeIndex(kp->localIndex);
  kp.reset();
}

void Device::Impl::clearHandshakeLocked(Peer& peer) {
  if (peer.handshake.stage == HandshakeStage::InitiationCreated) {
    std::unique_lock lock(indexMu_);
    auto it = index_.find(peer.handshake.localIndex);
    // Only an index still without a keypair is erased, since one that has a keypair is used by a
    // session.
    if (it != index_.end() && !it->second.keypair) index_.erase(it);
  }
  peer.handshake.clear();
}

void Device::Impl::zeroKeysLocked(Peer& peer) {
  dropKeypair(peer.previous);
  dropKeypair(peer.current);
  dropKeypair(peer.next);
  clearHandshakeLocked(peer);
}

void Device::Impl::startPeerLocked(const std::shared_ptr<Peer>& peer, TimePoint now, Outbox& out) {
  // A no-op for a running peer or a device that is down; up() starts every peer later.
  if (peer->running || !up_) return;
  peer->running = true;
  peer->timers = PeerTimers{};
  peer->lastHandshakeSent.reset();  // a (re)started peer may handshake at once
  if (peer->persistentKeepalive > 0) sendKeepaliveLocked(peer, now, out);
}

void Device::Impl::stopPeerLocked(Peer& peer) {
  peer.running = false;
  peer.timers = PeerTimers{};
  zeroKeysLocked(peer);
  // Packets waiting for a session are dropped along with the keys.
  peer.staged.clear();
}

void Device::Impl::expireSessionsLocked(Peer& peer) {
  clearHandshakeLocked(peer);
  for (auto* kp : {&peer.current, &peer.next})
    if (*kp) (*kp)->sendCounter = kRejectAfterMessages;
}

// Peers.

std::shared_ptr<Peer> Device::Impl::findPeer(const Key& pub) const {
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second;
}

void Device::Impl::removePeerLocked(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard l(peer->mu);
    stopPeerLocked(*peer);
    peer->removed = true;
  }
  {
    std::unique_lock lock(indexMu_);
    // Erases every index still pointing at the peer, including ones from handshakes in progress.
    std::erase_if(index_, [&](const auto& kv) { return kv.second.peer == peer; });
  }
  allowedIps_.removePeer(peer.get(), peer->allowedIps);
  peers_.erase(peer->publicKey);
  // removed lets setPeer, which drops peersMu_ between its two phases, notice that the peer is
  // gone.
  std::erase(peerOrder_, peer);
}

void Device::Impl::setPrivateKey(const Key& given) {
  Key key = given;
  bool zero = isZero(key);
  if (!zero) clamp(key);
  std::unique_lock lock(peersMu_);
  // An all-zero key clears the private key; setting the key already held, or clearing an absent
  // one, changes nothing.
  if (zero ? !hasPrivateKey_ : (hasPrivateKey_ && constantTimeEqual(key, privateKey_))) {
    wipe(key);
    return;
  }
  Key pub{};
  if (!zero) pub = publicKey(key);
  // A peer with our own public key would be ourselves.
  if (!zero)
    if (auto self = findPeer(pub)) removePeerLocked(self);
  hasPrivateKey_ = !zero;
  privateKey_ = key;
  wipe(key);
  publicKey_ = pub;
  cookieChecker_.init(pub);
  for (auto& p : peerOrder_) {
    std::lock_guard l(p->mu);
    auto ss = zero ? std::nullopt : dh(privateKey_, p->publicKey);
    // A failed Diffie-Hellman leaves the peer with a zero static-static secret; existing sessions
    // are expired either way.
    p->staticStatic = ss ? *ss : Key{};
    expireSessionsLocked(*p);
  }
}

Status Device::Impl::setPeer(const PeerConfig& c) {
  std::shared_ptr<Peer> peer;
  uint16_t keepaliveBefore = 0;
  {
    std::unique_lock lock(peersMu_);
    // Our own public key is accepted and ignored.
    if (hasPrivateKey_ && constantTimeEqual(c.publicKey, publicKey_)) return {};  // ourselves
    peer = findPeer(c.publicKey);
    if (!peer) {
      if (c.updateOnly) return {};
      if (peers_.size() >= kMaxPeers) return fail("too many peers");
      peer = std::make_shared<Peer>(c.publicKey);
      peer->cookies.init(c.publicKey);
      if (hasPrivateKey_)
        if (auto ss = dh(privateKey_, c.publicKey)) peer->staticStatic = *ss;
      peers_.emplace(c.publicKey, peer);
      peerOrder_.push_back(peer);
    } else {
      std::lock_guard l(peer->mu);
      keepaliveBefore = peer->persistentKeepalive;
    }
    {
      std::lock_guard l(peer->mu);
      if (c.presharedKey) peer->presharedKey = *c.presharedKey;
      if (c.endpoint) peer->endpoint = *c.endpoint;
      if (c.persistentKeepalive) {
        peer->persistentKeepalive = *c.persistentKeepalive;
        if (*c.persistentKeepalive == 0) peer->timers.persistentKeepalive.reset();
      }
    }
    setAllowedIpsLocked(peer, c);
  }
  // Started when new (the keepalive comes with the start); a running peer
  // whose keepalive was just switched on sends one now.
  Outbox out;
  {
    std::shared_lock lock(peersMu_);
    std::lock_guard l(peer->mu);
    // Between the two lock phases the peer may have been removed, or the device taken down.
    if (peer->removed || !up_) return {};
    TimePoint now = clock_->now();
    if (!peer->running) {
      startPeerLocked(peer, now, out);
    } else if (keepaliveBefore == 0 && peer->persistentKeepalive > 0) {
      sendKeepaliveLocked(peer, now, out);
    }
    sendStagedLocked(peer, now, out);
  }
  send(out);
  return {};
}

void Device::Impl::setAllowedIpsLocked(const std::shared_ptr<Peer>& peer, const PeerConfig& c) {
  if (c.replaceAllowedIps) {
    // allowedIps_ itself is guarded by peersMu_, which setPeer holds exclusively; the peer mutexes
    // guard only each peer's own prefix list.
    std::lock_guard l(peer->mu);
    allowedIps_.removePeer(peer.get(), peer->allowedIps);
    peer->allowedIps.clear();
  }
  for (auto& change : c.allowedIps) {
    if (change.remove) {
      std::lock_guard l(peer->mu);
      allowedIps_.remove(change.prefix, peer.get());
      std::erase(peer->allowedIps, change.prefix);
      continue;
    }
    if (Peer* old = allowedIps_.insert(change.prefix, peer.get())) {
      // A prefix moved from another peer is also dropped from that peer's list, so the lists and
      // the table agree.
      std::lock_guard l(old->mu);
      std::erase(old->allowedIps, change.prefix);
    }
    std::lock_guard l(peer->mu);
    // Keeps the list free of duplicates when a prefix is added again.
    if (std::find(peer->allowedIps.begin(), peer->allowedIps.end(), change.prefix) == peer->allowedIps.end())
      peer->allowedIps.push_back(change.prefix);
  }
}

void Device::Impl::removePeer(const Key& publicKey) {
  std::unique_lock lock(peersMu_);
  if (auto peer = findPeer(publicKey)) removePeerLocked(peer);
}

void Device::Impl::removeAllPeers() {
  std::unique_lock lock(peersMu_);
  // Iterates a copy, because removePeerLocked erases from peerOrder_.
  auto all = peerOrder_;
  for (auto& p : all) removePeerLocked(p);
}

bool Device::Impl::roomForPeer(const Key& publicKey) const {
  std::shared_lock lock(peersMu_);
  if (peers_.size() < kMaxPeers || findPeer(publicKey)) return true;
  // Our own key takes no room, since setPeer ignores it.
  return hasPrivateKey_ && constantTimeEqual(publicKey, publicKey_);  // ignored, not created
}

DeviceSnapshot Device::Impl::snapshot() const {
  DeviceSnapshot out;
  {
    // stateMu_ is released before peersMu_ is taken, so the two are never held together here.
    std::lock_guard lock(stateMu_);
    out.listenPort = listenPort_;
    out.fwmark = fwmark_;
  }
  std::shared_lock pl(peersMu_);
  if (hasPrivateKey_) out.privateKey = privateKey_;
  out.peers.reserve(peerOrder_.size());
  for (auto& p : peerOrder_) {
    auto& s = out.peers.emplace_back();
    std::lock_guard l(p->mu);
    s.publicKey = p->publicKey;
    s.endpoint = p->endpoint;
    s.lastHandshakeNs = p->lastHandshakeNs.load();
    s.rxBytes = p->rxBytes.load();
    s.txBytes = p->txBytes.load();
    s.presharedKey = p->presharedKey;
    s.persistentKeepalive = p->persistentKeepalive;
    s.allowedIps = p->allowedIps;
  }
  return out;
}

// Device: its methods are those of its implementation.

Device::Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger, DeviceOptions options)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(logger), std::move(options))) {}
// Defined here, where Impl is a complete type, as unique_ptr's deleter requires.
Device::~Device() = default;

void Device::setPrivateKey(const Key& key) { impl_->setPrivateKey(key); }
Status Device::setPeer(const PeerConfig& config) { return impl_->setPeer(config); }
void Device::removePeer(const Key& publicKey) { impl_->removePeer(publicKey); }
void Device::removeAllPeers() { impl_->removeAllPeers(); }
bool Device::roomForPeer(const Key& publicKey) const { return impl_->roomForPeer(publicKey); }
Status Device::setListenPort(uint16_t port) { return impl_->setListenPort(port); }
Status Device::setFwmark(uint32_t mark) { return impl_->setFwmark(mark); }
Result<Endpoint> Device::parseEndpoint(std::string_view text) { return impl_->parseEndpoint(text); }
DeviceSnapshot Device::snapshot() const { return impl_->snapshot(); }
std::vector<PeerStats> Device::peerStats() const { return impl_->peerStats(); }
bool Device::bindLost() const { return impl_->bindLost(); }
Status Device::up() { return impl_->up(); }
Status Device::down() { return impl_->down(); }
Status Device::bindUpdate() { return impl_->bindUpdate(); }
void Device::initiateHandshakes() { impl_->initiateHandshakes(); }
void Device::sendKeepalives() { impl_->sendKeepalives(); }
void Device::close() { impl_->close(); }
// Reads the atomic flag directly, without taking stateMu_.
bool Device::closed() const { return impl_->closed_.load(); }
void Device::wait() { impl_->wait(); }
void Device::runTimers() { impl_->runTimers(); }
std::vector<std::span<const uint8_t>> Device::receiveDatagram(std::span<uint8_t> datagram, const Endpoint& source,
                                                              bool underLoad) {
  return impl_->receiveDatagram(datagram, source, underLoad);
}

}  // namespace nolvane::wg
