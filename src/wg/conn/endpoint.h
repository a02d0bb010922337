#pragma once
// Peer addresses as the engine sees them: an IP and port of the UDP
// transport, or an opaque named endpoint of another transport (the relay
// bind's "wsrelay"). A plain value: copied per packet, never allocates.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolvane::wg {

// An IPv4 or IPv6 address; family 0 is the invalid (zero) address.
struct IpAddr {
  int family = 0;  // 0, AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
  uint32_t scope = 0;               // IPv6 zone (interface index)

  size_t size() const { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }
  bool valid() const { return family != 0; }
  std::string toString() const;
  bool operator==(const IpAddr&) const = default;
};

// Numeric IPv4 or IPv6 text (an IPv6 zone after '%' is allowed).
std::optional<IpAddr> parseIp(std::string_view text);

// An address prefix, stored with its host bits cleared.
struct Prefix {
  IpAddr addr;
  int bits = 0;

  std::string toString() const;
  bool contains(const IpAddr& ip) const;
  bool operator==(const Prefix&) const = default;
};

// "addr/len"; the host bits are cleared.
std::optional<Prefix> parsePrefix(std::string_view text);

class Endpoint {
 public:
  Endpoint() = default;
  static Endpoint fromIp(const IpAddr& ip, uint16_t port);
  static std::optional<Endpoint> fromSockaddr(const sockaddr* sa, socklen_t len);
  // An endpoint of a transport that is not addressed by IP (up to 31
  // bytes of label): shown and hashed as the label, its IP is invalid.
  // constexpr so a named endpoint can be a constant with no start-up code.
  static constexpr Endpoint named(std::string_view label) {
    Endpoint e;
    size_t n = label.size() < e.label_.size() ? label.size() : e.label_.size();
    for (size_t i = 0; i < n; ++i) e.label_[i] = label[i];
    e.labelLen_ = static_cast<uint8_t>(n);
    return e;
  }

  bool empty() const { return !ip_.valid() && labelLen_ == 0; }
  bool isNamed() const { return labelLen_ != 0; }
  const IpAddr& dstIp() const { return ip_; }
  uint16_t port() const { return port_; }
  // "1.2.3.4:51820", "[2001:db8::1]:51820" (with %zone when scoped), or the label.
  std::string dstToString() const;
  // Bytes that identify the destination (IP then port, little-endian; or
  // the label), used to bind cookies to a source. Returns the length.
  size_t dstToBytes(uint8_t out[32]) const;
  // A sockaddr for sendmsg; false for named endpoints.
  bool toSockaddr(sockaddr_storage& ss, socklen_t& len) const;

  bool operator==(const Endpoint& o) const;

 private:
  IpAddr ip_;
  uint16_t port_ = 0;
  uint8_t labelLen_ = 0;
  std::array<char, 31> label_{};
};

// "A.B.C.D:port" or "[IPv6]:port" with numeric addresses only.
std::optional<Endpoint> parseIpEndpoint(std::string_view text);

}  // namespace nolvane::wg
