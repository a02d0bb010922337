#include "agent/tunnel_config.h"

#include <algorithm>
#include <chrono>

#include "agent/tls_policy.h"
#include "base/format.h"
#include "tunnel/addrclass.h"
#include "tunnel/dual_bind.h"
#include "wg/conn/udp_bind.h"
#include "tunnel/relay_bind.h"

namespace nolvane::agent {

Result<std::vector<IpPrefix>> parsePrefixes(const std::vector<std::string>& texts) {
  std::vector<IpPrefix> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto p = parseIpPrefix(trimSpace(text));
    if (!p) return wrapErr(quote(text), p.error());
    out.push_back(*p);
  }
  return out;
}

std::string assignedAddressProblem(const IpPrefix& p) {
  const auto& b = p.addr.bytes;
  if (p.addr.is4()) {
    if (!(b[0] == 10 && b[1] == 66)) return "IPv4 address outside 10.66.0.0/16";
    if (p.bits < 16) return "IPv4 prefix shorter than /16";
    return {};
  }
  if (p.addr.is4In6()) return "IPv4-mapped IPv6 address";
  bool zero = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  if (zero) return "unspecified address";
  if (std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1) return "loopback address";
  if (b[0] == 0xff) return "multicast address";
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local address";
  if (p.bits < 48) return "IPv6 prefix shorter than /48";
  return {};
}

Result<std::vector<IpPrefix>> parseAssignedAddresses(const std::vector<std::string>& texts) {
  auto parsed = parsePrefixes(texts);
  if (!parsed) return parsed;
  for (size_t i = 0; i < parsed->size(); ++i)
    if (auto why = assignedAddressProblem((*parsed)[i]); !why.empty())
      return failf("{}: refused: {}", quote(texts[i]), why);
  return parsed;
}

bool switchesTransport(const State& st) {
  return (st.TransportChoice.empty() || st.TransportChoice == "auto") && st.Bootstrap &&
         !st.Bootstrap->HubRelayEndpoint.empty() && checkRelayUrl(st.Bootstrap->HubRelayEndpoint);
}

bool isLoopbackPinnable(const IpPrefix& p) { return p.addr.is6() && !tunnel::isLinkLayerV6(p); }

Result<tunnel::Config> buildTunnelConfig(const State& st) {
  if (!st.Bootstrap) return failf("missing bootstrap state");
  const auto& b = *st.Bootstrap;
  tunnel::Config cfg;

  auto addrs = parseAssignedAddresses(b.Addresses);
  if (!addrs) return wrapErr("addresses", addrs.error());
  auto allowed = parsePrefixes(b.AllowedIPs);
  if (!allowed) return wrapErr("allowed_ips", allowed.error());
  auto routes = parsePrefixes(b.Routes);
  if (!routes) return wrapErr("routes", routes.error());
  cfg.Addresses = std::move(*addrs);
  cfg.AllowedIPs = std::move(*allowed);
  cfg.Routes = std::move(*routes);

  // An unusable resolver entry only loses that resolver.
  for (const auto& d : b.DNS)
    if (auto ip = parseIpAddr(trimSpace(d))) cfg.DNS.push_back(*ip);
  for (const auto& a : cfg.Addresses)
    if (isLoopbackPinnable(a)) cfg.LoopbackAddresses.push_back(a);

  cfg.Name = st.Interface;
  cfg.MTU = static_cast<int>(b.MTU);
  cfg.PrivateKey = st.PrivateKey;
  cfg.PeerPublicKey = b.HubPublicKey;
  cfg.PeerEndpoint = b.HubEndpoint;
  cfg.Keepalive = static_cast<int>(b.PersistentKeepalive);

  if (st.Transport == "tcp") {
    if (b.HubRelayEndpoint.empty()) return failf("transport=tcp requested but hub didn't advertise hub_relay_endpoint");
    if (auto tls = checkRelayUrl(b.HubRelayEndpoint); !tls) return fail(tls.error());
  }
  auto relayBind = [&] {
    tunnel::WsRelayConfig rc;
    rc.url = b.HubRelayEndpoint;
    rc.token = st.Token;
    return tunnel::makeWsRelayBind(std::move(rc));
  };
  if (switchesTransport(st)) {
    using Path = tunnel::DualBind::Path;
    cfg.Bind = std::make_shared<tunnel::DualBind>(wg::makeUdpBind(), relayBind(),
                                                  st.Transport == "tcp" ? Path::Relay : Path::Udp);
  } else if (st.Transport == "tcp") {
    cfg.Bind = relayBind();
  }
  return cfg;
}

}  // namespace nolvane::agent
