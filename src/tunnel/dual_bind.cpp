/*
 * Joins a UDP bind and a relay bind into one engine bind. Sends follow the atomic active path,
 * except that a lone handshake initiation sent during a trial goes over the trial path and its
 * sender index is recorded. Receivers on both paths check incoming responses against those indices
 * to set answered_. The relay can be dialled or dropped at any time: a single relay receiver waits
 * on cv_ for a reader, and relayGen_ tells a stale connection's result from the current one's. mu_
 * guards the shared fields, and dialMu_ is always taken before mu_ when both are held.
 */
#include "tunnel/dual_bind.h"

#include <algorithm>

#include "wg/noise/messages.h"

namespace nolvane::tunnel {

namespace {

// A handshake message of the given type, by its exact size and type word.
bool isMessage(std::span<const uint8_t> p, wg::MessageType type, size_t size) {
  // Both the size and the type word must match, so a longer packet that starts with the same word
  // is not counted.
  return p.size() == size && wg::readLe32(p.data()) == type;
}

}  // namespace

DualBind::DualBind(std::unique_ptr<wg::Bind> udp, std::unique_ptr<tunnel::WsRelayBind> relay, Path active)
    : udp_(std::move(udp)), relay_(std::move(relay)), active_(active) {}

DualBind::~DualBind() { (void)close(); }

Result<wg::BindOpen> DualBind::open(uint16_t port) {
  {
    std::lock_guard lk(mu_);
    // closed_ starts true, so open fails only while the bind is already open; mu_ is not held
    // across udp_->open.
    if (!closed_) return std::unexpected(wg::alreadyOpenError());
  }
  auto opened = udp_->open(port);
  if (!opened) return opened;
  {
    std::lock_guard lk(mu_);
    // closed_ is cleared only after UDP opened, so a failed open leaves the bind closed.
    closed_ = false;
  }
  // Received on UDP: the packets are checked for a trial's answer.
  wg::BindOpen result;
  result.port = opened->port;
  for (auto& fn : opened->receivers)
    result.receivers.push_back([this, fn](std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                                          std::span<wg::Endpoint> endpoints) -> Result<size_t> {
      auto n = fn(packets, sizes, endpoints);
      if (n) noteReceived(Path::Udp, packets, sizes, *n);
      return n;
    });
  // The relay's reader exists from the start and waits for a connection,
  // since the engine starts its receivers only when it opens the bind.
  result.receivers.push_back([this](std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                                    std::span<wg::Endpoint> endpoints) { return relayReceive(packets, sizes, endpoints); });
  // A failed dial is ignored here; it is kept in relayError_, and UDP stays usable.
  int trial = trial_;
  if (active_ == Path::Relay || trial == int(Path::Relay)) (void)openRelay();
  return result;
}

Status DualBind::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  auto st = udp_->close();
  closeRelay();
  return st;
}

Status DualBind::openRelay() {
  std::lock_guard dial(dialMu_);
  // A caller that waited on dialMu_ behind a successful dial returns at once without dialling
  // again.
  if (relayOpen_) return {};
  auto opened = relay_->open(0);
  std::lock_guard lk(mu_);
  if (!opened) {
    relayError_ = opened.error().message();
    return std::unexpected(opened.error());
  }
  // Only the relay's first receiver is used; the generation bump marks it as a new connection, and
  // notify_all wakes relayReceive.
  relayRecv_ = opened->receivers.empty() ? nullptr : opened->receivers.front();
  relayGen_++;
  relayError_.clear();
  relayOpen_ = true;
  cv_.notify_all();
  return {};
}

void DualBind::closeRelay() {
  std::lock_guard dial(dialMu_);
  relayOpen_ = false;
  (void)relay_->close();  // its reader then reports the connection closed
  std::lock_guard lk(mu_);
  relayRecv_ = nullptr;
  relayGen_++;
}

std::string DualBind::relayError() const {
  std::lock_guard lk(mu_);
  return relayError_;
}

Result<size_t> DualBind::relayReceive(std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                                      std::span<wg::Endpoint> endpoints) {
  for (;;) {
    wg::ReceiveFunc fn;
    uint64_t gen;
    {
      std::unique_lock lk(mu_);
      // Blocks until a reader exists or the bind closes; the reader is copied out so that it runs
      // without mu_ held.
      cv_.wait(lk, [&] { return closed_ || relayRecv_; });
      if (closed_) return std::unexpected(closedError());
      fn = relayRecv_;
      gen = relayGen_;
    }
    auto n = fn(packets, sizes, endpoints);
    if (n) {
      noteReceived(Path::Relay, packets, sizes, *n);
      return n;
    }
    if (n.error().is(ErrorKind::Closed)) {  // closed by us: wait for the next connection
      std::lock_guard lk(mu_);
      // A matching generation means no newer connection has opened, so the reader is cleared and
      // the loop waits; a reader installed since by openRelay is left in place.
      if (gen == relayGen_) relayRecv_ = nullptr;
      continue;
    }
    // A broken stream ends this connection; the supervision loop dials anew.
    std::lock_guard dial(dialMu_);
    {
      std::lock_guard lk(mu_);
      // The connection was already replaced or closed, so its failure is stale and the loop
      // retries with the current reader.
      if (gen != relayGen_) continue;
      relayError_ = n.error().message();
      relayRecv_ = nullptr;
      relayGen_++;
    }
    // Clearing relayOpen_ lets the next openRelay dial again.
    relayOpen_ = false;
    (void)relay_->close();
  }
}

void DualBind::noteReceived(Path via, std::span<std::span<uint8_t>> packets, std::span<size_t> sizes, size_t n) {
  // Packets on a path not on trial are never inspected, so only responses that arrive on the trial
  // path count.
  if (trial_ != int(via)) return;
  for (size_t i = 0; i < n && i < packets.size(); ++i) {
    // The size is clamped to the buffer, so a reported size that is too large cannot read past it.
    auto p = packets[i].first(std::min(sizes[i], packets[i].size()));
    if (!isMessage(p, wg::kResponse, wg::kResponseSize)) continue;
    // The response names our initiation by its sender index.
    uint32_t answers = wg::readLe32(p.data() + wg::response::receiver);
    std::lock_guard lk(mu_);
    for (uint32_t idx : trialIndices_)
      if (idx == answers) answered_ = true;
  }
}

Status DualBind::send(std::span<const std::span<const uint8_t>> packets, const wg::Endpoint& endpoint) {
  Path p = active_;
  int trial = trial_;
  // Only a lone initiation of exact size is diverted; batches and other messages keep the active
  // path.
  if (trial >= 0 && packets.size() == 1 && isMessage(packets[0], wg::kInitiation, wg::kInitiationSize)) {
    p = Path(trial);
    std::lock_guard lk(mu_);
    trialIndices_.push_back(wg::readLe32(packets[0].data() + wg::initiation::sender));
    // Only the last eight indices are kept: a ninth initiation drops the oldest, and a response to
    // that one no longer counts.
    if (trialIndices_.size() > 8) trialIndices_.erase(trialIndices_.begin());
  }
  if (p == Path::Relay) return relay_->send(packets, tunnel::kHubEndpoint);
  wg::Endpoint dst = endpoint;
  if (!dst.dstIp().valid()) {  // the engine last heard from the hub over the relay
    std::lock_guard lk(mu_);
    dst = udpTarget_;
  }
  if (dst.empty()) return fail("dual bind: no UDP endpoint for the hub");
  return udp_->send(packets, dst);
}

Result<wg::Endpoint> DualBind::parseEndpoint(std::string_view text) {
  auto ep = udp_->parseEndpoint(text);
  if (ep) {
    std::lock_guard lk(mu_);
    // The last endpoint that parsed is kept as the UDP target that send falls back on.
    udpTarget_ = *ep;
  }
  return ep;
}

void DualBind::startTrial(Path p) {
  {
    std::lock_guard lk(mu_);
    trialIndices_.clear();
  }
  // The indices and answered_ are reset before trial_ names the new path, so a response to an
  // earlier initiation cannot mark this trial answered.
  answered_ = false;
  trial_ = int(p);
}

void DualBind::endTrial() {
  trial_ = -1;
  answered_ = false;
}

}  // namespace nolvane::tunnel
