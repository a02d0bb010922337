/*
 * Converts between numeric text, socket addresses and the engine's IpAddr, Prefix and Endpoint
 * values. An IP endpoint holds family, 16 address bytes, IPv6 scope and port; a named endpoint
 * holds only a label and an invalid IP, and each Endpoint method tests labelLen_ first to choose
 * the form. Parsing goes through inet_pton only, so no name resolution happens here.
 */
#include "wg/conn/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace nolvane::wg {

std::string IpAddr::toString() const {
  // Zeroed so a failed inet_ntop yields an empty string rather than garbage.
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (family == AF_INET) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else if (family == AF_INET6) {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    if (scope != 0) {
      char name[IF_NAMESIZE] = {};
      // The zone shows as the interface name when the index exists, otherwise as its number: scope
      // 3 with no such interface gives "fe80::1%3".
      std::string zone = if_indextoname(scope, name) ? name : std::to_string(scope);
      return std::string(buf) + "%" + zone;
    }
  } else {
    return "invalid IP";
  }
  return buf;
}

std::optional<IpAddr> parseIp(std::string_view text) {
  // Empty text or more than 64 characters is rejected before copying.
  if (text.empty() || text.size() > 64) return std::nullopt;
  IpAddr ip;
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  std::string zone;
  // Only reached once IPv4 failed; "fe80::1%" with an empty zone is rejected.
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.family = AF_INET6;
  if (!zone.empty()) {
    uint32_t idx = 0;
    auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), idx);
    // A fully numeric zone is the index itself ("%3" gives 3); anything else, such as "%eth0" or
    // "%3x", is looked up by name, and an unknown name or index 0 rejects the address.
    if (ec != std::errc() || p != zone.data() + zone.size()) idx = if_nametoindex(zone.c_str());
    if (idx == 0) return std::nullopt;
    ip.scope = idx;
  }
  return ip;
}

std::string Prefix::toString() const { return addr.toString() + "/" + std::to_string(bits); }

bool Prefix::contains(const IpAddr& ip) const {
  if (ip.family != addr.family) return false;
  // For /20: full=2, rest=4, mask 0xf0; two bytes are compared whole, then the third masked, which
  // relies on addr's host bits being already cleared.
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.bytes.data(), addr.bytes.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == addr.bytes[full];
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIp(text.substr(0, slash));
  // A zoned address cannot form a prefix.
  if (!ip || ip->scope != 0) return std::nullopt;
  auto len = text.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (len.empty() || ec != std::errc() || p != len.data() + len.size()) return std::nullopt;
  if (bits < 0 || bits > static_cast<int>(ip->size() * 8)) return std::nullopt;
  Prefix pr{*ip, bits};
  for (size_t i = 0; i < 16; i++) {
    int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    // keep is how many bits of byte i lie inside the prefix; for /20 bytes 0 and 1 keep 0xff, byte
    // 2 gets 0xff00>>4 truncated to 0xf0, and later bytes become 0.
    pr.addr.bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return pr;
}

Endpoint Endpoint::fromIp(const IpAddr& ip, uint16_t port) {
  Endpoint e;
  e.ip_ = ip;
  e.port_ = port;
  return e;
}

std::optional<Endpoint> Endpoint::fromSockaddr(const sockaddr* sa, socklen_t len) {
  IpAddr ip;
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return fromIp(ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // A v4-mapped source on a dual-stack socket is an IPv4 peer.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ip.family = AF_INET;
      // The last 4 bytes of the mapped address, with scope 0, so this equals the same peer seen on
      // an IPv4 socket.
      std::memcpy(ip.bytes.data(), reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, 4);
    } else {
      ip.family = AF_INET6;
      std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
      ip.scope = in6->sin6_scope_id;
    }
    return fromIp(ip, ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

std::string Endpoint::dstToString() const {
  if (labelLen_) return std::string(label_.data(), labelLen_);
  if (ip_.family == AF_INET) return ip_.toString() + ":" + std::to_string(port_);
  if (ip_.family == AF_INET6) return "[" + ip_.toString() + "]:" + std::to_string(port_);
  // An unset endpoint prints as an empty string.
  return "";
}

size_t Endpoint::dstToBytes(uint8_t out[32]) const {
  if (labelLen_) {
    std::memcpy(out, label_.data(), labelLen_);
    return labelLen_;
  }
  size_t n = ip_.size();
  std::memcpy(out, ip_.bytes.data(), n);
  // Port little-endian: 51820 (0xCA6C) is written 0x6C then 0xCA; IPv4 gives 6 bytes, IPv6 18, and
  // the scope is not included.
  out[n] = static_cast<uint8_t>(port_);
  out[n + 1] = static_cast<uint8_t>(port_ >> 8);
  return n + 2;
}

bool Endpoint::toSockaddr(sockaddr_storage& ss, socklen_t& len) const {
  // Zeroing clears sin_zero, flowinfo and the rest; a named endpoint has no valid family and
  // returns false.
  std::memset(&ss, 0, sizeof ss);
  if (ip_.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    std::memcpy(&in->sin_addr, ip_.bytes.data(), 4);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (ip_.family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port_);
    std::memcpy(&in6->sin6_addr, ip_.bytes.data(), 16);
    in6->sin6_scope_id = ip_.scope;
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool Endpoint::operator==(const Endpoint& o) const {
  if (labelLen_ != o.labelLen_) return false;
  if (labelLen_) return std::memcmp(label_.data(), o.label_.data(), labelLen_) == 0;
  // A named and an IP endpoint never compare equal; IP comparison includes family, all 16 bytes
  // and scope.
  return ip_ == o.ip_ && port_ == o.port_;
}

std::optional<Endpoint> parseIpEndpoint(std::string_view text) {
  // The last colon splits, so "[::1]:51820" keeps the IPv6 colons in the host; unbracketed
  // "::1:80" parses as IPv6 and is rejected below, as is a bracketed IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon), portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size() || port > 65535)
    return std::nullopt;
  std::optional<IpAddr> ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    ip = parseIp(host.substr(1, host.size() - 2));
    if (!ip || ip->family != AF_INET6) return std::nullopt;
  } else {
    ip = parseIp(host);
    if (!ip || ip->family != AF_INET) return std::nullopt;
  }
  return Endpoint::fromIp(*ip, static_cast<uint16_t>(port));
}

}  // namespace nolvane::wg
