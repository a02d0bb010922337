// The daemon's supervision loop: one thread, six periodic timers, and the
// tunnel kept healthy until the context ends.
#include "agent/supervise.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "agent/hub_client.h"
#include "agent/status.h"
#include "agent/systemd.h"
#include "agent/ticker.h"
#include "agent/transport_switch.h"
#include "agent/tunnel_config.h"
#include "agent/version.h"
#include "base/format.h"
#include "build_settings.h"
#include "base/hostname.h"
#include "base/logger.h"
#include "tunnel/addrclass.h"
#include "tunnel/dual_bind.h"
#include "tunnel/tunnel.h"

namespace nolvane::agent {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

namespace {

std::string joinedOr(const std::vector<std::string>& items, const char* sep, const char* none) {
  if (items.empty()) return none;
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

std::string sinceText(SysClock::time_point then, SysClock::time_point now) {
  return compactDuration(std::chrono::duration_cast<std::chrono::seconds>(now - then));
}

// The real tunnel behind the steps.
class TunnelAdapter : public SupervisedTunnel {
 public:
  explicit TunnelAdapter(tunnel::Tunnel& t) : t_(t) {}
  std::string realName() const override { return t_.realName(); }
  tunnel::TransferStats stats() const override { return t_.stats(); }
  SysClock::time_point lastHandshake() const override { return t_.lastHandshake(); }
  Status setEndpoint(const Context& ctx) override { return t_.setEndpoint(ctx); }
  Status rebind() override { return t_.rebind(); }
  bool transportLost() const override { return t_.transportLost(); }
  tunnel::SyncResult syncAddresses(const std::vector<IpPrefix>& addrs) override { return t_.syncAddresses(addrs); }

 private:
  tunnel::Tunnel& t_;
};

// Shorter switch times for tests, from the environment; bad text is logged
// and ignored.
SwitchTimes switchTimes() {
  const char* text = std::getenv("NOLVANE_SWITCH_TIMES");
  if (!text || !*text) return {};
  auto t = parseSwitchTimes(text);
  if (!t) {
    logf("WARN: NOLVANE_SWITCH_TIMES ignored: {}", t.error().message());
    return {};
  }
  return *t;
}

// Moves a tunnel whose transport is "auto" between UDP and the relay: the
// switcher decides, this carries its actions out on the dual bind and the
// tunnel, on the loop's thread.
class TransportSteps {
 public:
  TransportSteps(std::shared_ptr<tunnel::DualBind> dual, tunnel::Tunnel& t, SupervisorSteps& steps, State& st,
                 std::string statePath)
      : dual_(std::move(dual)),
        t_(t),
        steps_(steps),
        st_(st),
        statePath_(std::move(statePath)),
        switcher_(st.transport == "tcp" ? Path::Relay : Path::Udp, switchTimes(), Clock::now()) {}

  void healed() { switcher_.healed(Clock::now()); }
  void networkChanged() { switcher_.networkChanged(); }
  void step();

 private:
  void switchTo(Path to, const std::string& reason);

  std::shared_ptr<tunnel::DualBind> dual_;
  tunnel::Tunnel& t_;
  SupervisorSteps& steps_;
  State& st_;
  std::string statePath_;
  TransportSwitcher switcher_;
  std::optional<Clock::time_point> lastRelayDial_;
};

void TransportSteps::step() {
  auto now = Clock::now();
  // A relay in use whose connection broke is dialled again, every 10 s at most.
  if (switcher_.active() == Path::Relay && !dual_->relayOpen() && (!lastRelayDial_ || now - *lastRelayDial_ >= 10s)) {
    lastRelayDial_ = now;
    if (auto r = dual_->openRelay(); !r)
      logf("WARN: transport: relay: {}", r.error().message());
    else
      logf("transport: relay connection re-opened");
  }
  SwitchInput in{now, std::nullopt, dual_->trialAnswered()};
  if (auto hs = t_.lastHandshake(); hs != SysClock::time_point{})
    in.handshakeAge = std::max<Duration>(Duration::zero(), std::chrono::duration_cast<Duration>(SysClock::now() - hs));
  auto d = switcher_.step(in);
  switch (d.action) {
    case SwitchAction::None:
      break;
    case SwitchAction::Heal:
      // A heal over UDP that asks for a fresh handshake, so its outcome shows.
      if (steps_.heal(d.reason)) t_.initiateHandshake();
      break;
    case SwitchAction::TryRelay:
      logf("transport: trying the relay ({})", d.reason);
      if (auto r = dual_->openRelay(); !r) logf("WARN: transport: relay: {}", r.error().message());
      dual_->startTrial(tunnel::DualBind::Path::Relay);
      t_.initiateHandshake();
      break;
    case SwitchAction::ProbeUdp:
      logf("transport: probing UDP ({})", d.reason);
      dual_->startTrial(tunnel::DualBind::Path::Udp);
      t_.initiateHandshake();
      break;
    case SwitchAction::AbandonTrial:
      dual_->endTrial();
      logf("transport: staying on {}: {}", pathWord(switcher_.active()), d.reason);
      if (d.to == Path::Relay) {
        dual_->closeRelay();
      } else {
        // The hub may have taken our UDP initiation and moved its answers
        // there; a keepalive over the relay brings them back at once.
        t_.sendKeepalive();
      }
      break;
    case SwitchAction::Switch:
      switchTo(d.to, d.reason);
      break;
    case SwitchAction::CloseRelay:
      dual_->closeRelay();
      logf("transport: relay connection closed (traffic is on UDP)");
      break;
  }
}

// Moves the traffic and records the move. The hub roams to the source of
// our latest authenticated packet, so a keepalive on the new path moves its
// answers too.
void TransportSteps::switchTo(Path to, const std::string& reason) {
  std::string from(pathWord(to == Path::Udp ? Path::Relay : Path::Udp));
  dual_->endTrial();
  dual_->setActive(to == Path::Udp ? tunnel::DualBind::Path::Udp : tunnel::DualBind::Path::Relay);
  t_.sendKeepalive();
  st_.transport = std::string(pathWord(to));
  st_.transportSwitchedAt = std::chrono::duration_cast<std::chrono::seconds>(SysClock::now().time_since_epoch()).count();
  st_.transportSwitchReason = reason;
  logf("transport: switched {} -> {} ({})", from, st_.transport, reason);
  if (auto saved = saveState(statePath_, st_); !saved) logf("WARN: persist transport: {}", saved.error().message());
  writePublicStatus(statePath_, st_, t_);
}

Status supervise(const Context& ctx, State st, const std::string& statePath) {
  logSessionBanner(&st);
  auto cfg = buildTunnelConfig(st);
  if (!cfg) return fail(cfg.error());
  std::string configuredName = cfg->name;
  auto dual = std::dynamic_pointer_cast<tunnel::DualBind>(cfg->bind);
  auto t = tunnel::Tunnel::create(std::move(*cfg));
  if (auto up = t->up(ctx); !up) return wrapErr("tunnel up", up.error());
  logf("tunnel up on {} — device reachable on assigned addresses",
       t->realName().empty() ? configuredName : t->realName());

  // On the way out: timers stop with this function, then the status file
  // goes, then the tunnel (a reader never sees a file for a dead tunnel).
  struct Teardown {
    const std::string& statePath;
    tunnel::Tunnel& t;
    ~Teardown() {
      notifyStopping();
      removePublicStatus(statePath);
      t.down();
    }
  } teardown{statePath, *t};

  auto start = Clock::now();
  Ticker netTick(3s, start), hsTick(30s, start), statsTick(5min, start), statusTick(2s, start);
  writePublicStatus(statePath, st, *t);
  Ticker reresolve(2min, start), refresh(5min, start);
  // A tunnel that cannot switch never gets this far in a day.
  Ticker switchTick(dual ? Duration(1s) : Duration(24h), start);

  TunnelAdapter adapter(*t);
  SupervisorSteps steps(ctx, st, statePath, adapter);
  std::optional<TransportSteps> transport;
  if (dual) {
    transport.emplace(dual, *t, steps, st, statePath);
    steps.healed = [&] { transport->healed(); };
    steps.networkChanged = [&] { transport->networkChanged(); };
  }
  steps.checkHandshake();

  // systemd hears "ready" once the tunnel has its first handshake, and the
  // state whenever its text changes.
  bool ready = false;
  std::string shownStatus;
  auto reportToService = [&] {
    auto hs = t->lastHandshake();
    std::string text = serviceStatusText(hs, SysClock::now(), t->realName().empty() ? configuredName : t->realName(),
                                         st.transport, st.bootstrap ? st.bootstrap->addresses : std::vector<std::string>{});
    if (!ready && hs != SysClock::time_point{}) {
      ready = true;
      notifyReady(text);
    } else if (text != shownStatus) {
      notifyStatus(text);
    }
    shownStatus = text;
  };
  reportToService();

  struct Timer {
    Ticker* ticker;
    std::function<void()> step;
  };
  std::vector<Timer> timers = {
      {&netTick, [&] { steps.onNetTick(); }},
      {&hsTick, [&] { steps.checkHandshake(); }},
      {&statsTick, [&] { steps.logStats(); }},
      {&statusTick,
       [&] {
         writePublicStatus(statePath, st, *t);
         reportToService();
       }},
      {&reresolve, [&] { steps.onReresolve(); }},
      {&refresh, [&] { steps.bootstrapRefresh(); }},
      {&switchTick, [&] { if (transport) transport->step(); }},
  };
  // Petted from this loop, so a step that hangs stops the petting.
  std::optional<Ticker> watchdogTick;
  if (auto period = watchdogPeriod()) {
    watchdogTick.emplace(*period, start);
    notifyWatchdog();
    timers.push_back({&*watchdogTick, [] { notifyWatchdog(); }});
  }
  while (!ctx.done()) {
    auto earliest = std::min_element(std::begin(timers), std::end(timers), [](const Timer& a, const Timer& b) {
      return a.ticker->next() < b.ticker->next();
    });
    auto now = Clock::now();
    if (!earliest->ticker->due(now)) {
      if (!ctx.sleepFor(earliest->ticker->next() - now)) break;
      now = Clock::now();
    }
    earliest->step();
    earliest->ticker->fired(Clock::now());
  }
  return {};
}

}  // namespace

SupervisorSteps::SupervisorSteps(const Context& ctx, State& st, std::string statePath, SupervisedTunnel& t)
    : ctx_(ctx), st_(st), statePath_(std::move(statePath)), t_(t) {
  netSig_ = netFingerprint(ifaceName());
  if (auto pub = derivePublic(st_.privateKey)) refreshPubKey_ = *pub;
}

void SupervisorSteps::onNetTick() {
  // A relay connection that ended (closed by the relay, or dropped for
  // stalling) is dialled again now, not once the handshake has gone stale.
  if (t_.transportLost()) {
    heal("transport lost");
    return;
  }
  std::string sig = netFingerprint(ifaceName());
  if (sig == netSig_) return;
  logf("network change detected — host interface addresses changed");
  networkChanged();
  // A skipped recovery keeps the old fingerprint so the change is seen again.
  if (heal("network change")) netSig_ = sig;
}

void SupervisorSteps::onReresolve() {
  auto hs = t_.lastHandshake();
  if (hs != SysClock::time_point{} && SysClock::now() - hs > kStaleHandshakeWarn) {
    heal("handshake stale");
    return;
  }
  if (auto r = t_.setEndpoint(ctx_.withTimeout(5s)); !r) logf("WARN: re-resolve endpoint: {}", r.error().message());
}

void SupervisorSteps::checkHandshake() {
  auto hs = t_.lastHandshake();
  std::string endpoint = hs != SysClock::time_point{} && !firstHandshakeLogged_ ? stripCtrl(t_.stats().endpoint) : "";
  for (const auto& line :
       handshakeReport(hs, SysClock::now(), now(), endpoint, firstHandshakeLogged_, staleWarnedAt_))
    logf("{}", line);
}

bool SupervisorSteps::heal(const std::string& reason) {
  auto at = now();
  if (lastHeal_ && at - *lastHeal_ < 8s) return false;
  lastHeal_ = at;
  healed();
  logf("recovering tunnel ({}): re-opening WG sockets + re-resolving hub", reason);
  if (auto r = t_.rebind(); !r) logf("WARN: rebind sockets: {}", r.error().message());
  if (auto r = t_.setEndpoint(ctx_.withTimeout(10s)); !r)
    logf("WARN: re-resolve endpoint during recovery: {}", r.error().message());
  return true;
}

void SupervisorSteps::logStats() {
  auto s = t_.stats();
  std::string hs = s.lastHandshake == SysClock::time_point{}
                       ? "never"
                       : sinceText(s.lastHandshake, SysClock::now()) + " ago";
  logf("stats: rx={} tx={} · endpoint={} · last handshake {}", humanBytes(s.rxBytes), humanBytes(s.txBytes),
       s.endpoint.empty() ? "(unknown)" : stripCtrl(s.endpoint), hs);
}

void SupervisorSteps::bootstrapRefresh() {
  if (refreshPubKey_.empty() || st_.token.empty() || st_.server.empty()) return;
  auto answer = bootstrap(ctx_.withTimeout(15s), st_.server, st_.token, refreshPubKey_, false);
  if (!answer) {
    logf("WARN: bootstrap refresh: {}", answer.error().message());
    return;
  }
  std::vector<std::string> old = st_.bootstrap ? st_.bootstrap->addresses : std::vector<std::string>{};
  if (old == answer->addresses) return;
  logf("bootstrap refresh: addresses changed {} -> {}", listText(stripCtrlEach(old)),
       listText(stripCtrlEach(answer->addresses)));
  // An answer whose addresses do not parse, or that the device must not
  // take, is not stored: the next start would fail on it (or apply it),
  // while the stored one still works.
  auto addrs = parseAssignedAddresses(answer->addresses);
  if (!addrs) {
    logf("WARN: parse refreshed addresses: {}", addrs.error().message());
    return;
  }
  st_.bootstrap = *answer;
  if (auto saved = saveState(statePath_, st_); !saved) logf("WARN: persist refreshed state: {}", saved.error().message());
  auto synced = t_.syncAddresses(*addrs);
  if (!synced.status) {
    logf("WARN: apply refreshed addresses: {}", synced.status.error().message());
  } else if (synced.changed) {
    logf("applied refreshed addresses to {} — device now reachable on the new assignment", ifaceName());
  }
}

std::vector<std::string> handshakeReport(SysClock::time_point hs, SysClock::time_point now, Clock::time_point monoNow,
                                         const std::string& endpoint, bool& firstLogged,
                                         std::optional<Clock::time_point>& staleWarnedAt) {
  if (hs == SysClock::time_point{}) return {"hub: waiting for first handshake"};
  std::vector<std::string> lines;
  if (!firstLogged) {
    firstLogged = true;
    lines.push_back(fmt::format("hub: first handshake OK (endpoint={})", endpoint));
  }
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - hs);
  if (age <= kStaleHandshakeWarn) {
    lines.push_back(fmt::format("hub: handshake OK · last contact {} ago", compactDuration(age)));
    return lines;
  }
  // Stale: warn at once the first time, then at most every 5 minutes.
  if (staleWarnedAt && monoNow - *staleWarnedAt <= 300s) return lines;
  staleWarnedAt = monoNow;
  lines.push_back(fmt::format("WARN: hub: handshake stale by {} — tunnel may be silently broken", compactDuration(age)));
  lines.push_back("WARN:   common causes: network change (wifi → mobile, etc), local firewall");
  lines.push_back("WARN:   change, hub-side rotation, or NAT timeout. Recovering at next tick.");
  return lines;
}

std::string serviceStatusText(SysClock::time_point hs, SysClock::time_point now, const std::string& iface,
                              const std::string& transport, const std::vector<std::string>& addresses) {
  if (hs == SysClock::time_point{}) return fmt::format("{} up, waiting for the hub's first handshake", iface);
  if (now - hs > kStaleHandshakeWarn) return fmt::format("{}: hub handshake stale, recovering", iface);
  return fmt::format("connected on {} over {}: {}", iface, transport.empty() ? "udp" : transport,
                     joinedOr(stripCtrlEach(addresses), ", ", "no addresses"));
}

std::string netFingerprint(const std::string& skip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> items;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_name) continue;
    if (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6) continue;
    if (skip == ifa->ifa_name || (ifa->ifa_flags & IFF_LOOPBACK) || !(ifa->ifa_flags & IFF_UP)) continue;
    if (tunnel::isLinkLocal(ifa->ifa_addr)) continue;
    items.push_back(std::string(ifa->ifa_name) + "=" + tunnel::toIpAddr(ifa->ifa_addr).toString());
  }
  ::freeifaddrs(list);
  std::sort(items.begin(), items.end());
  return joinedOr(items, ",", "");
}

void logSessionBanner(const State* st) {
  const std::string rule(64, '=');
  logf("{}", rule);
  logf("nolvane {} · {}/{} · host={}", buildVersion(), build::kOs, build::kArch, hostName());
  const BootstrapResponse* b = st && st->bootstrap ? &*st->bootstrap : nullptr;
  if (b && !b->name.empty()) logf("device: {} · id={}", quote(b->name), stripCtrl(b->deviceId));
  logf("hub: {} · addresses: {}", b && !b->hubEndpoint.empty() ? stripCtrl(b->hubEndpoint) : "(unknown)",
       joinedOr(b ? stripCtrlEach(b->addresses) : std::vector<std::string>{}, ", ", "(none)"));
  logf("{}", rule);
}

Status runTunnel(const Context& ctx, State st, const std::string& statePath) {
  return supervise(ctx, std::move(st), statePath);
}

}  // namespace nolvane::agent
