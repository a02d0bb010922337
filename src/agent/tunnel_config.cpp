#include "agent/tunnel_config.h"

#include <chrono>

#include "base/format.h"
#include "tunnel/addrclass.h"
#include "wsrelay/relay_bind.h"

namespace nolvane::agent {

Result<std::vector<IPPrefix>> parsePrefixes(const std::vector<std::string>& texts) {
  std::vector<IPPrefix> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto p = parseIPPrefix(trimSpace(text));
    if (!p) return wrapErr(quote(text), p.error());
    out.push_back(*p);
  }
  return out;
}

bool isLoopbackPinnable(const IPPrefix& p) { return p.addr.is6() && !tunnel::isLinkLayerV6(p); }

Result<tunnel::Config> buildTunnelConfig(const state& st) {
  if (!st.Bootstrap) return failf("missing bootstrap state");
  const auto& b = *st.Bootstrap;
  tunnel::Config cfg;

  auto addrs = parsePrefixes(b.Addresses);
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
    if (auto ip = parseIPAddr(trimSpace(d))) cfg.DNS.push_back(*ip);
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
    wsrelay::WSRelayConfig rc;
    rc.URL = b.HubRelayEndpoint;
    rc.Token = st.Token;
    rc.DialTimeout = std::chrono::seconds(15);
    cfg.Bind = wsrelay::NewWSRelayBind(std::move(rc));
  }
  return cfg;
}

}  // namespace nolvane::agent
