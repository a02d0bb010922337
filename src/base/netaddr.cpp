#include "base/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/format.h"

namespace nolvane {

IPAddr IPAddr::v4(std::array<uint8_t, 4> b) {
  IPAddr a;
  a.family = Family::V4;
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

IPAddr IPAddr::v6(const std::array<uint8_t, 16>& b) {
  IPAddr a;
  a.family = Family::V6;
  a.bytes = b;
  return a;
}

bool IPAddr::is4In6() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return is6() && std::memcmp(bytes.data(), kMapped, 12) == 0;
}

IPAddr IPAddr::unmap() const {
  if (!is4In6()) return *this;
  return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

int IPAddr::bitLen() const { return is4() ? 32 : is6() ? 128 : 0; }

std::string IPAddr::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is4()) return inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  if (is6()) return inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return "invalid IP";
}

Result<IPAddr> parseIPAddr(std::string_view text) {
  std::string s(text);
  IPAddr a;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
      a.family = IPAddr::Family::V4;
      return a;
    }
  } else if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = IPAddr::Family::V6;
    return a;
  }
  return failf("invalid IP address {}", quote(text));
}

IPAddr IPPrefix::network() const {
  IPAddr n = addr;
  int nbytes = addr.bitLen() / 8;
  for (int i = 0; i < nbytes; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    n.bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(n.bytes[i] & (0xff << (8 - keep)));
  }
  return n;
}

bool IPPrefix::contains(const IPAddr& ip) const {
  if (!addr.valid() || ip.family != addr.family) return false;
  return IPPrefix{ip, bits}.network() == network();
}

std::string IPPrefix::toString() const { return addr.toString() + "/" + std::to_string(bits); }

Result<IPPrefix> parseIPPrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return failf("missing prefix length in {}", quote(text));
  auto addr = parseIPAddr(text.substr(0, slash));
  if (!addr) return fail(addr.error());
  std::string_view len = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // Digits only: from_chars would take a sign, and "+8" or "08" is not CIDR.
  bool digitsOnly = !len.empty() && len.find_first_not_of("0123456789") == std::string_view::npos &&
                    (len.size() == 1 || len[0] != '0');
  if (!digitsOnly || ec != std::errc() || end != len.data() + len.size() || bits < 0 || bits > addr->bitLen())
    return failf("invalid prefix length {}", quote(len));
  return IPPrefix{*addr, bits};
}

}  // namespace nolvane
