#pragma once
// The device token is a credential: it leaves this machine only over TLS.
// Plain http:// and ws:// are accepted for a hub on this machine's
// loopback, where nothing travels over a network.
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvane::agent {

// "localhost", 127.0.0.0/8 or ::1 (a host name other than localhost is
// not resolved: what it names can change).
bool isLoopbackHost(std::string_view host);

// The hub's relay URL as the relay client will dial it: wss:// (or https://);
// ws:// (or http://) only for a loopback host. Schemes in any letter case.
Status checkRelayUrl(const std::string& url);

// The scheme (any case) and the host (no port, no brackets) of a hub base
// URL: https, or http for a loopback host.
Status checkServerScheme(std::string_view scheme, std::string_view host);

}  // namespace nolvane::agent
