#pragma once
// The preflight handshake test and the daemon's supervision loop.
#include <chrono>
#include <string>
#include <vector>

#include "agent/state.h"
#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

// Brings a trial tunnel up, waits up to hsTimeout for the first handshake
// and always takes the tunnel down again.
Status runPreflight(const Context& ctx, const state& st, Duration hsTimeout);

// Runs the tunnel until ctx ends; an error only when it cannot come up.
Status runTunnel(const Context& ctx, state st, const std::string& statePath);

// Sorted "name=address" of every up, non-loopback interface but `skip`,
// link-local addresses left out; empty when interfaces cannot be listed.
std::string netFingerprint(const std::string& skip);

void logSessionBanner(const state* st);

// The lines the 30-second handshake check logs for a handshake at hs (the
// zero time: none yet), updating whether the first one was reported and
// when the stale warning was last given.
std::vector<std::string> handshakeReport(std::chrono::system_clock::time_point hs,
                                         std::chrono::system_clock::time_point now, const std::string& endpoint,
                                         bool& firstLogged, std::chrono::system_clock::time_point& staleWarnedAt);

}  // namespace nolvane::agent
