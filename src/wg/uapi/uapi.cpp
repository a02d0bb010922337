// The key=value configuration protocol: set (ConfigSession) and get, a
// parser and a printer over Device's typed methods.
#include "wg/uapi/uapi.h"

#include "wg/device/device_impl.h"

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace nolvane::wg {

namespace {

// A configuration error carries the errno the socket protocol answers with.
std::unexpected<Error> ipcErr(int err, std::string message) { return fail(std::move(message), ErrorKind::Other, err); }

// Accepts only a string that from_chars consumes completely and that fits T. For example, "65536"
// into uint16_t fails as out of range, "12a" stops early at the "a", and a leading "+" or space is
// refused.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Calls finish so a peer still being gathered is applied even when the owner never ends the
// session itself; finish does nothing a second time because it checks finished_.
ConfigSession::~ConfigSession() { finish(); }

// Any line after the session has ended is refused with EINVAL. An error from any line ends the
// session and applies the pending peer before the error goes back.
Status ConfigSession::line(std::string_view text) {
  if (finished_) return ipcErr(EINVAL, "configuration operation already ended");
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    finished_ = true;
    endPeer();
    // The line itself is not echoed: it could be a key pasted without its name.
    return ipcErr(EPROTO, "failed to parse line: no \"=\"");
  }
  auto key = text.substr(0, eq), value = text.substr(eq + 1);
  // The split is at the first "=", so "a=b=c" gives key "a" and value "b=c". Once a public_key has
  // been seen, every later key goes to peerKey, so a device key such as listen_port is then
  // refused as an invalid peer key.
  auto r = key == "public_key" || inPeers_ ? peerKey(key, value) : deviceKey(key, value);
  if (!r) {
    finished_ = true;
    endPeer();
  }
  return r;
}

// Always succeeds: applying the last peer reports nothing back.
Status ConfigSession::finish() {
  if (!finished_) {
    finished_ = true;
    endPeer();
  }
  return {};
}

// Device keys take effect at once, each through one Device call. Bad values answer EINVAL, and a
// failed port or fwmark change answers EADDRINUSE.
Status ConfigSession::deviceKey(std::string_view key, std::string_view value) {
  if (key == "private_key") {
    auto k = keyFromHex(value);
    if (!k) return ipcErr(EINVAL, "failed to set private_key: invalid key");
    dev_.setPrivateKey(*k);
    wipe(*k);
    return {};
  }
  if (key == "listen_port") {
    uint16_t port;
    if (!parseNumber(value, port)) return ipcErr(EINVAL, fmt::format("failed to parse listen_port: {:?}", std::string(value)));
    if (auto r = dev_.setListenPort(port); !r)
      return ipcErr(EADDRINUSE, fmt::format("failed to set listen_port: {}", r.error().message()));
    return {};
  }
  if (key == "fwmark") {
    uint32_t mark;
    if (!parseNumber(value, mark)) return ipcErr(EINVAL, fmt::format("failed to parse fwmark: {:?}", std::string(value)));
    if (auto r = dev_.setFwmark(mark); !r)
      return ipcErr(EADDRINUSE, fmt::format("failed to update fwmark: {}", r.error().message()));
    return {};
  }
  if (key == "replace_peers") {
    // Only the literal "true" is accepted; "false" is an error as well.
    if (value != "true") return ipcErr(EINVAL, fmt::format("failed to set replace_peers, invalid value: {:?}", std::string(value)));
    dev_.removeAllPeers();
    return {};
  }
  return ipcErr(EINVAL, fmt::format("invalid UAPI device key: {:?}", std::string(key)));
}

// The pending config is moved out and the optional emptied, so a peer is applied at most once. A
// moved-from optional is still engaged, hence the reset.
void ConfigSession::endPeer() {
  auto peer = std::move(peer_);
  peer_.reset();
  // Creation was checked at public_key; nothing else can fail here.
  if (peer && !skip_) (void)dev_.setPeer(*peer);
}

// The previous peer is applied before the new one is named. skip_ is cleared so an earlier remove
// does not carry over to this peer.
Status ConfigSession::beginPeer(std::string_view value) {
  endPeer();
  inPeers_ = true;
  skip_ = false;
  auto k = keyFromHex(value);
  if (!k) return ipcErr(EINVAL, "failed to get peer by public key: invalid key");
  // Refused here, at the line that would create it, as the protocol does.
  if (!dev_.roomForPeer(*k))
    return ipcErr(EINVAL, "failed to create new peer: too many peers");
  peer_.emplace();
  peer_->publicKey = *k;
  return {};
}

Status ConfigSession::peerKey(std::string_view key, std::string_view value) {
  auto bad = [&](std::string_view what) {
    return ipcErr(EINVAL, fmt::format("failed to set {}: invalid value {:?}", what, std::string(value)));
  };
  if (key == "public_key") return beginPeer(value);
  if (!inPeers_) return ipcErr(EINVAL, fmt::format("invalid UAPI device key: {:?}", std::string(key)));
  // Values are checked even on a peer whose lines are ignored.
  bool apply = !skip_ && peer_;
  // Values are validated first; apply only decides whether the pending PeerConfig is changed.
  if (key == "update_only") {
    if (value != "true") return bad("update_only");
    if (apply) peer_->updateOnly = true;
    return {};
  }
  if (key == "remove") {
    if (value != "true") return bad("remove");
    // The removal happens immediately, unlike the other settings. skip_ then keeps endPeer from
    // re-creating the peer.
    if (apply) dev_.removePeer(peer_->publicKey);
    skip_ = true;
    return {};
  }
  if (key == "preshared_key") {
    auto k = keyFromHex(value);
    if (!k) return ipcErr(EINVAL, "failed to set preshared key: invalid key");
    if (apply) peer_->presharedKey = *k;
    wipe(*k);
    return {};
  }
  if (key == "endpoint") {
    auto ep = dev_.parseEndpoint(value);
    if (!ep) return ipcErr(EINVAL, fmt::format("failed to set endpoint {:?}: {}", std::string(value), ep.error().message()));
    if (apply) peer_->endpoint = *ep;
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    uint16_t secs;
    if (!parseNumber(value, secs)) return bad("persistent_keepalive_interval");
    if (apply) peer_->persistentKeepalive = secs;
    return {};
  }
  if (key == "replace_allowed_ips") {
    if (value != "true") return bad("replace_allowed_ips");
    if (apply) {
      peer_->replaceAllowedIps = true;
      peer_->allowedIps.clear();  // earlier lines of this peer are replaced too
    }
    return {};
  }
  if (key == "allowed_ip") {
    bool removal = !value.empty() && value[0] == '-';
    auto prefix = parsePrefix(removal ? value.substr(1) : value);
    if (!prefix) return ipcErr(EINVAL, fmt::format("failed to set allowed ip: invalid prefix {:?}", std::string(value)));
    if (apply) peer_->allowedIps.push_back({*prefix, removal});
    return {};
  }
  // Only "1" is valid, and nothing is stored for it.
  if (key == "protocol_version") {
    if (value != "1") return ipcErr(EINVAL, fmt::format("invalid protocol version: {:?}", std::string(value)));
    return {};
  }
  return ipcErr(EINVAL, fmt::format("invalid UAPI peer key: {:?}", std::string(key)));
}

// ipcMu_ is held for the whole request, so get and set never interleave. Lines already applied
// stay applied when a later line fails.
Status Device::ipcSet(std::string_view text) {
  std::lock_guard lock(impl_->ipcMu_);
  if (impl_->closed_) return ipcErr(ENOANO, "device is closed");
  ConfigSession session(*this);
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // For "a=1\nb=2", the first pass takes "a=1" and leaves "b=2". The second pass finds no
    // newline and empties the text, so a last line without a line feed is still handled. An empty
    // line stops the loop, and the rest is ignored.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) break;
    if (auto r = session.line(line); !r) {
      impl_->log_.errorf("{}", r.error().message());
      return r;
    }
  }
  return session.finish();
}

// Everything printed comes from one snapshot taken under the same mutex. A zero listen_port or
// fwmark is left out.
Result<std::string> Device::ipcGet() {
  std::lock_guard lock(impl_->ipcMu_);
  auto snap = snapshot();
  std::string out;
  if (snap.privateKey) out += fmt::format("private_key={}\n", toHex(*snap.privateKey));
  if (snap.listenPort) out += fmt::format("listen_port={}\n", snap.listenPort);
  if (snap.fwmark) out += fmt::format("fwmark={}\n", snap.fwmark);
  for (auto& p : snap.peers) {
    out += fmt::format("public_key={}\n", toHex(p.publicKey));
    out += fmt::format("preshared_key={}\n", toHex(p.presharedKey));
    out += "protocol_version=1\n";
    if (!p.endpoint.empty()) out += fmt::format("endpoint={}\n", p.endpoint.dstToString());
    // For example, 1500000000 ns prints sec 1 and nsec 500000000.
    out += fmt::format("last_handshake_time_sec={}\n", p.lastHandshakeNs / 1000000000);
    out += fmt::format("last_handshake_time_nsec={}\n", p.lastHandshakeNs % 1000000000);
    out += fmt::format("tx_bytes={}\n", p.txBytes);
    out += fmt::format("rx_bytes={}\n", p.rxBytes);
    out += fmt::format("persistent_keepalive_interval={}\n", p.persistentKeepalive);
    for (auto& a : p.allowedIps) out += fmt::format("allowed_ip={}\n", a.toString());
  }
  return out;
}

}  // namespace nolvane::wg
