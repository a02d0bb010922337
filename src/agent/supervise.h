#pragma once
// The preflight handshake test and the daemon's supervision loop.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "tunnel/tunnel.h"

namespace nolvane::agent {

// Brings a trial tunnel up, waits up to hsTimeout for the first handshake
// and always takes the tunnel down again.
Status runPreflight(const Context& ctx, const State& st, Duration hsTimeout);

// Runs the tunnel until ctx ends; an error only when it cannot come up.
Status runTunnel(const Context& ctx, State st, const std::string& statePath);

// Sorted "name=address" of every up, non-loopback interface but `skip`,
// link-local addresses left out; empty when interfaces cannot be listed.
std::string netFingerprint(const std::string& skip);

void logSessionBanner(const State* st);

// The one-line state the service manager shows for a tunnel whose last
// handshake was at hs (the zero time: none yet).
std::string serviceStatusText(std::chrono::system_clock::time_point hs, std::chrono::system_clock::time_point now,
                              const std::string& iface, const std::string& transport,
                              const std::vector<std::string>& addresses);

// The lines the 30-second handshake check logs for a handshake at hs (the
// zero time: none yet), updating whether the first one was reported and
// when (on the monotonic clock, monoNow) the stale warning was last given.
std::vector<std::string> handshakeReport(std::chrono::system_clock::time_point hs,
                                         std::chrono::system_clock::time_point now, Clock::time_point monoNow,
                                         const std::string& endpoint, bool& firstLogged,
                                         std::optional<Clock::time_point>& staleWarnedAt);

// What the supervision steps use of the tunnel; tests stand in for it.
class SupervisedTunnel {
 public:
  virtual ~SupervisedTunnel() = default;
  virtual std::string realName() const = 0;
  virtual tunnel::TransferStats stats() const = 0;
  virtual std::chrono::system_clock::time_point lastHandshake() const = 0;
  virtual Status setEndpoint(const Context& ctx) = 0;
  virtual Status rebind() = 0;
  // The engine's transport ended on its own (see tunnel::Tunnel).
  virtual bool transportLost() const = 0;
  virtual tunnel::SyncResult syncAddresses(const std::vector<IpPrefix>& addrs) = 0;
};

// The steps the loop's timers run, on the loop's thread. The recovery and
// warning guards use the monotonic clock (`now`), so a step of the wall
// clock neither blocks recovery nor repeats warnings.
class SupervisorSteps {
 public:
  SupervisorSteps(const Context& ctx, State& st, std::string statePath, SupervisedTunnel& t);

  void checkHandshake();
  // Whether the recovery ran: not within 8 seconds of the previous one.
  bool heal(const std::string& reason);
  void onNetTick();
  // A stale handshake is recovered; otherwise the endpoint is re-resolved.
  void onReresolve();
  void logStats();
  void bootstrapRefresh();

  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Told of every recovery that ran and of every network change seen (the
  // transport switch listens).
  std::function<void()> healed = [] {};
  std::function<void()> networkChanged = [] {};

 private:
  std::string ifaceName() const { return t_.realName(); }

  Context ctx_;
  State& st_;
  std::string statePath_;
  SupervisedTunnel& t_;
  std::string netSig_;
  std::string refreshPubKey_;
  std::optional<Clock::time_point> staleWarnedAt_;
  std::optional<Clock::time_point> lastHeal_;
  bool firstHandshakeLogged_ = false;
};

}  // namespace nolvane::agent
