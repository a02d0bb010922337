// The key=value configuration protocol: set (ConfigSession) and get.
#include "wg/uapi/uapi.h"

#include <charconv>

#include <fmt/format.h>

namespace nolvane::wg {

namespace {

std::unexpected<IpcError> ipcErr(int code, std::string message) {
  return std::unexpected(IpcError{code, std::move(message)});
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

ConfigSession::~ConfigSession() { finish(); }

std::expected<void, IpcError> ConfigSession::line(std::string_view text) {
  if (finished_) return ipcErr(kIpcEinval, "configuration operation already ended");
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    finished_ = true;
    endPeer();
    // The line itself is not echoed: it could be a key pasted without its name.
    return ipcErr(kIpcEproto, "failed to parse line: no \"=\"");
  }
  auto key = text.substr(0, eq), value = text.substr(eq + 1);
  auto r = key == "public_key" || inPeers_ ? peerKey(key, value) : deviceKey(key, value);
  if (!r) {
    finished_ = true;
    endPeer();
  }
  return r;
}

std::expected<void, IpcError> ConfigSession::finish() {
  if (!finished_) {
    finished_ = true;
    endPeer();
  }
  return {};
}

std::expected<void, IpcError> ConfigSession::deviceKey(std::string_view key, std::string_view value) {
  if (key == "private_key") {
    auto k = keyFromHex(value);
    if (!k) return ipcErr(kIpcEinval, "failed to set private_key: invalid key");
    if (!isZero(*k)) clamp(*k);
    dev_.setPrivateKey(*k);
    wipe(*k);
    return {};
  }
  if (key == "listen_port") {
    uint16_t port;
    if (!parseNumber(value, port)) return ipcErr(kIpcEinval, fmt::format("failed to parse listen_port: {:?}", std::string(value)));
    dev_.listenPort_ = port;
    if (dev_.isUp_) {
      dev_.closeBind();
      if (auto r = dev_.openBind(); !r) {
        dev_.listenPort_ = 0;
        return ipcErr(kIpcEaddrinuse, fmt::format("failed to set listen_port: {}", r.error().message));
      }
    }
    return {};
  }
  if (key == "fwmark") {
    uint32_t mark;
    if (!parseNumber(value, mark)) return ipcErr(kIpcEinval, fmt::format("failed to parse fwmark: {:?}", std::string(value)));
    dev_.fwmark_ = mark;
    if (dev_.isUp_)
      if (auto r = dev_.bind_->setMark(mark); !r)
        return ipcErr(kIpcEaddrinuse, fmt::format("failed to update fwmark: {}", r.error().message));
    return {};
  }
  if (key == "replace_peers") {
    if (value != "true") return ipcErr(kIpcEinval, fmt::format("failed to set replace_peers, invalid value: {:?}", std::string(value)));
    std::unique_lock lock(dev_.peersMu_);
    auto all = dev_.peerOrder_;
    for (auto& p : all) dev_.removePeerLocked(p);
    return {};
  }
  return ipcErr(kIpcEinval, fmt::format("invalid UAPI device key: {:?}", std::string(key)));
}

void ConfigSession::endPeer() {
  auto peer = std::move(peer_);
  peer_.reset();
  if (!peer || skip_) return;
  Outbox out;
  {
    std::shared_lock lock(dev_.peersMu_);
    std::lock_guard l(peer->mu);
    if (peer->removed || !dev_.up_) return;
    TimePoint now = dev_.clock_->now();
    if (!peer->running) {
      dev_.startPeerLocked(peer, now, out);  // sends the keepalive itself when enabled
    } else if (keepaliveBefore_ == 0 && peer->persistentKeepalive > 0) {
      dev_.sendKeepaliveLocked(peer, now, out);
    }
    dev_.sendStagedLocked(peer, now, out);
  }
  dev_.send(out);
}

std::expected<void, IpcError> ConfigSession::peerKey(std::string_view key, std::string_view value) {
  auto bad = [&](std::string_view what) {
    return ipcErr(kIpcEinval, fmt::format("failed to set {}: invalid value {:?}", what, std::string(value)));
  };
  if (key == "public_key") {
    endPeer();
    inPeers_ = true;
    skip_ = false;
    created_ = false;
    auto k = keyFromHex(value);
    if (!k) return ipcErr(kIpcEinval, "failed to get peer by public key: invalid key");
    std::unique_lock lock(dev_.peersMu_);
    if (dev_.hasPrivateKey_ && constantTimeEqual(*k, dev_.publicKey_)) {
      skip_ = true;  // ourselves: ignored with the lines that follow
      return {};
    }
    peer_ = dev_.findPeer(*k);
    if (!peer_) {
      if (dev_.peers_.size() >= kMaxPeers) return ipcErr(kIpcEinval, "failed to create new peer: too many peers");
      peer_ = std::make_shared<Peer>(*k);
      peer_->cookies.init(*k);
      if (dev_.hasPrivateKey_)
        if (auto ss = dh(dev_.privateKey_, *k)) peer_->staticStatic = *ss;
      dev_.peers_.emplace(*k, peer_);
      dev_.peerOrder_.push_back(peer_);
      created_ = true;
    }
    std::lock_guard l(peer_->mu);
    keepaliveBefore_ = created_ ? 0 : peer_->persistentKeepalive;
    return {};
  }
  if (!inPeers_) return ipcErr(kIpcEinval, fmt::format("invalid UAPI device key: {:?}", std::string(key)));
  if (key == "update_only") {
    if (value != "true") return bad("update_only");
    if (created_ && peer_) {
      std::unique_lock lock(dev_.peersMu_);
      dev_.removePeerLocked(peer_);
      skip_ = true;
    }
    return {};
  }
  if (key == "remove") {
    if (value != "true") return bad("remove");
    if (!skip_ && peer_) {
      std::unique_lock lock(dev_.peersMu_);
      dev_.removePeerLocked(peer_);
    }
    skip_ = true;
    return {};
  }
  if (key == "preshared_key") {
    auto k = keyFromHex(value);
    if (!k) return ipcErr(kIpcEinval, "failed to set preshared key: invalid key");
    if (!skip_ && peer_) {
      std::lock_guard l(peer_->mu);
      peer_->presharedKey = *k;
    }
    wipe(*k);
    return {};
  }
  if (key == "endpoint") {
    auto ep = dev_.bind_->parseEndpoint(value);
    if (!ep) return ipcErr(kIpcEinval, fmt::format("failed to set endpoint {:?}: {}", std::string(value), ep.error().message));
    if (!skip_ && peer_) {
      std::lock_guard l(peer_->mu);
      peer_->endpoint = *ep;
    }
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    uint16_t secs;
    if (!parseNumber(value, secs)) return bad("persistent_keepalive_interval");
    if (!skip_ && peer_) {
      std::lock_guard l(peer_->mu);
      peer_->persistentKeepalive = secs;
      if (secs == 0) peer_->timers.persistentKeepalive.reset();
    }
    return {};
  }
  if (key == "replace_allowed_ips") {
    if (value != "true") return bad("replace_allowed_ips");
    if (!skip_ && peer_) {
      std::unique_lock lock(dev_.peersMu_);
      std::lock_guard l(peer_->mu);
      dev_.allowedIps_.removePeer(peer_.get());
      peer_->allowedIps.clear();
    }
    return {};
  }
  if (key == "allowed_ip") {
    bool removal = !value.empty() && value[0] == '-';
    auto prefix = parsePrefix(removal ? value.substr(1) : value);
    if (!prefix) return ipcErr(kIpcEinval, fmt::format("failed to set allowed ip: invalid prefix {:?}", std::string(value)));
    if (skip_ || !peer_) return {};
    std::unique_lock lock(dev_.peersMu_);
    if (removal) {
      std::lock_guard l(peer_->mu);
      dev_.allowedIps_.remove(*prefix, peer_.get());
      std::erase(peer_->allowedIps, *prefix);
      return {};
    }
    if (Peer* old = dev_.allowedIps_.insert(*prefix, peer_.get())) {
      std::lock_guard l(old->mu);
      std::erase(old->allowedIps, *prefix);
    }
    std::lock_guard l(peer_->mu);
    if (std::find(peer_->allowedIps.begin(), peer_->allowedIps.end(), *prefix) == peer_->allowedIps.end())
      peer_->allowedIps.push_back(*prefix);
    return {};
  }
  if (key == "protocol_version") {
    if (value != "1") return ipcErr(kIpcEinval, fmt::format("invalid protocol version: {:?}", std::string(value)));
    return {};
  }
  return ipcErr(kIpcEinval, fmt::format("invalid UAPI peer key: {:?}", std::string(key)));
}

std::expected<void, IpcError> Device::ipcSet(std::string_view text) {
  std::lock_guard lock(ipcMu_);
  if (closed_) return ipcErr(kIpcEnoano, "device is closed");
  ConfigSession session(*this);
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) break;
    if (auto r = session.line(line); !r) {
      log_.errorf("{}", r.error().message);
      return r;
    }
  }
  return session.finish();
}

std::expected<std::string, IpcError> Device::ipcGet() {
  std::lock_guard lock(ipcMu_);
  std::string out;
  std::shared_lock pl(peersMu_);
  if (hasPrivateKey_) out += fmt::format("private_key={}\n", toHex(privateKey_));
  if (listenPort_) out += fmt::format("listen_port={}\n", listenPort_);
  if (fwmark_) out += fmt::format("fwmark={}\n", fwmark_);
  for (auto& p : peerOrder_) {
    std::lock_guard l(p->mu);
    out += fmt::format("public_key={}\n", toHex(p->publicKey));
    out += fmt::format("preshared_key={}\n", toHex(p->presharedKey));
    out += "protocol_version=1\n";
    if (!p->endpoint.empty()) out += fmt::format("endpoint={}\n", p->endpoint.dstToString());
    int64_t ns = p->lastHandshakeNs.load();
    out += fmt::format("last_handshake_time_sec={}\n", ns / 1000000000);
    out += fmt::format("last_handshake_time_nsec={}\n", ns % 1000000000);
    out += fmt::format("tx_bytes={}\n", p->txBytes.load());
    out += fmt::format("rx_bytes={}\n", p->rxBytes.load());
    out += fmt::format("persistent_keepalive_interval={}\n", p->persistentKeepalive);
    for (auto& a : p->allowedIps) out += fmt::format("allowed_ip={}\n", a.toString());
  }
  return out;
}

}  // namespace nolvane::wg
