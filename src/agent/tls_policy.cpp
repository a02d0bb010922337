/*
 * Keeps the device token on TLS: a hub base URL or relay URL passes with a secure scheme, or with
 * a plain one only when its host is loopback. Both checks share isLoopbackHost and quote the
 * rejected input with control characters stripped.
 */
#include "agent/tls_policy.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/netaddr.h"
#include "wsrelay/url.h"

namespace nolvane::agent {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  // Brackets come off first so "[::1]" parses as an address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Only the literal name counts, in any case; any other name fails the IP parse below and is not
  // loopback.
  if (lower(host) == "localhost") return true;
  auto ip = parseIpAddr(host);
  if (!ip) return false;
  IpAddr a = ip->unmap();
  if (a.is4()) return a.bytes[0] == 127;
  return *ip == *parseIpAddr("::1");
}

Status checkServerScheme(std::string_view scheme, std::string_view host) {
  std::string s = lower(scheme);
  if (s == "https") return {};
  if (s == "http" && isLoopbackHost(host)) return {};
  if (s == "http")
    return failf("refusing to send the device token over plain http to {}: use an https:// hub URL",
                 quote(stripControls(host)));
  return failf("unsupported protocol scheme {}", quote(stripControls(scheme)));
}

Status checkRelayUrl(const std::string& url) {
  std::string shown = quote(stripControls(url));
  auto u = wsrelay::parseUrl(url);
  if (!u) return failf("relay endpoint {}: {}", shown, u.error().message());
  if (u->scheme == "wss" || u->scheme == "https") return {};
  // The port comes off before the loopback test, so "localhost:8080" is checked as "localhost".
  std::string host = wsrelay::stripPort(u->host);
  if ((u->scheme == "ws" || u->scheme == "http") && isLoopbackHost(host)) return {};
  if (u->scheme == "ws" || u->scheme == "http")
    return failf("relay endpoint {}: refusing to send the device token over plain {}; the hub must offer wss://",
                 shown, u->scheme);
  return failf("relay endpoint {}: unsupported scheme {}", shown, quote(u->scheme));
}

}  // namespace nolvane::agent
