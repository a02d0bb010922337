#include "tunnel/addrclass.h"

#include "build_settings.h"

namespace nolvane::tunnel {

namespace {

// A setting that does not parse gives the zero prefix, which contains
// nothing: a broken build then refuses every IPv6 route and resolver
// rather than accepting any.
IPPrefix settingPrefix(const char* text) { return parseIPPrefix(text).value_or(IPPrefix{}); }

}  // namespace

const std::vector<IPPrefix>& nolvanePools() {
  static const std::vector<IPPrefix> pools = {*parseIPPrefix("10.66.0.0/16"), settingPrefix(build::kV6Pool)};
  return pools;
}

const IPPrefix& linkLayerV6Prefix() {
  static const IPPrefix prefix = settingPrefix(build::kV6LinkPrefix);
  return prefix;
}

bool isLinkLayerV6(const IPPrefix& p) { return p.addr.is6() && linkLayerV6Prefix().contains(p.addr); }

bool isV6CustomerAddr(const IPPrefix& p) { return p.addr.is6() && !isLinkLayerV6(p); }

bool hasV6CustomerAddr(const std::vector<IPPrefix>& addrs) {
  for (const auto& p : addrs)
    if (isV6CustomerAddr(p)) return true;
  return false;
}

PoolSplit<IPPrefix> routesInPools(const std::vector<IPPrefix>& routes, const std::vector<IPPrefix>& pools) {
  PoolSplit<IPPrefix> out;
  for (const auto& r : routes) {
    bool inside = false;
    for (const auto& pool : pools)
      if (pool.bits <= r.bits && pool.contains(r.network())) inside = true;
    (inside ? out.kept : out.dropped).push_back(r);
  }
  return out;
}

PoolSplit<IPAddr> dnsInPools(const std::vector<IPAddr>& servers, const std::vector<IPPrefix>& pools) {
  PoolSplit<IPAddr> out;
  for (const auto& s : servers) {
    bool inside = false;
    for (const auto& pool : pools)
      if (pool.contains(s)) inside = true;
    (inside ? out.kept : out.dropped).push_back(s);
  }
  return out;
}

}  // namespace nolvane::tunnel
