/*
 * Classifies tunnel addresses and filters hub-supplied routes and resolvers against the service
 * pools. The pools and the link-layer prefix are built once, on first call, from a fixed IPv4
 * literal and the build settings, and the filters and customer-address tests read them from there.
 * The sockaddr helpers read raw interface addresses; they check only for AF_INET and treat every
 * other family as IPv6.
 */
#include "tunnel/addrclass.h"

#include <netinet/in.h>

#include <cstring>

#include "build_settings.h"

namespace nolvane::tunnel {

namespace {

// A setting that does not parse gives the zero prefix, which contains
// nothing: a broken build then refuses every IPv6 route and resolver
// rather than accepting any.
IpPrefix settingPrefix(const char* text) { return parseIpPrefix(text).value_or(IpPrefix{}); }

}  // namespace

const std::vector<IpPrefix>& nolvanePools() {
  // The IPv4 literal is dereferenced without a check, so it must always parse; a bad IPv6 setting
  // adds the zero prefix instead, which keeps no route or resolver.
  static const std::vector<IpPrefix> pools = {*parseIpPrefix("10.66.0.0/16"), settingPrefix(build::kV6Pool)};
  return pools;
}

const IpPrefix& linkLayerV6Prefix() {
  static const IpPrefix prefix = settingPrefix(build::kV6LinkPrefix);
  return prefix;
}

bool isLinkLayerV6(const IpPrefix& p) { return p.addr.is6() && linkLayerV6Prefix().contains(p.addr); }

// Every IPv6 address outside the link-layer prefix counts, so with an unparsed link-layer setting
// every IPv6 address is a customer address.
bool isV6CustomerAddr(const IpPrefix& p) { return p.addr.is6() && !isLinkLayerV6(p); }

bool hasV6CustomerAddr(const std::vector<IpPrefix>& addrs) {
  for (const auto& p : addrs)
    if (isV6CustomerAddr(p)) return true;
  return false;
}

PoolSplit<IpPrefix> routesInPools(const std::vector<IpPrefix>& routes, const std::vector<IpPrefix>& pools) {
  PoolSplit<IpPrefix> out;
  for (const auto& r : routes) {
    bool inside = false;
    for (const auto& pool : pools)
      if (pool.bits <= r.bits && pool.contains(r.network())) inside = true;
    (inside ? out.kept : out.dropped).push_back(r);
  }
  return out;
}

PoolSplit<IpAddr> dnsInPools(const std::vector<IpAddr>& servers, const std::vector<IpPrefix>& pools) {
  PoolSplit<IpAddr> out;
  for (const auto& s : servers) {
    bool inside = false;
    // Unlike routes, a resolver needs only to lie inside a pool.
    for (const auto& pool : pools)
      if (pool.contains(s)) inside = true;
    (inside ? out.kept : out.dropped).push_back(s);
  }
  return out;
}

bool isLinkLocal(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 16) == 0xA9FE || (a >> 8) == 0xE00000;  // 169.254/16, 224.0.0/24
  }
  // Any family but AF_INET is read as sockaddr_in6; fe80::/10 is matched on its top ten bits, and
  // multicast (first byte ff) on a scope nibble of 2.
  auto& b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 0x02);
}

IpAddr toIpAddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    // The bytes are copied as stored, in network order, so the most significant byte comes first.
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IpAddr::v4(b);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  return IpAddr::v6(b);
}

}  // namespace nolvane::tunnel
