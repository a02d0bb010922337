/*
 * Resolves the hub's host:port into one literal endpoint. resolveEndpoint splits the text and
 * checks the port, then gets addresses through lookupIpAddrRetry, which calls the Resolver's
 * lookup with growing waits between attempts. It probes the IPv6 candidates before the IPv4 ones
 * with the Resolver's reachability test. By default the lookup goes to the system resolver and the
 * probe opens a connected UDP socket; a Resolver can replace each of these.
 */
#include "tunnel/endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/fd.h"
#include "base/format.h"
#include "base/lookup.h"
#include "base/logger.h"

namespace nolvane::tunnel {

using namespace std::chrono_literals;

Result<std::vector<IpAddr>> lookupIpAddr(const Context& ctx, const std::string& host) {
  // A literal returns before the context check, so it resolves even when the context has ended.
  if (auto lit = parseIpAddr(host)) return std::vector<IpAddr>{*lit};
  if (auto e = ctx.err()) return wrapErr("lookup " + host, *e);

  auto found = lookupHost(ctx, host);
  if (!found) return fail(found.error());
  std::vector<IpAddr> out;
  for (const auto& sa : *found) {
    IpAddr a;
    if (sa.ss.ss_family == AF_INET) {
      a.family = IpAddr::Family::V4;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&sa.ss)->sin_addr, 4);
    } else {
      a.family = IpAddr::Family::V6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&sa.ss)->sin6_addr, 16);
    }
    // An address returned more than once is kept once, and first-seen order is preserved.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

bool udpReachable(const IpAddr& ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else if (ip.is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // connect on a datagram socket only selects a route and sends nothing, so a failure means the
  // host has no route to ip.
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

Result<std::vector<IpAddr>> lookupIpAddrRetry(const Context& ctx, const std::string& host, const Resolver& r) {
  std::optional<Error> last;
  for (int n = 1; n <= kLookupAttempts; ++n) {
    // A sleep cut short returns the context's error, or a Cancelled error when the context reports
    // none.
    if (n > 1 && !r.sleep(ctx, (n - 1) * 250ms)) return fail(ctx.err().value_or(Error("context canceled", ErrorKind::Cancelled)));
    auto addrs = r.lookup(ctx, host);
    if (addrs) {
      if (n > 1) logf("resolve {}: recovered on attempt {} after transient resolver error", host, n);
      return addrs;
    }
    last = addrs.error();
    // An ended context stops the retries at once, and the last lookup error is returned.
    if (ctx.done()) break;
    if (n < kLookupAttempts)
      logf("resolve {}: attempt {}/{} failed ({}) \u2014 retrying", host, n, kLookupAttempts, last->message());
  }
  // Every failed attempt sets last, and the loop runs at least once, so last is always set here.
  return fail(*last);
}

namespace {

// A decimal port number: digits only, so the text can be written back
// unchanged into an endpoint the engine accepts.
Result<uint16_t> parsePort(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return failf("invalid syntax");
  unsigned long v = 0;
  for (char c : text) {
    // The range check after each digit stops v before it can overflow: "65536" fails on its last
    // digit, while "0000080" gives 80.
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return failf("value out of range");
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::string> resolveEndpoint(const Context& ctx, std::string_view hostPort, const Resolver& r) {
  auto split = splitHostPort(hostPort);
  if (!split) return fail(split.error());
  const auto& [host, portText] = *split;
  auto port = parsePort(portText);
  if (!port) return wrapErr("invalid port " + quote(portText), port.error());

  auto addrs = lookupIpAddrRetry(ctx, host, r);
  if (!addrs) return fail(addrs.error());
  if (addrs->empty()) return failf("no A/AAAA for {}", host);

  std::vector<IpAddr> v4, v6;
  for (const auto& a : *addrs) {
    // IPv4-mapped IPv6 addresses are unmapped and tried together with the IPv4 candidates.
    if (a.is4() || a.is4In6())
      v4.push_back(a.unmap());
    else
      v6.push_back(a);
  }
  for (const auto& a : v6) {
    // The first reachable IPv6 address wins; IPv4 is tried only when none is reachable.
    if (r.reachable(a, *port)) return "[" + a.toString() + "]:" + portText;
    logf("endpoint {}: v6 unreachable, trying v4", a.toString());
  }
  for (const auto& a : v4)
    if (r.reachable(a, *port)) return a.toString() + ":" + portText;
  // Nothing routable now; hand the engine a candidate anyway so it keeps trying.
  if (!v4.empty()) return v4.front().toString() + ":" + portText;
  // addrs is not empty, so when v4 is empty, v6 holds at least one address.
  return "[" + v6.front().toString() + "]:" + portText;
}

}  // namespace nolvane::tunnel
