#include <gtest/gtest.h>

#include <vector>

#include "agent/transport_switch.h"

namespace nolvane::agent {
namespace {

using namespace std::chrono_literals;

// A switcher on a manual clock, with a handshake time the test moves.
struct Rig {
  SwitchTimes times;
  Clock::time_point t0 = Clock::time_point{} + 1h;
  Clock::time_point now = t0;
  std::optional<Clock::time_point> hs;
  TransportSwitcher sw;

  explicit Rig(Path start, SwitchTimes t = {}) : times(t), hs(t0), sw(start, t, t0) {}

  SwitchDecision at(Duration sinceStart, bool answered = false) {
    now = t0 + sinceStart;
    SwitchInput in{now, std::nullopt, answered};
    if (hs) in.handshakeAge = now - *hs;
    return sw.step(in);
  }
};

TEST(TransportSwitch, StaleUdpHealsFirstThenTriesTheRelayAndSwitchesOnItsHandshake) {
  Rig r(Path::Udp);
  EXPECT_EQ(r.at(180s).action, SwitchAction::None);  // exactly at the heal point: not yet stale
  auto d = r.at(181s);
  EXPECT_EQ(d.action, SwitchAction::Heal);
  r.sw.healed(r.now);
  EXPECT_EQ(r.at(182s).action, SwitchAction::None);  // the heal gets its time
  EXPECT_EQ(r.at(195s).action, SwitchAction::None);
  d = r.at(196s);
  ASSERT_EQ(d.action, SwitchAction::TryRelay);
  EXPECT_EQ(d.reason, "UDP handshake stale for 3m16s, a heal did not help");
  EXPECT_EQ(r.sw.trial(), Path::Relay);

  // Evidence from the bind alone is not enough: the engine's handshake must be new.
  EXPECT_EQ(r.at(197s, true).action, SwitchAction::None);
  r.hs = r.t0 + 197s;
  d = r.at(198s, true);
  ASSERT_EQ(d.action, SwitchAction::Switch);
  EXPECT_EQ(d.to, Path::Relay);
  EXPECT_EQ(d.reason, "UDP handshake stale for 3m16s, a heal did not help; handshake over the relay OK");
  EXPECT_EQ(r.sw.active(), Path::Relay);
  EXPECT_FALSE(r.sw.trial());
}

TEST(TransportSwitch, AHealThatBringsTheHandshakeBackKeepsUdp) {
  Rig r(Path::Udp);
  ASSERT_EQ(r.at(200s).action, SwitchAction::Heal);
  r.sw.healed(r.now);
  r.hs = r.t0 + 203s;
  for (auto t : {204s, 220s, 300s}) EXPECT_EQ(r.at(t).action, SwitchAction::None);
  EXPECT_EQ(r.sw.active(), Path::Udp);
  // A heal from before the handshake went stale does not count.
  Rig early(Path::Udp);
  early.sw.healed(early.t0 + 100s);
  EXPECT_EQ(early.at(200s).action, SwitchAction::Heal);
}

TEST(TransportSwitch, ATunnelThatNeverHandshookCountsFromItsStart) {
  Rig r(Path::Udp);
  r.hs.reset();
  EXPECT_EQ(r.at(100s).action, SwitchAction::None);
  EXPECT_EQ(r.at(181s).action, SwitchAction::Heal);
}

TEST(TransportSwitch, UdpProbesBackOffFromOneMinuteToFifteen) {
  Rig r(Path::Relay);
  EXPECT_EQ(r.at(59s).action, SwitchAction::None);
  Duration start = 60s;
  std::vector<Duration> waits;
  for (int i = 0; i < 6; ++i) {
    auto d = r.at(start);
    ASSERT_EQ(d.action, SwitchAction::ProbeUdp) << i;
    EXPECT_EQ(d.reason, "UDP probe");
    EXPECT_EQ(r.at(start + 14s).action, SwitchAction::None);  // trial still running
    d = r.at(start + 15s);
    ASSERT_EQ(d.action, SwitchAction::AbandonTrial);
    EXPECT_EQ(d.to, Path::Udp);
    waits.push_back(r.sw.nextProbe() - r.now);
    start = r.sw.nextProbe() - r.t0;
    EXPECT_EQ(r.at(start - 1s).action, SwitchAction::None);
  }
  EXPECT_EQ(waits, (std::vector<Duration>{2min, 4min, 8min, 15min, 15min, 15min}));
  EXPECT_EQ(r.sw.active(), Path::Relay);
}

TEST(TransportSwitch, ANetworkChangeProbesAtOnceButNotWithinTheHold) {
  SwitchTimes t;
  Rig r(Path::Udp, t);
  // Get onto the relay at 200 s.
  r.at(181s);
  r.sw.healed(r.now);
  ASSERT_EQ(r.at(197s).action, SwitchAction::TryRelay);
  r.hs = r.now;
  ASSERT_EQ(r.at(198s, true).action, SwitchAction::Switch);

  r.sw.networkChanged();
  EXPECT_EQ(r.at(198s + 2min - 1s).action, SwitchAction::None);  // held
  auto d = r.at(198s + 2min);
  ASSERT_EQ(d.action, SwitchAction::ProbeUdp);
  EXPECT_EQ(d.reason, "network change");

  // Moved to UDP: the relay stays for its linger, then closes.
  r.hs = r.now;
  d = r.at(198s + 2min + 1s, true);
  ASSERT_EQ(d.action, SwitchAction::Switch);
  EXPECT_EQ(d.to, Path::Udp);
  EXPECT_EQ(d.reason, "network change; handshake over UDP OK");
  EXPECT_EQ(r.at(198s + 2min + 10s).action, SwitchAction::None);
  EXPECT_EQ(r.at(198s + 2min + 11s).action, SwitchAction::CloseRelay);
  EXPECT_EQ(r.at(198s + 2min + 12s).action, SwitchAction::None);
}

TEST(TransportSwitch, AFailedRelayTrialWaitsItsBackOffBeforeTheNext) {
  Rig r(Path::Udp);
  r.at(181s);
  r.sw.healed(r.now);
  ASSERT_EQ(r.at(196s).action, SwitchAction::TryRelay);
  auto d = r.at(211s);
  ASSERT_EQ(d.action, SwitchAction::AbandonTrial);
  EXPECT_EQ(d.to, Path::Relay);
  EXPECT_EQ(d.reason, "no handshake over the relay within 15s; next try in 2m0s");
  EXPECT_EQ(r.at(211s + 2min - 1s).action, SwitchAction::None);
  EXPECT_EQ(r.at(211s + 2min).action, SwitchAction::TryRelay);
}

// UDP that comes and goes every few seconds: however the probes land, two
// switches are never closer than the hold time.
TEST(TransportSwitch, FlappingUdpSwitchesAtMostOncePerHold) {
  SwitchTimes t = *parseSwitchTimes("stale=20s,heal-wait=5s,trial=5s,hold=30s,probe=5s,linger=3s");
  TransportSwitcher sw(Path::Udp, t, Clock::time_point{});
  Clock::time_point hs{};
  bool healed = false;
  std::vector<Clock::time_point> switches;
  for (int s = 0; s < 3600; ++s) {
    auto now = Clock::time_point{} + std::chrono::seconds(s);
    bool udpUp = (s / 13) % 2 == 0;  // 13 s up, 13 s down
    Path carrying = sw.trial().value_or(sw.active());
    bool answered = false;
    // A handshake happens when asked for (trial, heal) or at the 2-minute
    // rekey, and only over a path that works; the relay always does.
    bool asked = sw.trial() || healed || now - hs >= 120s;
    if ((carrying == Path::Relay || udpUp) && asked) {
      hs = now;
      answered = sw.trial().has_value();
    }
    healed = false;
    auto d = sw.step({now, now - hs, answered});
    if (d.action == SwitchAction::Heal) {
      sw.healed(now);
      healed = true;
    }
    if (d.action == SwitchAction::Switch) switches.push_back(now);
  }
  ASSERT_GE(switches.size(), 4u);  // it does move
  for (size_t i = 1; i < switches.size(); ++i) EXPECT_GE(switches[i] - switches[i - 1], t.hold) << i;
}

TEST(TransportSwitch, ParsesTimeSettings) {
  auto t = parseSwitchTimes("stale=20s,hold=500ms,probe=2m,,probe-max=1m");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->stale, 20s);
  EXPECT_EQ(t->hold, 500ms);
  EXPECT_EQ(t->probeFirst, 2min);
  EXPECT_EQ(t->probeMax, 2min);  // never below the first probe
  EXPECT_EQ(t->linger, SwitchTimes{}.linger);
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"stale", "\"stale\": want key=duration"},
      {"fast=1s", "unknown key \"fast\""},
      {"hold=10", "hold: \"10\": unit must be ms, s or m"},
      {"hold=-1s", "hold: \"-1s\": not a duration"},
      {"hold=s", "hold: \"s\": not a duration"},
  };
  for (auto& b : bad) {
    auto r = parseSwitchTimes(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace nolvane::agent
