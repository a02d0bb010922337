/*
 * Turns the stored device state into the tunnel configuration. buildTunnelConfig reads the
 * bootstrap's address lists through parsePrefixes, and the assigned addresses through
 * parseAssignedAddresses, which refuses prefixes that are too broad or special. It keeps only the
 * resolvers that parse and picks the IPv6 addresses to pin to loopback. It then chooses the bind:
 * a DualBind over UDP and the relay when switchesTransport allows moving, the relay alone for a
 * fixed "tcp" transport, or nothing otherwise.
 */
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
    // The error quotes the entry as the hub sent it, before trimming, so the text shown is exactly
    // what was received.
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
  // ::1 has its first fifteen bytes zero and its last byte 1.
  if (std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1) return "loopback address";
  if (b[0] == 0xff) return "multicast address";
  // fe80::/10: the first byte is 0xfe and the top two bits of the second byte are 10, which covers
  // fe80 through febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local address";
  if (p.bits < 48) return "IPv6 prefix shorter than /48";
  return {};
}

Result<std::vector<IpPrefix>> parseAssignedAddresses(const std::vector<std::string>& texts) {
  auto parsed = parsePrefixes(texts);
  if (!parsed) return parsed;
  // Index i of the parsed list matches texts[i] because parsePrefixes keeps the order and yields
  // one prefix per entry.
  for (size_t i = 0; i < parsed->size(); ++i)
    if (auto why = assignedAddressProblem((*parsed)[i]); !why.empty())
      return failf("{}: refused: {}", quote(texts[i]), why);
  return parsed;
}

bool switchesTransport(const State& st) {
  // Without a bootstrap, or with an empty or refused relay URL, the tunnel stays on one transport.
  return (st.transportChoice.empty() || st.transportChoice == "auto") && st.bootstrap &&
         !st.bootstrap->hubRelayEndpoint.empty() && checkRelayUrl(st.bootstrap->hubRelayEndpoint);
}

bool isLoopbackPinnable(const IpPrefix& p) { return p.addr.is6() && !tunnel::isLinkLayerV6(p); }

Result<tunnel::Config> buildTunnelConfig(const State& st) {
  if (!st.bootstrap) return failf("missing bootstrap state");
  const auto& b = *st.bootstrap;
  tunnel::Config cfg;

  auto addrs = parseAssignedAddresses(b.addresses);
  if (!addrs) return wrapErr("addresses", addrs.error());
  auto allowed = parsePrefixes(b.allowedIps);
  if (!allowed) return wrapErr("allowed_ips", allowed.error());
  auto routes = parsePrefixes(b.routes);
  if (!routes) return wrapErr("routes", routes.error());
  cfg.addresses = std::move(*addrs);
  cfg.allowedIps = std::move(*allowed);
  cfg.routes = std::move(*routes);

  // An unusable resolver entry only loses that resolver.
  for (const auto& d : b.dns)
    if (auto ip = parseIpAddr(trimSpace(d))) cfg.dns.push_back(*ip);
  for (const auto& a : cfg.addresses)
    if (isLoopbackPinnable(a)) cfg.loopbackAddresses.push_back(a);

  cfg.name = st.interface;
  cfg.mtu = static_cast<int>(b.mtu);
  cfg.privateKey = st.privateKey;
  cfg.peerPublicKey = b.hubPublicKey;
  cfg.peerEndpoint = b.hubEndpoint;
  cfg.keepalive = static_cast<int>(b.persistentKeepalive);

  // A fixed "tcp" transport fails outright when the relay is missing or refused, and this check
  // also runs when switching is possible.
  if (st.transport == "tcp") {
    if (b.hubRelayEndpoint.empty()) return failf("transport=tcp requested but hub didn't advertise hub_relay_endpoint");
    if (auto tls = checkRelayUrl(b.hubRelayEndpoint); !tls) return fail(tls.error());
  }
  auto relayBind = [&] {
    tunnel::WsRelayConfig rc;
    rc.url = b.hubRelayEndpoint;
    rc.token = st.token;
    return tunnel::makeWsRelayBind(std::move(rc));
  };
  if (switchesTransport(st)) {
    using Path = tunnel::DualBind::Path;
    // The DualBind starts on the state's current transport, so a device already on the relay
    // resumes there.
    cfg.bind = std::make_shared<tunnel::DualBind>(wg::makeUdpBind(), relayBind(),
                                                  st.transport == "tcp" ? Path::Relay : Path::Udp);
  } else if (st.transport == "tcp") {
    cfg.bind = relayBind();
  }
  return cfg;
}

}  // namespace nolvane::agent
