#pragma once
// Address classes and the service pools that hub-supplied routes and
// resolvers must lie in.
#include <sys/socket.h>

#include <vector>

#include "base/netaddr.h"

namespace nolvane::tunnel {

inline constexpr int kPolicyTable = 51820;

// The service IPv4 pool 10.66.0.0/16, then the IPv6 pool (build setting).
const std::vector<IpPrefix>& nolvanePools();
// The /80 of the tunnel's link-layer IPv6 addresses (build setting).
const IpPrefix& linkLayerV6Prefix();

// An IPv6 address inside the link-layer prefix; false for IPv4.
bool isLinkLayerV6(const IpPrefix& p);
// Some address is IPv6 and not link-layer: a customer address.
bool isV6CustomerAddr(const IpPrefix& p);
bool hasV6CustomerAddr(const std::vector<IpPrefix>& addrs);

template <class T>
struct PoolSplit {
  std::vector<T> kept;
  std::vector<T> dropped;
};

// Kept: routes that lie wholly inside a pool. Both lists keep input order.
PoolSplit<IpPrefix> routesInPools(const std::vector<IpPrefix>& routes,
                                  const std::vector<IpPrefix>& pools = nolvanePools());
// Kept: resolvers inside a pool.
PoolSplit<IpAddr> dnsInPools(const std::vector<IpAddr>& servers, const std::vector<IpPrefix>& pools = nolvanePools());

// Link-local unicast and link-scope multicast (169.254/16 and 224.0.0/24;
// fe80::/10 and multicast of link scope): they say nothing about which
// network the host is on. sa is AF_INET or AF_INET6.
bool isLinkLocal(const sockaddr* sa);
IpAddr toIpAddr(const sockaddr* sa);

}  // namespace nolvane::tunnel
