// The handshake worker: initiations, responses and cookie replies, with
// cookies demanded while the queue shows the device is under load; and
// sending initiations, shared by the data path and the timers.
#include <cstring>

#include "wg/device/device_impl.h"

namespace nolvane::wg {

void Device::Impl::handshakeLoop() {
  HandshakeMessage m;
  for (;;) {
    size_t backlog;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [this] { return queueCount_ > 0 || closed_.load(); });
      if (closed_) return;
      backlog = queueCount_;
      auto& slot = queue_[queueHead_];
      m.data = slot.data;
      m.size = slot.size;
      m.source = slot.source;
      queueHead_ = (queueHead_ + 1) % queue_.size();
      queueCount_--;
    }
    TimePoint now = clock_->now();
    if (backlog >= kUnderLoadQueueSize) underLoadUntil_ = now + kUnderLoadAfterTime;
    bool underLoad = now < underLoadUntil_;
    Outbox out;
    {
      std::shared_lock lock(peersMu_);
      handleHandshake(m, underLoad, now, out);
    }
    send(out);
  }
}

void Device::Impl::handleHandshake(HandshakeMessage& m, bool underLoad, TimePoint now, Outbox& out) {
  uint32_t type = readLe32(m.data.data());
  if (type == kCookieReply) {
    log_.verbosef("Receiving cookie response from {}", m.source.dstToString());
    handleCookieReply(m.data.data(), now);
    return;
  }
  if (!hasPrivateKey_) return;
  std::span<const uint8_t> msg(m.data.data(), m.size);
  if (!cookieChecker_.checkMac1(msg)) {
    log_.verbosef("Received invalid handshake message from {}", m.source.dstToString());
    return;
  }
  if (underLoad) {
    uint8_t src[32];
    size_t srcLen = m.source.dstToBytes(src);
    if (!cookieChecker_.checkMac2(msg, {src, srcLen}, now)) {
      log_.verbosef("Sending cookie response for denied handshake message for {}", m.source.dstToString());
      auto& reply = out.datagrams.emplace_back(Outbox::Datagram{m.source, std::vector<uint8_t>(kCookieReplySize)});
      cookieChecker_.createReply(reply.bytes.data(), msg, {src, srcLen}, now);
      return;
    }
    if (!rateLimiter_.allow(m.source.dstIp(), now)) return;
  }
  if (type == kInitiation)
    handleInitiation(m.data.data(), m.source, now, out);
  else if (type == kResponse)
    handleResponse(m.data.data(), m.source, now, out);
}

void Device::Impl::handleInitiation(const uint8_t* msg, const Endpoint& source, TimePoint now, Outbox& out) {
  auto opened = openInitiation(msg, privateKey_, publicKey_);
  if (!opened) return;
  auto peer = findPeer(opened->remoteStatic);
  if (!peer) return;
  std::lock_guard l(peer->mu);
  if (!peer->running) return;
  auto ts = openInitiationTimestamp(*opened, msg, peer->staticStatic);
  if (!ts) return;
  if (!tai64nAfter(*ts, peer->lastTimestamp)) return;  // replayed
  if (peer->lastInitiationConsumed && now - *peer->lastInitiationConsumed <= kHandshakeInitiationRate) return;
  clearHandshakeLocked(*peer);
  commitInitiation(peer->handshake, *opened);
  peer->lastTimestamp = *ts;
  peer->lastInitiationConsumed = now;
  log_.verbosef("Received handshake initiation from {}", source.dstToString());
  peer->endpoint = source;
  peer->rxBytes += kInitiationSize;
  onAuthenticatedReceived(*peer, now);

  uint8_t response[kResponseSize] = {};
  bool sent = sendHandshakeMessageLocked(peer, response, now, out, [&](uint8_t* msg, uint32_t index, const Key& eph) {
    return createResponse(peer->handshake, msg, peer->publicKey, peer->presharedKey, eph, index);
  });
  if (!sent) {
    peer->handshake.clear();
    return;
  }
  installKeypairLocked(peer, false, now);
  peer->lastHandshakeSent = now;
}

void Device::Impl::handleResponse(const uint8_t* msg, const Endpoint& source, TimePoint now, Outbox& out) {
  uint32_t receiver = readLe32(msg + response::receiver);
  auto entry = lookupIndex(receiver);
  if (!entry || entry->keypair) return;
  auto& peer = entry->peer;
  std::lock_guard l(peer->mu);
  if (!peer->running || peer->handshake.stage != HandshakeStage::InitiationCreated ||
      peer->handshake.localIndex != receiver)
    return;
  if (!consumeResponse(peer->handshake, msg, privateKey_, peer->presharedKey)) return;
  log_.verbosef("Received handshake response from {}", source.dstToString());
  peer->endpoint = source;
  peer->rxBytes += kResponseSize;
  onAuthenticatedReceived(*peer, now);
  installKeypairLocked(peer, true, now);
  onHandshakeComplete(*peer);
  // The initiator confirms the session at once: queued data or a keepalive.
  sendKeepaliveLocked(peer, now, out);
}

void Device::Impl::handleCookieReply(const uint8_t* msg, TimePoint now) {
  auto entry = lookupIndex(readLe32(msg + cookiereply::receiver));
  if (!entry) return;
  std::lock_guard l(entry->peer->mu);
  if (entry->peer->running) entry->peer->cookies.consumeReply(msg, now);
}

void Device::Impl::installKeypairLocked(const std::shared_ptr<Peer>& peer, bool initiator, TimePoint now) {
  auto kp = std::make_shared<Keypair>();
  deriveTransportKeys(peer->handshake, initiator, kp->sendKey, kp->receiveKey);
  kp->created = now;
  kp->isInitiator = initiator;
  kp->localIndex = peer->handshake.localIndex;
  kp->remoteIndex = peer->handshake.remoteIndex;
  setIndexKeypair(kp->localIndex, kp);
  if (initiator) {
    if (peer->next) {
      dropKeypair(peer->previous);
      peer->previous = std::move(peer->next);
      dropKeypair(peer->current);
    } else {
      dropKeypair(peer->previous);
      peer->previous = std::move(peer->current);
    }
    peer->current = kp;
  } else {
    // The responder parks the new keypair as `next` and keeps sending with
    // `current`. The initiator derives its keys only when our response
    // reaches it, and responses get lost: if we sent with the new keys now
    // and the response were lost, the initiator could read nothing from us
    // and we would have dropped the session it can still read. Its first
    // transport message under the new keys proves it has them; receiving it
    // promotes `next` (promoteNextLocked). With no older session, the
    // responder's data waits in `staged` until then.
    dropKeypair(peer->next);
    peer->next = kp;
    // Once `next` is promoted, `current` becomes `previous`; the old
    // `previous` would then be lost anyway.
    dropKeypair(peer->previous);
  }
  peer->timers.zeroKeyMaterial = now + kZeroKeyMaterialAfter;
}

void Device::Impl::promoteNextLocked(const std::shared_ptr<Peer>& peer, TimePoint now, Outbox& out) {
  dropKeypair(peer->previous);
  peer->previous = std::move(peer->current);
  peer->current = std::move(peer->next);
  onHandshakeComplete(*peer);
  sendStagedLocked(peer, now, out);
}

void Device::Impl::sendInitiationLocked(const std::shared_ptr<Peer>& peer, bool isRetry, TimePoint now, Outbox& out) {
  if (!peer->running) return;
  if (!isRetry) peer->timers.handshakeAttempts = 0;
  if (peer->lastHandshakeSent && now - *peer->lastHandshakeSent < kRekeyTimeout) return;
  if (!hasPrivateKey_ || isZero(peer->staticStatic)) return;
  peer->lastHandshakeSent = now;
  clearHandshakeLocked(*peer);
  uint8_t initiation[kInitiationSize] = {};
  bool sent = sendHandshakeMessageLocked(peer, initiation, now, out, [&](uint8_t* msg, uint32_t index, const Key& eph) {
    if (!createInitiation(peer->handshake, msg, publicKey_, peer->publicKey, peer->staticStatic, eph,
                          tai64n(clock_->wallNow()), index))
      return false;
    log_.verbosef("Sending handshake initiation to {}", peer->endpoint.dstToString());
    return true;
  });
  if (sent) peer->timers.retransmitHandshake = now + kRekeyTimeout + jitter();
}

bool Device::Impl::sendHandshakeMessageLocked(const std::shared_ptr<Peer>& peer, std::span<uint8_t> msg, TimePoint now,
                                        Outbox& out, const MakeHandshake& make) {
  uint32_t index = newIndex(peer);
  Key eph = generatePrivateKey();
  bool ok = make(msg.data(), index, eph);
  wipe(eph);
  if (!ok) {
    removeIndex(index);
    return false;
  }
  peer->cookies.addMacs(msg, now);
  peer->txBytes += msg.size();
  onAuthenticatedSent(*peer, now);
  queueToPeerLocked(*peer, out, msg);
  return true;
}

}  // namespace nolvane::wg
