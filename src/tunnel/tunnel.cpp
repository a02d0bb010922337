/*
 * Builds and runs the single-peer WireGuard tunnel to the hub. The constructor repairs MTU and
 * keepalive. up() creates the TUN device, puts the configured bind (or a UDP bind) under a device,
 * starts the configuration socket, installs the hub as sole peer and brings device and host
 * configuration up. down() runs its body once: it cancels stopCh_ and tears host configuration
 * down before closing socket and device. The later operations act on dev_ and do nothing, return
 * empty stats or fail when up() never created it.
 */
#include "tunnel/tunnel.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/logger.h"
#include "tunnel/endpoint.h"
#include "tunnel/platform.h"
#include "wg/device/device.h"
#include "wg/logger.h"
#include "wg/tun/tun.h"
#include "wg/uapi/uapi_socket.h"
#include "wg/conn/udp_bind.h"

namespace nolvane::tunnel {

namespace {

// The device owns its bind outright, while the Config (and so every copy
// of it) shares the one given by the agent. This forwards to that one.
class SharedBind : public wg::Bind {
 public:
  // The shared_ptr keeps the agent's bind alive after the device destroys this wrapper; every call
  // is forwarded unchanged.
  explicit SharedBind(std::shared_ptr<wg::Bind> b) : b_(std::move(b)) {}
  Result<wg::BindOpen> open(uint16_t port) override { return b_->open(port); }
  Status close() override { return b_->close(); }
  Status setMark(uint32_t mark) override { return b_->setMark(mark); }
  Status send(std::span<const std::span<const uint8_t>> packets, const wg::Endpoint& ep) override {
    return b_->send(packets, ep);
  }
  Result<wg::Endpoint> parseEndpoint(std::string_view text) override { return b_->parseEndpoint(text); }
  size_t batchSize() const override { return b_->batchSize(); }

 private:
  std::shared_ptr<wg::Bind> b_;
};

}  // namespace

// Any decoded length other than 32 bytes is refused; a 44-character padded base64 key decodes to
// 32 bytes and comes back as 64 hex digits.
Result<std::string> base64ToHex(std::string_view b64) {
  auto raw = decodeBase64(b64);
  if (!raw) return fail(raw.error());
  if (raw->size() != 32) return failf("expected 32 bytes, got {}", raw->size());
  return encodeHex(*raw);
}

Result<wg::PeerConfig> hubPeerConfig(const Config& cfg, const std::array<uint8_t, 32>& peerKey,
                                     const wg::Endpoint& endpoint) {
  wg::PeerConfig pc;
  pc.publicKey = peerKey;
  pc.endpoint = endpoint;
  // Keepalive is kept as given (see New): out of range, the engine refuses it.
  if (cfg.keepalive < 0 || cfg.keepalive > UINT16_MAX)
    return failf("failed to set persistent_keepalive_interval: invalid value \"{}\"", cfg.keepalive);
  // The range check above keeps the value within 0..65535, so this narrowing preserves it exactly.
  pc.persistentKeepalive = static_cast<uint16_t>(cfg.keepalive);
  // The hub's allowed IPs become exactly cfg.allowedIps; any set earlier is dropped.
  pc.replaceAllowedIps = true;
  for (const auto& p : cfg.allowedIps) {
    // The prefix is converted through its text form; parsePrefix clears host bits and rejects
    // zoned addresses, and one bad entry fails the whole peer configuration.
    auto prefix = wg::parsePrefix(p.toString());
    if (!prefix) return failf("invalid allowed IP {}", p.toString());
    pc.allowedIps.push_back({*prefix, false});
  }
  return pc;
}

TransferStats transferStats(const wg::PeerStats& peer) {
  TransferStats st;
  if (!peer.endpoint.empty()) st.endpoint = peer.endpoint.dstToString();
  st.rxBytes = peer.rxBytes;
  st.txBytes = peer.txBytes;
  // Truncates to whole seconds, so 5500000000 ns gives 5 s; zero, negative or sub-second values
  // leave the zero time point.
  if (int64_t sec = peer.lastHandshakeNs / 1000000000; sec > 0) st.lastHandshake = SysTime(std::chrono::seconds(sec));
  return st;
}

bool samePrefixSet(const std::vector<IpPrefix>& a, const std::vector<IpPrefix>& b) {
  if (a.size() != b.size()) return false;
  // Counts only a's entries, which suffices because the sizes match: {A,A,B} against {A,B,B} has
  // size 3 both, but A counts 2 against 1, so false.
  for (const auto& p : a)
    if (std::count(a.begin(), a.end(), p) != std::count(b.begin(), b.end(), p)) return false;
  return true;
}

std::vector<IpPrefix> unionPrefixes(const std::vector<IpPrefix>& a, const std::vector<IpPrefix>& b) {
  // Duplicates already in a are kept; b's entries are added only if absent.
  std::vector<IpPrefix> out = a;
  for (const auto& p : b)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

// new is used because the constructor is private, which make_unique cannot reach.
std::unique_ptr<Tunnel> Tunnel::create(Config cfg) { return std::unique_ptr<Tunnel>(new Tunnel(std::move(cfg))); }

Tunnel::Tunnel(Config cfg) : cfg_(std::move(cfg)), stopCh_(Context::background().withCancel()) {
  // The MTU comes from the hub; an unusable one must not reach the TUN device.
  if (cfg_.mtu != 0 && (cfg_.mtu < kMinMtu || cfg_.mtu > kMaxMtu)) {
    logf("warn: MTU {} is outside {}..{}; using {}", cfg_.mtu, kMinMtu, kMaxMtu, kDefaultMtu);
    // Zeroing sends an out-of-range value through the same default substitution as an unset one on
    // the next line.
    cfg_.mtu = 0;
  }
  if (cfg_.mtu == 0) cfg_.mtu = kDefaultMtu;
  if (cfg_.keepalive == 0) cfg_.keepalive = kDefaultKeepalive;
}

Tunnel::~Tunnel() {
  // down() is guarded by call_once, so running it here after a failed up() already called it does
  // nothing more.
  if (dev_) down();
  uapi_.reset();  // before the device it serves
}

Status Tunnel::up(const Context& ctx) {
  // A tunnel is brought up once; a second up() would orphan the first device.
  if (dev_ || stopCh_.done()) return failf("tunnel already used");
  auto tun = wg::createTun(cfg_.name, cfg_.mtu);
  if (!tun) return wrapErr("create tun " + cfg_.name, tun.error());
  // The system may name the device differently from cfg_.name; an empty realName_ skips the
  // configuration socket, address syncing and host teardown.
  if (auto name = (*tun)->name()) realName_ = *name;

  wg::Logger log(wg::LogLevel::Error, "nolvane-wg: ");
  std::unique_ptr<wg::Bind> bind;
  if (cfg_.bind)
    bind = std::make_unique<SharedBind>(cfg_.bind);
  else
    bind = wg::makeUdpBind();
  dev_ = std::make_unique<wg::Device>(std::move(*tun), std::move(bind), log);
  // The standard wg tool reads the interface through this socket; the
  // tunnel comes up without it if another process holds it.
  if (!realName_.empty()) {
    wg::UapiSocketOptions opts;
    opts.liveSocketIsError = false;
    if (auto server = wg::UapiServer::start(realName_, *dev_, log, opts))
      uapi_ = std::move(*server);
    else
      log.errorf("configuration socket: {}", server.error().message());
  }

  // Any failure once the device exists closes it through down(), leaving dev_ set so this tunnel
  // cannot be brought up again.
  if (auto st = applyPeerConfig(ctx); !st) {
    down();
    return st;
  }
  if (auto st = dev_->up(); !st) {
    down();
    return wrapErr("device up", st.error());
  }
  // A host configuration failure is only logged: the tunnel stays up.
  if (auto st = platformConfigure(realName_, cfg_); !st) logf("warn: platform configure: {}", st.error().message());
  return {};
}

Status Tunnel::applyPeerConfig(const Context& ctx) {
  // Both keys and the endpoint are checked before the device is touched, so a bad value leaves it
  // unconfigured.
  auto privHex = base64ToHex(cfg_.privateKey);
  if (!privHex) return wrapErr("invalid private key", privHex.error());
  auto peerHex = base64ToHex(cfg_.peerPublicKey);
  if (!peerHex) return wrapErr("invalid peer public key", peerHex.error());
  if (auto key = wg::keyFromHex(*peerHex)) peerKey_ = *key;
  auto endpoint = peerEndpoint(ctx);
  if (!endpoint) return fail(endpoint.error());
  auto peer = hubPeerConfig(cfg_, peerKey_, *endpoint);
  if (!peer) return fail(peer.error());
  auto priv = wg::keyFromHex(*privHex);
  // The hex copy is wiped before the check below, so even a failed decode leaves no copy behind.
  wg::wipe(*privHex);
  if (!priv) return failf("invalid private key");
  dev_->setPrivateKey(*priv);
  wg::wipe(*priv);
  // The hub is the only peer.
  dev_->removeAllPeers();
  if (auto st = dev_->setPeer(*peer); !st) return fail(st.error());
  return {};
}

// The configured endpoint, resolved, in the form the device's bind takes.
Result<wg::Endpoint> Tunnel::peerEndpoint(const Context& ctx) {
  auto text = resolveEndpoint(ctx, cfg_.peerEndpoint);
  if (!text) return wrapErr("resolve endpoint " + cfg_.peerEndpoint, text.error());
  // Parsing goes through the device's own bind, so the result is whatever that transport accepts;
  // dev_ must already exist.
  auto ep = dev_->parseEndpoint(*text);
  if (!ep) return fail(ep.error());
  return *ep;
}

void Tunnel::down() {
  std::call_once(stopOnce_, [this] {
    // Cancelling first lets anything waiting on stopped() react while teardown proceeds.
    stopCh_.cancel();
    // The interface must still exist for the teardown commands.
    if (!realName_.empty()) platformTeardown(realName_, cfg_);
    if (uapi_) uapi_->close();
    if (dev_) dev_->close();
  });
}

SyncResult Tunnel::syncAddresses(const std::vector<IpPrefix>& addrs) {
  // An identical multiset changes nothing; otherwise current {A,B} and new {B,C} become {A,B,C},
  // and changed is reported even when host configuration fails.
  if (samePrefixSet(addrs, cfg_.addresses)) return {false, {}};
  cfg_.addresses = unionPrefixes(cfg_.addresses, addrs);
  // Without an interface name the list is only stored.
  if (realName_.empty()) return {true, {}};
  return {true, platformConfigure(realName_, cfg_)};
}

TransferStats Tunnel::stats() const {
  if (!dev_) return {};
  // Finds the hub by its public key; no match yields zeroed stats.
  for (const auto& p : dev_->peerStats())
    if (p.publicKey == peerKey_) return transferStats(p);
  return {};
}

SysTime Tunnel::lastHandshake() const { return stats().lastHandshake; }

// A closed device does not count as lost, so down() never triggers a rebind.
bool Tunnel::transportLost() const { return dev_ && !dev_->closed() && dev_->bindLost(); }

Status Tunnel::setEndpoint(const Context& ctx) {
  if (!dev_) return failf("tunnel not up");
  auto text = resolveEndpoint(ctx, cfg_.peerEndpoint);
  if (!text) return fail(text.error());
  auto ep = dev_->parseEndpoint(*text);
  if (!ep) return fail(ep.error());
  wg::PeerConfig pc;
  pc.publicKey = peerKey_;
  // Only key, endpoint and updateOnly are set, so the existing hub peer keeps its allowed IPs and
  // keepalive.
  pc.updateOnly = true;
  pc.endpoint = *ep;
  if (auto st = dev_->setPeer(pc); !st) return fail(st.error());
  return {};
}

Status Tunnel::rebind() {
  if (!dev_) return failf("tunnel not up");
  // The device closes and re-opens its bind; for the relay bind that dials a new connection.
  if (auto st = dev_->bindUpdate(); !st) return fail(st.error());
  return {};
}

void Tunnel::initiateHandshake() {
  if (dev_) dev_->initiateHandshakes();
}

void Tunnel::sendKeepalive() {
  if (dev_) dev_->sendKeepalives();
}

}  // namespace nolvane::tunnel
