#pragma once
// IP addresses and prefixes as the hub hands them out. A prefix keeps the
// host bits it was written with (10.66.3.4/24 stays 10.66.3.4/24): the
// device's own address matters, not just its network.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvane {

struct IpAddr {
  enum class Family : uint8_t { None, V4, V6 };

  Family family = Family::None;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4 bytes

  static IpAddr v4(std::array<uint8_t, 4> b);
  static IpAddr v6(const std::array<uint8_t, 16>& b);

  bool valid() const { return family != Family::None; }
  bool is4() const { return family == Family::V4; }
  bool is6() const { return family == Family::V6; }
  // ::ffff:a.b.c.d
  bool is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; others unchanged.
  IpAddr unmap() const;
  // 32 or 128 (0 for the invalid address).
  int bitLen() const;

  // 10.66.0.5, 2001:db8::1; "invalid IP" for the zero value.
  std::string toString() const;

  bool operator==(const IpAddr&) const = default;
};

// A numeric IPv4 (dotted quad) or IPv6 address; no zone, no prefix length.
Result<IpAddr> parseIpAddr(std::string_view text);

struct IpPrefix {
  IpAddr addr;
  int bits = 0;

  // The network address: addr with the host bits cleared.
  IpAddr network() const;
  // True when ip has the prefix's family and lies inside it.
  bool contains(const IpAddr& ip) const;
  // 10.66.0.5/32, 2001:db8::1/128
  std::string toString() const;

  bool operator==(const IpPrefix&) const = default;
};

// "address/length" with a decimal length within the family's range.
Result<IpPrefix> parseIpPrefix(std::string_view text);

}  // namespace nolvane

template <>
struct fmt::formatter<nolvane::IpAddr> : fmt::formatter<std::string> {
  auto format(const nolvane::IpAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(a.toString(), ctx);
  }
};
template <>
struct fmt::formatter<nolvane::IpPrefix> : fmt::formatter<std::string> {
  auto format(const nolvane::IpPrefix& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p.toString(), ctx);
  }
};
