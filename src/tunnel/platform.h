#pragma once
// Host network configuration for the tunnel interface, done with the
// system's own tools (ip, iptables, ip6tables, ufw, resolvectl): link and
// MTU, addresses, routes, policy routing for the customer IPv6 addresses,
// firewall accept rules, loopback pins and per-link DNS.
#include <string>

#include "base/error.h"
#include "tunnel/config.h"

namespace nolvane::tunnel {

// Only a failure to bring the link up is an error; later steps log their
// failures and go on. Safe to repeat on the same interface.
Status platformConfigure(const std::string& iface, const Config& cfg);
// Undoes platformConfigure from the same Config; ignores every failure.
void platformTeardown(const std::string& iface, const Config& cfg);

void allowInboundOnIface(const std::string& iface);
void denyInboundOnIface(const std::string& iface);
bool ufwActive();
void addToLoopback(const IpPrefix& p);
void removeFromLoopback(const IpPrefix& p);

}  // namespace nolvane::tunnel
