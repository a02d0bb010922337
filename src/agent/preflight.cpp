// A trial tunnel that must see a handshake before the daemon is started.
#include "agent/supervise.h"

#include "agent/tunnel_config.h"
#include "base/format.h"
#include "tunnel/tunnel.h"

namespace nolvane::agent {

using namespace std::chrono_literals;

Status runPreflight(const Context& ctx, const State& st, Duration hsTimeout) {
  auto cfg = buildTunnelConfig(st);
  if (!cfg) return wrapErr("build config", cfg.error());
  auto t = tunnel::Tunnel::create(std::move(*cfg));
  if (auto up = t->up(ctx); !up) return wrapErr("tunnel up", up.error());

  // Whatever the outcome, the trial tunnel goes before we return.
  struct DownOnExit {
    tunnel::Tunnel& t;
    ~DownOnExit() { t.down(); }
  } down{*t};

  const auto deadline = Clock::now() + hsTimeout;
  for (;;) {
    if (t->lastHandshake() != std::chrono::system_clock::time_point{}) return {};
    if (Clock::now() > deadline) return failf("no handshake within {}", compactDuration(hsTimeout));
    if (!ctx.sleepFor(300ms)) return fail(*ctx.err());
  }
}

}  // namespace nolvane::agent
