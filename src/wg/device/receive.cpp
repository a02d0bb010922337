// Inbound: datagrams from the bind. Transport messages of a batch are
// opened out of place (from the bind's read buffer when it lends it) into
// one plaintext area and written to the TUN device from there; handshake
// messages go to the handshake worker's queue.
#include <cstring>
#include <memory>

#include "wg/device/device_impl.h"
#include "wg/noise/transport_aead.h"

namespace nolvane::wg {

namespace {
constexpr size_t kReceiveBufferSize = kMaxMessageSize;
static_assert(kLentRoom >= kKeyBlockRoom);
// A failing receive is retried a third of a second later; ten failures in a
// row (about 3 s) end the receiver. A bind whose receivers have all ended
// counts as lost (bindLost()), and the owner re-opens it: a socket that
// keeps failing is not retried for ever behind its back.
constexpr auto kReceiveErrorBackoff = std::chrono::milliseconds(333);
constexpr int kMaxReceiveErrors = 10;

// Length of the IP packet at the start of plaintext (padding removed), or 0
// when it is not a well-formed IPv4/IPv6 header.
size_t innerLength(const uint8_t* p, size_t len) {
  if (len < 1) return 0;
  int version = p[0] >> 4;
  if (version == 4) {
    if (len < 20) return 0;
    size_t total = size_t(p[2]) << 8 | p[3];
    return total >= 20 && total <= len ? total : 0;
  }
  if (version == 6) {
    if (len < 40) return 0;
    size_t total = 40 + (size_t(p[4]) << 8 | p[5]);
    return total <= len ? total : 0;
  }
  return 0;
}
}  // namespace

void Device::Impl::receiveLoop(ReceiveFunc fn, size_t batch) {
  // One block, not zeroed on purpose: only the pages used become resident
  // (none with a bind that lends its own buffers). Room around the slots
  // for opening (kKeyBlockRoom), as a lending bind leaves around its datagrams.
  std::unique_ptr<uint8_t[]> storage(new uint8_t[kKeyBlockRoom + batch * kReceiveBufferSize + 2 * kKeyBlockRoom]);
  std::vector<std::span<uint8_t>> slots, bufs(batch);
  for (size_t i = 0; i < batch; i++)
    slots.emplace_back(storage.get() + kKeyBlockRoom + i * kReceiveBufferSize, kReceiveBufferSize);
  // Where the batch's plaintext goes, packed, each with its room.
  std::unique_ptr<uint8_t[]> plain(new uint8_t[batch * (kKeyBlockRoom + kReceiveBufferSize + kKeyBlockRoom)]);
  std::vector<size_t> sizes(batch);
  std::vector<Endpoint> sources(batch);
  std::vector<std::span<const uint8_t>> toTun;
  toTun.reserve(batch);
  // Transport messages of the batch, looked up in order, opened in
  // parallel, then accepted in order; opening[k] is datagram which[k].
  // The sessions they were found in: one lookup per run of messages to the
  // same index (a batch is mostly one run).
  std::vector<Opening> opening(batch);
  std::vector<size_t> which(batch);
  std::vector<IndexEntry> sessions;
  sessions.reserve(batch);  // never more than one per datagram: the Openings' pointers stay valid
  int errors = 0;
  for (;;) {
    // The bind may have pointed bufs at its own memory last time; messages
    // are opened in place wherever they lie.
    std::copy(slots.begin(), slots.end(), bufs.begin());
    auto n = fn(bufs, sizes, sources);
    if (!n) {
      if (n.error().is(ErrorKind::Closed)) return;
      log_.errorf("Failed to receive packet: {}", n.error().message());
      if (++errors >= kMaxReceiveErrors) return;
      std::unique_lock lock(stopMu_);
      if (stopCv_.wait_for(lock, kReceiveErrorBackoff, [this] { return stopping_; })) return;
      continue;
    }
    errors = 0;
    size_t count = std::min(*n, batch);
    TimePoint now = clock_->now();
    toTun.clear();
    Outbox out;
    {
      std::shared_lock lock(peersMu_);
      size_t opens = 0, bytes = 0, plainOff = 0;
      const IndexEntry* last = nullptr;
      uint32_t lastIndex = 0;
      for (size_t i = 0; i < count; i++) {
        auto msg = bufs[i].first(std::min(sizes[i], bufs[i].size()));
        if (msg.size() < kTransportMinSize || readLe32(msg.data()) != kTransport) continue;
        uint32_t index = readLe32(msg.data() + transport::receiver);
        if (!last || index != lastIndex) {
          last = nullptr;
          if (!findSession(index, now, sessions.emplace_back())) {
            sessions.pop_back();
            continue;
          }
          last = &sessions.back();
          lastIndex = index;
        }
        opening[opens] = {msg, last, &sources[i], false, plain.get() + plainOff + kKeyBlockRoom};
        plainOff += kKeyBlockRoom + (msg.size() + 63) / 64 * 64;
        bytes += msg.size();
        which[opens++] = i;
      }
      crypto_.run(opens, cryptoChunk(opens, bytes), [&](size_t b, size_t e) {
        for (size_t k = b; k < e; k++) openTransport(opening[k]);
      });
      // In arrival order: handshake messages, and the transport messages
      // that opened, through the replay window and the peer's state, a run
      // of adjacent datagrams of one session at a time.
      for (size_t i = 0, k = 0; i < count;) {
        if (k < opens && which[k] == i) {
          size_t end = k + 1;
          while (end < opens && which[end] == which[end - 1] + 1 && opening[end].entry == opening[k].entry) end++;
          acceptTransport(std::span(opening).subspan(k, end - k), now, toTun, out);
          i += end - k;
          k = end;
          continue;
        }
        auto msg = bufs[i].first(std::min(sizes[i], bufs[i].size()));
        i++;
        if (msg.size() >= 4 && readLe32(msg.data()) == kTransport) continue;  // not opened: dropped
        receiveOne(msg, sources[i - 1], now, toTun, nullptr, false, out);
      }
      sessions.clear();  // holds no session past the batch
    }
    send(out);
    if (!toTun.empty()) {
      if (auto r = tun_->write(toTun); !r && !r.error().is(ErrorKind::Closed))
        log_.errorf("Failed to write packets to TUN device: {}", r.error().message());
    }
  }
}

// The size gate of each message type, then the transport path or the
// handshake queue (or, with `direct`, the handshake handler at once).
void Device::Impl::receiveOne(std::span<uint8_t> msg, const Endpoint& source, TimePoint now,
                        std::vector<std::span<const uint8_t>>& toTun, HandshakeMessage* direct, bool underLoad,
                        Outbox& out) {
  if (msg.size() < 4) return;
  uint32_t type = readLe32(msg.data());
  size_t want = type == kInitiation ? kInitiationSize
                : type == kResponse ? kResponseSize
                : type == kCookieReply ? kCookieReplySize
                                       : 0;
  if (type == kTransport) {
    if (msg.size() >= kTransportMinSize) receiveTransport(msg, source, now, toTun, out);
    return;
  }
  if (want == 0 || msg.size() != want) return;
  if (!direct) {
    enqueueHandshake(msg, source);
    return;
  }
  std::memcpy(direct->data.data(), msg.data(), msg.size());
  direct->size = msg.size();
  direct->source = source;
  handleHandshake(*direct, underLoad, now, out);
}

std::vector<std::span<const uint8_t>> Device::Impl::receiveDatagram(std::span<uint8_t> datagram, const Endpoint& source,
                                                              bool underLoad) {
  std::vector<std::span<const uint8_t>> toTun;
  HandshakeMessage m;
  Outbox out;
  {
    std::shared_lock lock(peersMu_);
    receiveOne(datagram, source, clock_->now(), toTun, &m, underLoad, out);
  }
  send(out);
  return toTun;
}

void Device::Impl::enqueueHandshake(std::span<const uint8_t> msg, const Endpoint& source) {
  {
    std::lock_guard lock(queueMu_);
    if (queueCount_ == queue_.size()) return;  // full: dropped, as a flood would be
    auto& slot = queue_[(queueHead_ + queueCount_) % queue_.size()];
    std::memcpy(slot.data.data(), msg.data(), msg.size());
    slot.size = msg.size();
    slot.source = source;
    queueCount_++;
  }
  queueCv_.notify_one();
}

bool Device::Impl::findSession(uint32_t index, TimePoint now, IndexEntry& found) {
  auto entry = lookupIndex(index);
  if (!entry || !entry->keypair || now - entry->keypair->created >= kRejectAfterTime) return false;
  found = std::move(*entry);
  return true;
}

void Device::Impl::openTransport(Opening& o) {
  uint64_t counter = readLe64(o.msg.data() + transport::counter);
  if (o.out) {
    o.opened = transportOpenAfterRoom(o.out, o.entry->keypair->receiveKey, counter, o.msg.subspan(kTransportHeaderSize));
    return;
  }
  o.opened = transportOpen(o.msg.data() + kTransportHeaderSize, o.entry->keypair->receiveKey, counter,
                           o.msg.subspan(kTransportHeaderSize));
}

void Device::Impl::receiveTransport(std::span<uint8_t> msg, const Endpoint& source, TimePoint now,
                                    std::vector<std::span<const uint8_t>>& toTun, Outbox& out) {
  IndexEntry session;
  if (!findSession(readLe32(msg.data() + transport::receiver), now, session)) return;
  Opening o{msg, &session, &source, false};
  openTransport(o);
  acceptTransport(std::span(&o, 1), now, toTun, out);
}

void Device::Impl::acceptTransport(std::span<Opening> run, TimePoint now, std::vector<std::span<const uint8_t>>& toTun,
                                   Outbox& out) {
  const IndexEntry& entry = *run.front().entry;
  Keypair& kp = *entry.keypair;
  {
    std::lock_guard l(kp.replayMu);
    for (auto& o : run)
      o.opened = o.opened && kp.replay.accept(readLe64(o.msg.data() + transport::counter), kRejectAfterMessages);
  }
  Peer& peer = *entry.peer;
  {
    std::lock_guard l(peer.mu);
    if (peer.removed || !peer.running) return;
    uint64_t rx = 0;
    for (auto& o : run) {
      if (!o.opened) continue;
      // The session may have been dropped since it was looked up (an earlier
      // message of the batch completed a rotation): then so is the message,
      // as it would have been had it been looked up now.
      if (entry.keypair != peer.current && entry.keypair != peer.next && entry.keypair != peer.previous) {
        o.opened = false;
        continue;
      }
      if (peer.next == entry.keypair) promoteNextLocked(entry.peer, now, out);
      peer.endpoint = *o.source;
      rx += o.msg.size();
      onAuthenticatedReceived(peer, now);
      if (o.msg.size() > kTransportMinSize) {
        onDataReceived(peer, now);
        // The initiator rekeys before its session is about to be rejected.
        if (peer.current == entry.keypair && kp.isInitiator && !peer.timers.sentLastMinuteHandshake &&
            now - kp.created > kLastMinuteRekey) {
          peer.timers.sentLastMinuteHandshake = true;
          sendInitiationLocked(entry.peer, false, now, out);
        }
      }
    }
    peer.rxBytes += rx;
  }
  for (auto& o : run) {
    size_t contentLen = o.msg.size() - kTransportMinSize;
    if (!o.opened || contentLen == 0) continue;  // keepalive
    const uint8_t* content = o.out ? o.out : o.msg.data() + kTransportHeaderSize;
    size_t len = innerLength(content, contentLen);
    if (len == 0) continue;
    if (allowedIps_.lookupPacket(content, len, true) != entry.peer.get()) continue;
    toTun.emplace_back(content, len);
  }
}

}  // namespace nolvane::wg
