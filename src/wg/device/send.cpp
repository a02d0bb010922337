// Outbound: TUN packets to encrypted datagrams, a batch at a time.
#include <cstring>
#include <memory>

#include "wg/device/device_impl.h"
#include "wg/noise/transport_aead.h"

namespace nolvane::wg {

namespace {
// Room before each packet: the sealing's, then the transport header's.
constexpr size_t kSendRoom = kKeyBlockRoom;
static_assert(kSendRoom >= kTransportHeaderSize);

// Room for the sealing and the transport header, the largest packet a TUN read delivers,
// its padding and the tag. Sized by what the TUN can hand over, not by what
// fits one datagram: sealing happens before the send finds it too large.
constexpr size_t kBufferSize = kSendRoom + kMaxTunPacketSize + kPaddingMultiple + kTagSize;

// A failing TUN read is retried without end, unlike a failing receive
// (receive.cpp): the device has no other TUN device and nobody to re-open
// it, and a deleted interface ends the loop on its own (closed()). Short
// enough that traffic resumes at once after a passing error, long enough
// not to spin on a lasting one. (The receive back-off is a third of a
// second: the two need not agree.)
constexpr auto kTunReadErrorBackoff = std::chrono::milliseconds(300);

size_t paddedSize(size_t len, int mtu) {
  if (mtu <= 0) return (len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  size_t m = static_cast<size_t>(mtu);
  size_t last = len > m ? len % m : len;
  size_t padded = std::min((last + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple, m);
  if (padded < last) padded = last;
  return len + (padded - last);
}
}  // namespace

bool Device::Impl::sendable(const Keypair* kp, TimePoint now) const {
  return kp && kp->sendCounter.load(std::memory_order_relaxed) < kRejectAfterMessages &&
         now - kp->created < kRejectAfterTime;
}

int Device::Impl::clampedMtu() const { return std::min(tun_->mtu(), static_cast<int>(kMaxContentSize)); }

std::span<const uint8_t> Device::Impl::sealTransport(const Keypair& kp, uint64_t counter, uint8_t* buf, size_t len,
                                                     int mtu) {
  size_t padded = paddedSize(len, mtu);
  if (padded > kMaxContentSize) padded = len;
  uint8_t* data = buf + kSendRoom;
  std::memset(data + len, 0, padded - len);
  transportSealAfterRoom(data, padded, kp.sendKey, counter);
  // The header goes in after sealing: the room was the key stream's.
  uint8_t* header = data - kTransportHeaderSize;
  writeLe32(header, kTransport);
  writeLe32(header + transport::receiver, kp.remoteIndex);
  writeLe64(header + transport::counter, counter);
  return {header, kTransportHeaderSize + padded + kTagSize};
}

void Device::Impl::queueToPeerLocked(Peer& peer, Outbox& out, std::span<const uint8_t> datagram) {
  if (peer.endpoint.empty()) {
    log_.verbosef("peer {}: no known endpoint", toHex(peer.publicKey).substr(0, 8));
    return;
  }
  out.datagrams.push_back({peer.endpoint, std::vector<uint8_t>(datagram.begin(), datagram.end())});
}

void Device::Impl::sendToBind(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) {
  // A send failure is not the device's: the peer's timers retry, and a
  // closed bind is being replaced.
  if (auto r = bind_->send(datagrams, to); !r && !r.error().is(ErrorKind::Closed))
    log_.verbosef("send to {}: {}", to.dstToString(), r.error().message());
}

void Device::Impl::send(Outbox& out) {
  auto& all = out.datagrams;
  std::vector<std::span<const uint8_t>> batch;
  // Consecutive datagrams to one endpoint go out as one batch.
  for (size_t i = 0; i < all.size();) {
    batch.clear();
    size_t j = i;
    for (; j < all.size() && all[j].to == all[i].to; j++) batch.emplace_back(all[j].bytes);
    sendToBind(batch, all[i].to);
    i = j;
  }
  all.clear();
}

void Device::Impl::tunLoop() {
  size_t batch = std::max<size_t>(1, tun_->batchSize());
  // One block, not zeroed on purpose: only the pages used become resident.
  std::unique_ptr<uint8_t[]> storage(new uint8_t[batch * kBufferSize]);
  std::vector<std::span<uint8_t>> bufs;
  // A read fills at most the header room and one TUN packet; the rest of
  // each slot is for the padding and tag that sealing adds.
  for (size_t i = 0; i < batch; i++)
    bufs.emplace_back(storage.get() + i * kBufferSize, kSendRoom + kMaxTunPacketSize);
  std::vector<size_t> sizes(batch);
  std::vector<Peer*> owners(batch);
  for (;;) {
    auto n = tun_->read(bufs, sizes, kSendRoom);
    if (!n) {
      if (closed_) return;
      if (n.error().is(ErrorKind::Closed)) {
        // The interface was deleted under us (normal at tunnel teardown): not an error.
        log_.verbosef("TUN device closed: {}", n.error().message());
        std::lock_guard lock(stopMu_);
        tunGone_ = true;
        stopCv_.notify_all();
        return;
      }
      log_.errorf("Failed to read packet from TUN device: {}", n.error().message());
      std::unique_lock lock(stopMu_);
      if (stopCv_.wait_for(lock, kTunReadErrorBackoff, [this] { return stopping_; })) return;
      continue;
    }
    if (!up_) continue;
    std::shared_lock lock(peersMu_);
    for (size_t i = 0; i < *n; i++)
      owners[i] = allowedIps_.lookupPacket(bufs[i].data() + kSendRoom, sizes[i], false);
    // Consecutive packets for one peer go out as one batch.
    for (size_t i = 0; i < *n;) {
      size_t j = i + 1;
      while (j < *n && owners[j] == owners[i]) j++;
      if (owners[i]) sendBatch(*owners[i], std::span(bufs).subspan(i, j - i), std::span(sizes).subspan(i, j - i));
      i = j;
    }
  }
}

void Device::Impl::stageLocked(Peer& peer, std::span<const uint8_t> packet) {
  if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
  peer.staged.emplace_back(packet.begin(), packet.end());
}

size_t Device::Impl::sealBatch(Keypair& kp, std::span<const SealSlot> slots, std::span<std::span<const uint8_t>> sealed,
                               SealTotals& totals) {
  // The counters are taken for the whole batch at once, in slot order, so
  // the slots can be sealed in any order and sent in theirs. Counters past
  // the limit are never used: the keypair is no longer sendable.
  uint64_t first = kp.sendCounter.fetch_add(slots.size(), std::memory_order_relaxed);
  if (first >= kRejectAfterMessages) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(slots.size(), kRejectAfterMessages - first));
  int mtu = clampedMtu();
  size_t bytes = 0;
  for (size_t i = 0; i < n; i++) bytes += slots[i].len;
  crypto_.run(n, cryptoChunk(n, bytes), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; i++)
      sealed[i] = sealTransport(kp, first + i, slots[i].buf, slots[i].len, mtu);
  });
  for (size_t i = 0; i < n; i++) {
    totals.bytes += sealed[i].size();
    totals.data = totals.data || slots[i].len > 0;
  }
  return n;
}

void Device::Impl::accountSentLocked(Peer& peer, const SealTotals& totals, TimePoint now) {
  peer.txBytes += totals.bytes;
  onAuthenticatedSent(peer, now);
  if (totals.data) onDataSent(peer, now);
}

void Device::Impl::sendBatch(Peer& peer, std::span<std::span<uint8_t>> packets, std::span<size_t> sizes) {
  TimePoint now = clock_->now();
  std::shared_ptr<Keypair> kp;
  Endpoint endpoint;
  Outbox later;
  {
    std::unique_lock l(peer.mu);
    if (!peer.running) return;
    if (!sendable(peer.current.get(), now) || peer.endpoint.empty() || !peer.staged.empty()) {
      // No session yet (or older packets still waiting): keep order, and handshake.
      for (size_t i = 0; i < packets.size(); i++) stageLocked(peer, packets[i].subspan(kSendRoom, sizes[i]));
      sendStagedLocked(peer.shared_from_this(), now, later);
      l.unlock();
      send(later);
      return;
    }
    kp = peer.current;
    endpoint = peer.endpoint;
  }
  constexpr size_t kMaxBatch = UINT8_MAX + 1;
  SealSlot slots[kMaxBatch];
  std::span<const uint8_t> out[kMaxBatch];
  size_t count = std::min(packets.size(), kMaxBatch);
  for (size_t i = 0; i < count; i++) slots[i] = {packets[i].data(), sizes[i]};
  SealTotals totals;
  size_t sent = sealBatch(*kp, std::span(slots, count), std::span(out, count), totals);
  if (sent > 0) sendToBind(std::span(out, sent), endpoint);
  {
    std::lock_guard l(peer.mu);
    if (!peer.running) return;
    accountSentLocked(peer, totals, now);
    for (size_t i = sent; i < packets.size(); i++) stageLocked(peer, packets[i].subspan(kSendRoom, sizes[i]));
    bool rekey = sent < packets.size() || kp->sendCounter.load() > kRekeyAfterMessages ||
                 (kp->isInitiator && now - kp->created > kRekeyAfterTime);
    if (rekey) sendInitiationLocked(peer.shared_from_this(), false, now, later);
  }
  send(later);
}

void Device::Impl::sendKeepaliveLocked(const std::shared_ptr<Peer>& peer, TimePoint now, Outbox& out) {
  if (peer->staged.empty()) peer->staged.emplace_back();
  sendStagedLocked(peer, now, out);
}

void Device::Impl::sendStagedLocked(const std::shared_ptr<Peer>& peer, TimePoint now, Outbox& out) {
  if (peer->staged.empty() || !peer->running) return;
  Keypair* kp = peer->current.get();
  if (!sendable(kp, now) || peer->endpoint.empty()) {
    sendInitiationLocked(peer, false, now, out);
    return;
  }
  // Rare path (after a handshake): a buffer per packet is fine here.
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<SealSlot> slots;
  for (auto& p : peer->staged) {
    auto& b = bufs.emplace_back(kSendRoom + p.size() + kPaddingMultiple + kTagSize);
    if (!p.empty()) std::memcpy(b.data() + kSendRoom, p.data(), p.size());
    slots.push_back({b.data(), p.size()});
  }
  std::vector<std::span<const uint8_t>> sealed(slots.size());
  SealTotals totals;
  size_t n = sealBatch(*kp, slots, sealed, totals);
  for (size_t i = 0; i < n; i++) {
    bufs[i].erase(bufs[i].begin(), bufs[i].begin() + (sealed[i].data() - bufs[i].data()));
    bufs[i].resize(sealed[i].size());
    out.datagrams.push_back({peer->endpoint, std::move(bufs[i])});
    peer->staged.pop_front();
  }
  accountSentLocked(*peer, totals, now);
  if (!peer->staged.empty()) sendInitiationLocked(peer, false, now, out);
}

}  // namespace nolvane::wg
