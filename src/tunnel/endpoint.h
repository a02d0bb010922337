#pragma once
// Turning the hub's "host:port" into one IP literal and port for the engine:
// IPv6 preferred when the host can route it, IPv4 otherwise, with a few quick
// retries over transient resolver failures.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/hostport.h"
#include "base/netaddr.h"

namespace nolvane::tunnel {

// The host's standard resolver (A and AAAA); an IP literal yields itself.
// Ends on ctx: the lookup runs on a worker thread that is abandoned when the
// context ends first.
Result<std::vector<IpAddr>> lookupIpAddr(const Context& ctx, const std::string& host);

// True when a UDP socket connected to ip:port can be opened, i.e. the host
// has a route for it. Sends nothing.
bool udpReachable(const IpAddr& ip, uint16_t port);

// The outside world resolution depends on; tests replace parts of it.
struct Resolver {
  std::function<Result<std::vector<IpAddr>>(const Context&, const std::string&)> lookup = lookupIpAddr;
  // Waits d; false when ctx ended first.
  std::function<bool(const Context&, Duration)> sleep = [](const Context& ctx, Duration d) { return ctx.sleepFor(d); };
  std::function<bool(const IpAddr&, uint16_t)> reachable = udpReachable;
};

inline constexpr int kLookupAttempts = 4;

// Up to four lookups, waiting 250, 500 and 750 ms before the later ones.
Result<std::vector<IpAddr>> lookupIpAddrRetry(const Context& ctx, const std::string& host,
                                              const Resolver& r = {});

// "host:port" -> "[v6]:port" or "v4:port"; the port text is kept as given.
Result<std::string> resolveEndpoint(const Context& ctx, std::string_view hostPort, const Resolver& r = {});

}  // namespace nolvane::tunnel
