#pragma once
// When the tunnel of a device whose transport is "auto" moves between UDP
// and the relay. A pure state machine over a steady clock: the supervision
// loop feeds it what it sees (handshake age, heals, network changes, what a
// trial proved) and carries out the one action each step returns.
//
// UDP -> relay: the handshake is stale, a heal over UDP ran and did not
// bring it back within healWait; then the relay is tried, and taken once a
// handshake travelled over it.
// Relay -> UDP: UDP is probed at once after a network change, otherwise
// after probeFirst, doubling after each failed probe up to probeMax; a probe
// that completes a handshake over UDP moves the traffic there, and the relay
// is closed `linger` later (packets still in flight on it arrive).
// After any switch the transport is held for `hold`: no trial starts
// before, so there is at most one switch per hold time however the network
// flaps.
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

enum class Path { Udp, Relay };

// The state file's word for a path: "udp" or "tcp".
std::string_view pathWord(Path p);

struct SwitchTimes {
  Duration stale = std::chrono::seconds(180);  // handshake older than this: UDP is failing
  Duration healWait = std::chrono::seconds(15);  // a heal has this long to bring a handshake back
  Duration trial = std::chrono::seconds(15);  // a trial that proves nothing within this failed
  Duration hold = std::chrono::minutes(2);    // least time on a transport after a switch
  Duration probeFirst = std::chrono::minutes(1);
  Duration probeMax = std::chrono::minutes(15);
  Duration linger = std::chrono::seconds(10);  // relay kept after moving to UDP
};

// "stale=20s,hold=30s,probe=5s": overrides of the times above, for tests
// that cannot wait minutes. Keys: stale, heal-wait, trial, hold, probe,
// probe-max, linger; values a number with ms, s or m.
Result<SwitchTimes> parseSwitchTimes(std::string_view text, SwitchTimes base = {});

enum class SwitchAction {
  None,
  Heal,          // re-open UDP and ask for a fresh handshake over it
  TryRelay,      // open the relay and send the next handshake over it
  ProbeUdp,      // send the next handshake over UDP, traffic stays on the relay
  AbandonTrial,  // the trial failed: stop it (and close a relay that was only tried)
  Switch,        // move the traffic to `to`
  CloseRelay,    // the relay's linger after a move to UDP is over
};

struct SwitchDecision {
  SwitchAction action = SwitchAction::None;
  Path to = Path::Udp;  // Switch, AbandonTrial: the path concerned
  std::string reason;   // Switch, Heal, TryRelay, ProbeUdp, AbandonTrial: for the log
};

struct SwitchInput {
  Clock::time_point now;
  // Age of the last handshake; none when there has been none.
  std::optional<Duration> handshakeAge;
  // A handshake reply to a trial's own initiation came in over the trial's
  // path (the bind's evidence; the handshake time must also be new).
  bool trialAnswered = false;
};

class TransportSwitcher {
 public:
  TransportSwitcher(Path active, SwitchTimes times, Clock::time_point now);

  // A heal of the tunnel ran at `now` (for any reason).
  void healed(Clock::time_point now) { lastHeal_ = now; }
  // The host's network changed: probe UDP as soon as the hold allows.
  void networkChanged() { netChanged_ = true; }

  SwitchDecision step(const SwitchInput& in);

  Path active() const { return active_; }
  std::optional<Path> trial() const { return trial_; }
  Clock::time_point nextProbe() const { return nextProbe_; }
  const SwitchTimes& times() const { return times_; }

 private:
  SwitchDecision startTrial(Path p, Clock::time_point now, std::string reason);
  void scheduleRetry(Clock::time_point now);

  SwitchTimes times_;
  Path active_;
  Clock::time_point started_;
  std::optional<Clock::time_point> lastSwitch_;
  std::optional<Clock::time_point> lastHeal_;
  std::optional<Path> trial_;
  Clock::time_point trialStart_{};
  std::string trialReason_;
  Duration backoff_;
  Clock::time_point nextProbe_;  // relay: next UDP probe; UDP: next relay try
  std::optional<Clock::time_point> relayCloseAt_;
  bool netChanged_ = false;
};

}  // namespace nolvane::agent
