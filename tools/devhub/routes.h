#pragma once
// Every feature of the development hub registers its routes here; main.cpp
// calls each function once.
#include "hub_state.h"
#include "server.h"

namespace nolvane::devhub {

// POST /api/v1/bootstrap
void registerBootstrap(Server& server, HubState& hub);
// /_control/...: fault switches and inspection for tests (loopback only).
void registerControl(Server& server, HubState& hub);

// The hub's WireGuard interface (wireguard-go, driven with `wg set`) follows
// the bindings: each bound device key is a peer with its addresses as
// allowed IPs. Also POST /_control/addresses (loopback only).
void registerWireGuardPeers(Server& server, HubState& hub, const std::string& iface);

}  // namespace nolvane::devhub
