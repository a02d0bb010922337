/*
 * Splits host:port text into a HostPort, accepting either a bracketed IPv6 host or a host with no
 * colon in it. Stray brackets and extra colons are refused with a message that quotes the input. A
 * missing port takes defaultPort, or fails when there is none.
 */
#include "base/hostport.h"

namespace nolvane {

Result<HostPort> splitHostPort(std::string_view hp, std::string_view defaultPort) {
  auto addrErr = [&](const char* why) { return failf("address {}: {}", hp, why); };
  auto missingPort = [&](std::string_view host) -> Result<HostPort> {
    if (defaultPort.empty()) return addrErr("missing port in address");
    return HostPort{std::string(host), std::string(defaultPort)};
  };
  std::string_view host, port;
  // In the bracketed form, "[::1]:80" gives host ::1 and port 80, while "[::1]" alone takes the
  // default port.
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return addrErr("missing ']' in address");
    host = hp.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return addrErr("unexpected '[' in address");
    std::string_view after = hp.substr(close + 1);
    if (after.empty()) return missingPort(host);
    // "[::1]x:80" or "[::1]:80:90"
    if (after[0] != ':') return addrErr("missing port in address");
    port = after.substr(1);
    if (port.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  } else {
    // The last colon splits the text: "db:5432" gives db and 5432, while "::1:80" leaves "::1" as
    // the host and is refused below.
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) {
      if (hp.find_first_of("[]") != std::string_view::npos) return addrErr("unexpected '[' or ']' in address");
      return missingPort(hp);
    }
    host = hp.substr(0, colon);
    // An IPv6 literal without brackets: its last group would pass for the port.
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return addrErr("unexpected '[' or ']' in address");
    port = hp.substr(colon + 1);
  }
  if (port.find_first_of("[]") != std::string_view::npos) return addrErr("unexpected ']' in address");
  // A bare trailing colon, as in "db:", takes defaultPort when there is one and otherwise keeps
  // the empty port.
  if (port.empty() && !defaultPort.empty()) port = defaultPort;
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace nolvane
