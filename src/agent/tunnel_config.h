#pragma once
// From the stored device state to the tunnel configuration: which addresses
// are pinned to loopback, which resolvers are usable, UDP or the relay.
#include <string>
#include <vector>

#include "agent/state.h"
#include "base/error.h"
#include "tunnel/config.h"
#include "base/netaddr.h"

namespace nolvane::agent {

// Each entry trimmed and read as address/length, host bits kept; the first
// bad entry fails as "%q: %w" with the entry as given.
Result<std::vector<IpPrefix>> parsePrefixes(const std::vector<std::string>& texts);

// Why the hub may not assign this address to the device, or empty. Each
// assigned prefix becomes a local route and, for IPv6, a policy rule: a
// short one would capture the host's traffic.
std::string assignedAddressProblem(const IpPrefix& p);
// parsePrefixes, then every entry must pass assignedAddressProblem; the
// first that does not fails as "%q: %s" with the entry as given.
Result<std::vector<IpPrefix>> parseAssignedAddresses(const std::vector<std::string>& texts);

// Customer IPv6 addresses (outside the link-layer prefix) are also pinned to
// loopback; IPv4 and link-layer addresses are not.
bool isLoopbackPinnable(const IpPrefix& p);

// Whether the tunnel may move between UDP and the relay: the user chose
// "auto" (or nothing) and the hub has a relay the token may travel to.
bool switchesTransport(const State& st);

// For a switching tunnel the bind is a tunnel::DualBind, active on the
// state's transport; otherwise UDP (empty) or the relay bind.
Result<tunnel::Config> buildTunnelConfig(const State& st);

}  // namespace nolvane::agent
