/*
 * Builds, parses, prints and compares IP addresses and prefixes. IPv4 is kept in the first four of
 * sixteen bytes, so both families share one layout and the defaulted equality. Address parsing
 * goes through inet_pton and picks IPv6 when the text holds a colon. Prefix parsing splits at the
 * last slash, parses the address, then checks the length against that family's bit count.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/format.h"

namespace nolvane {

IpAddr IpAddr::v4(std::array<uint8_t, 4> b) {
  IpAddr a;
  a.family = Family::V4;
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::v6(const std::array<uint8_t, 16>& b) {
  IpAddr a;
  a.family = Family::V6;
  a.bytes = b;
  return a;
}

bool IpAddr::is4In6() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Matches the first twelve bytes of ::ffff:0:0/96, for example ::ffff:10.0.0.1.
  return is6() && std::memcmp(bytes.data(), kMapped, 12) == 0;
}

IpAddr IpAddr::unmap() const {
  if (!is4In6()) return *this;
  return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

int IpAddr::bitLen() const { return is4() ? 32 : is6() ? 128 : 0; }

std::string IpAddr::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is4()) return inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  if (is6()) return inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return "invalid IP";
}

Result<IpAddr> parseIpAddr(std::string_view text) {
  std::string s(text);
  IpAddr a;
  if (s.find(':') == std::string::npos) {
    // Parsing into a zeroed array leaves bytes 4 to 15 at zero for IPv4, matching what v4()
    // builds, so equality compares like with like.
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
      a.family = IpAddr::Family::V4;
      return a;
    }
  } else if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = IpAddr::Family::V6;
    return a;
  }
  return failf("invalid IP address {}", quote(text));
}

IpAddr IpPrefix::network() const {
  IpAddr n = addr;
  int nbytes = addr.bitLen() / 8;
  for (int i = 0; i < nbytes; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    n.bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(n.bytes[i] & (0xff << (8 - keep)));
  }
  return n;
}

bool IpPrefix::contains(const IpAddr& ip) const {
  if (!addr.valid() || ip.family != addr.family) return false;
  // Masks ip with this prefix's length and compares it to the masked addr, so host bits on either
  // side do not matter.
  return IpPrefix{ip, bits}.network() == network();
}

std::string IpPrefix::toString() const { return addr.toString() + "/" + std::to_string(bits); }

Result<IpPrefix> parseIpPrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return failf("missing prefix length in {}", quote(text));
  auto addr = parseIpAddr(text.substr(0, slash));
  if (!addr) return fail(addr.error());
  std::string_view len = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // Digits only: from_chars would take a sign, and "+8" or "08" is not CIDR.
  bool digitsOnly = !len.empty() && len.find_first_not_of("0123456789") == std::string_view::npos &&
                    (len.size() == 1 || len[0] != '0');
  // Rejects "/33" for IPv4 and any text the number parse left behind. bits starts at -1, so a
  // failed parse also fails the range check.
  if (!digitsOnly || ec != std::errc() || end != len.data() + len.size() || bits < 0 || bits > addr->bitLen())
    return failf("invalid prefix length {}", quote(len));
  return IpPrefix{*addr, bits};
}

}  // namespace nolvane
