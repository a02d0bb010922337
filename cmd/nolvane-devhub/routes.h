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

}  // namespace nolvane::devhub
