#pragma once
// The hub's WebSocket relay on "/relay", over the plain and the TLS
// listener: subprotocol "nolvane-relay-v1"; the first binary message is a
// device token the hub knows; after it every binary message goes out as
// one UDP datagram to the hub's WireGuard port, and every datagram that
// comes back returns as one binary message.
//
// Test control, loopback only:
//
//   POST /_control/relay  {"mode": "..."}   how new connections are served:
//        ""            normally
//        "reject"      answer the upgrade with 403
//        "bad-accept"  answer 101 with a wrong Sec-WebSocket-Accept
//        "text" | "big-ping" | "masked" | "rsv1" | "fragment"
//                      after authentication send one frame of that fault
//                      (a text frame, a 126-byte ping, a masked frame, a
//                      frame with RSV1, a non-final frame)
//   POST /_control/relay  {"action": "ping", "payload": "..."}
//   POST /_control/relay  {"action": "close", "code": 1000, "reason": "..."}
//                      act on every live relay session
//   GET  /_control/relay  {"mode", "sessions", "accepted", "refused",
//                          "to_wg", "from_wg", "pongs", "last_pong"}
#include <string>

#include "hub_state.h"
#include "server.h"

namespace nolvane::devhub {

// wgEndpoint: "host:port" of the hub's WireGuard UDP port.
void registerRelay(Server& server, HubState& hub, const std::string& wgEndpoint);

}  // namespace nolvane::devhub
