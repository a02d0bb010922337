// Per-peer timers: handshake retransmission with jitter, passive and
// persistent keepalives, the no-reply handshake, and zeroing old keys.
// Events arm deadlines; runTimers() fires the ones that are due.
#include "wg/device/device_impl.h"

namespace nolvane::wg {

TimePoint::duration Device::Impl::jitter() const {
  return std::chrono::milliseconds(randomUniform(kRekeyTimeoutJitterMaxMs));
}

void Device::Impl::onAuthenticatedSent(Peer& peer, TimePoint now) {
  peer.timers.sendKeepalive.reset();
  if (peer.persistentKeepalive > 0) peer.timers.persistentKeepalive = now + std::chrono::seconds(peer.persistentKeepalive);
}

void Device::Impl::onAuthenticatedReceived(Peer& peer, TimePoint now) {
  peer.timers.newHandshake.reset();
  if (peer.persistentKeepalive > 0) peer.timers.persistentKeepalive = now + std::chrono::seconds(peer.persistentKeepalive);
}

void Device::Impl::onDataSent(Peer& peer, TimePoint now) {
  if (!peer.timers.newHandshake) peer.timers.newHandshake = now + kKeepaliveTimeout + kRekeyTimeout + jitter();
}

void Device::Impl::onDataReceived(Peer& peer, TimePoint now) {
  if (!peer.timers.sendKeepalive)
    peer.timers.sendKeepalive = now + kKeepaliveTimeout;
  else
    peer.timers.needAnotherKeepalive = true;
}

void Device::Impl::onHandshakeComplete(Peer& peer) {
  peer.timers.retransmitHandshake.reset();
  peer.timers.handshakeAttempts = 0;
  peer.timers.sentLastMinuteHandshake = false;
  auto wall = clock_->wallNow().time_since_epoch();
  peer.lastHandshakeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
}

void Device::Impl::runTimers() {
  TimePoint now = clock_->now();
  Outbox out;
  {
    std::shared_lock lock(peersMu_);
    for (auto& peer : peerOrder_) {
      std::lock_guard l(peer->mu);
      if (peer->running) runPeerTimersLocked(peer, now, out);
    }
  }
  send(out);
}

void Device::Impl::runPeerTimersLocked(const std::shared_ptr<Peer>& peer, TimePoint now, Outbox& out) {
  auto& t = peer->timers;
  auto due = [now](std::optional<TimePoint>& d) {
    if (!d || *d > now) return false;
    d.reset();
    return true;
  };
  if (due(t.retransmitHandshake)) {
    if (t.handshakeAttempts > kMaxTimerHandshakes) {
      // Give up until new traffic (or a persistent keepalive) asks again.
      t.sendKeepalive.reset();
      peer->staged.clear();
      if (!t.zeroKeyMaterial) t.zeroKeyMaterial = now + kZeroKeyMaterialAfter;
    } else {
      t.handshakeAttempts++;
      sendInitiationLocked(peer, true, now, out);
    }
  }
  if (due(t.sendKeepalive)) {
    sendKeepaliveLocked(peer, now, out);
    if (t.needAnotherKeepalive) {
      t.needAnotherKeepalive = false;
      t.sendKeepalive = now + kKeepaliveTimeout;
    }
  }
  if (due(t.newHandshake)) sendInitiationLocked(peer, false, now, out);
  if (due(t.zeroKeyMaterial)) zeroKeysLocked(*peer);
  if (due(t.persistentKeepalive) && peer->persistentKeepalive > 0) sendKeepaliveLocked(peer, now, out);
}

// Deadlines are polled, not armed as one timer each: a pass over the peers
// every 100 ms costs little next to the traffic that arms them, and the
// events (a packet sent, a packet received) only store a time point on the
// hot path instead of rearming a timer. The shortest deadline is the rekey
// time-out of 5 s plus jitter, so firing up to 100 ms late is within the
// protocol's tolerance. It also keeps the timers testable on a manual clock
// (runTimers()).
void Device::Impl::timerLoop() {
  int ticks = 0;
  for (;;) {
    {
      std::unique_lock lock(stopMu_);
      if (stopCv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; })) return;
    }
    if (up_) runTimers();
    if (++ticks % 10 == 0) {  // once a second
      tun_->refreshMtu();
      rateLimiter_.collect(clock_->now());
    }
  }
}

}  // namespace nolvane::wg
