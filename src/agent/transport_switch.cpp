/*
 * Decides which path the tunnel uses, UDP or the relay. parseSwitchTimes overrides default timings
 * from a comma list of key=duration items. TransportSwitcher::step is called repeatedly with the
 * time and the handshake age. Each call returns at most one action: heal, start a trial of the
 * other path, adopt a trial that got a handshake, abandon a timed-out trial, or close a lingering
 * relay. Failed trials double the probe backoff up to probeMax.
 */
#include "agent/transport_switch.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"

namespace nolvane::agent {

using namespace std::chrono_literals;

std::string_view pathWord(Path p) { return p == Path::Udp ? "udp" : "tcp"; }

namespace {

// Takes a non-negative integer followed directly by ms, s or m: "250ms" gives 250 ms. "1.5s" fails
// because its unit reads ".5s", and "s" fails with no digits.
Result<Duration> parseTimeValue(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  std::string_view unit(p, v.data() + v.size() - p);
  if (ec != std::errc() || p == v.data() || n < 0) return failf("{}: not a duration", quote(v));
  if (unit == "ms") return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(n));
  if (unit == "s") return std::chrono::duration_cast<Duration>(std::chrono::seconds(n));
  if (unit == "m") return std::chrono::duration_cast<Duration>(std::chrono::minutes(n));
  return failf("{}: unit must be ms, s or m", quote(v));
}

}  // namespace

Result<SwitchTimes> parseSwitchTimes(std::string_view text, SwitchTimes t) {
  struct Key {
    std::string_view name;
    Duration SwitchTimes::*field;
  };
  static constexpr Key kKeys[] = {
      {"stale", &SwitchTimes::stale}, {"heal-wait", &SwitchTimes::healWait},
      {"trial", &SwitchTimes::trial}, {"hold", &SwitchTimes::hold},
      {"probe", &SwitchTimes::probeFirst}, {"probe-max", &SwitchTimes::probeMax},
      {"linger", &SwitchTimes::linger},
  };
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The last item leaves text empty. Empty items such as those in "a=1s,,b=2s" are skipped.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return failf("{}: want key=duration", quote(item));
    auto name = item.substr(0, eq);
    auto key = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const Key& k) { return k.name == name; });
    if (key == std::end(kKeys)) return failf("unknown key {}", quote(name));
    auto d = parseTimeValue(item.substr(eq + 1));
    if (!d) return wrapErr(std::string(name), d.error());
    // A repeated key overwrites the earlier value, so the last one wins.
    t.*(key->field) = *d;
  }
  // Without this, scheduleRetry's min would shrink the backoff. For example, probe=10s with
  // probe-max=5s gives probeMax=10s.
  if (t.probeMax < t.probeFirst) t.probeMax = t.probeFirst;
  return t;
}

TransportSwitcher::TransportSwitcher(Path active, SwitchTimes times, Clock::time_point now)
    : times_(times),
      active_(active),
      started_(now),
      backoff_(times.probeFirst),
      nextProbe_(active == Path::Relay ? now + times.probeFirst : now) {}

SwitchDecision TransportSwitcher::startTrial(Path p, Clock::time_point now, std::string reason) {
  trial_ = p;
  trialStart_ = now;
  trialReason_ = reason;
  return {p == Path::Relay ? SwitchAction::TryRelay : SwitchAction::ProbeUdp, p, std::move(reason)};
}

void TransportSwitcher::scheduleRetry(Clock::time_point now) {
  // With probeFirst 10s and probeMax 60s, successive retries wait 20s, 40s, 60s, 60s.
  backoff_ = std::min(backoff_ * 2, times_.probeMax);
  nextProbe_ = now + backoff_;
}

SwitchDecision TransportSwitcher::step(const SwitchInput& in) {
  const auto now = in.now;
  // Handshake times come in whole seconds, so one may read up to a second early.
  std::optional<Clock::time_point> hsAt;
  if (in.handshakeAge) hsAt = now - *in.handshakeAge;

  if (trial_) {
    Path p = *trial_;
    if (in.trialAnswered && hsAt && *hsAt >= trialStart_ - 1s) {
      trial_.reset();
      active_ = p;
      lastSwitch_ = now;
      backoff_ = times_.probeFirst;
      if (p == Path::Relay) {
        // After moving to the relay, the next UDP probe waits at least for the hold time.
        nextProbe_ = now + std::max(times_.hold, times_.probeFirst);
        relayCloseAt_.reset();
        return {SwitchAction::Switch, p, trialReason_ + "; handshake over the relay OK"};
      }
      // The relay stays open for linger after UDP is adopted, then CloseRelay is returned.
      relayCloseAt_ = now + times_.linger;
      return {SwitchAction::Switch, p, trialReason_ + "; handshake over UDP OK"};
    }
    // While a trial runs unanswered, no other decision is made.
    if (now - trialStart_ < times_.trial) return {};
    trial_.reset();
    scheduleRetry(now);
    return {SwitchAction::AbandonTrial, p,
            fmt::format("no handshake over {} within {}; next try in {}", p == Path::Udp ? "UDP" : "the relay",
                        compactDuration(times_.trial), compactDuration(backoff_))};
  }

  // The deadline is cleared even when the relay is active again, so no close is issued then.
  if (relayCloseAt_ && now >= *relayCloseAt_) {
    relayCloseAt_.reset();
    if (active_ == Path::Udp) return {SwitchAction::CloseRelay, Path::Relay, {}};
  }

  const bool held = lastSwitch_ && now - *lastSwitch_ < times_.hold;
  if (active_ == Path::Udp) {
    // A tunnel that never had a handshake counts from its start.
    const auto ref = hsAt.value_or(started_);
    if (now - ref <= times_.stale || held) return {};
    // Heals once per stale spell. Take stale=90s and a handshake at 0s: at 91s with no heal since
    // 90s, Heal is returned.
    if (!lastHeal_ || *lastHeal_ < ref + times_.stale) return {SwitchAction::Heal, Path::Udp, "handshake stale"};
    // The heal came after the handshake went stale and none followed it.
    if (now - *lastHeal_ < times_.healWait || now < nextProbe_) return {};
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - ref);
    return startTrial(Path::Relay, now,
                      fmt::format("UDP handshake stale for {}, a heal did not help", compactDuration(age)));
  }

  if (held) return {};
  // A network change seen on the relay tries UDP at once and resets the backoff.
  if (netChanged_) {
    netChanged_ = false;
    backoff_ = times_.probeFirst;
    return startTrial(Path::Udp, now, "network change");
  }
  if (now >= nextProbe_) return startTrial(Path::Udp, now, "UDP probe");
  return {};
}

}  // namespace nolvane::agent
