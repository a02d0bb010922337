// The daemon's supervision loop: one thread, six periodic timers, and the
// tunnel kept healthy until the context ends.
#include "agent/supervise.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "agent/hub_client.h"
#include "agent/status.h"
#include "agent/ticker.h"
#include "agent/tunnel_config.h"
#include "agent/version.h"
#include "base/format.h"
#include "build_settings.h"
#include "base/logger.h"
#include "tunnel/tunnel.h"

namespace nolvane::agent {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

namespace {

std::string hostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return buf.data();
}

std::string joinedOr(const std::vector<std::string>& items, const char* sep, const char* none) {
  if (items.empty()) return none;
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

bool isLinkLocal(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 16) == 0xA9FE || (a >> 8) == 0xE00000;  // 169.254/16, 224.0.0/24
  }
  auto& b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 0x02);
}

IPAddr toIPAddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IPAddr::v4(b);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  return IPAddr::v6(b);
}

std::string sinceText(SysClock::time_point then, SysClock::time_point now) {
  return compactDuration(std::chrono::duration_cast<std::chrono::seconds>(now - then));
}

class Supervisor {
 public:
  Supervisor(const Context& ctx, state st, std::string statePath)
      : ctx_(ctx), st_(std::move(st)), statePath_(std::move(statePath)) {}

  Status run();

 private:
  std::string ifaceName() const { return t_->RealName(); }
  void checkHandshake();
  bool heal(const std::string& reason);
  void logStats();
  void bootstrapRefresh();
  void onNetTick();
  void onReresolve();

  Context ctx_;
  state st_;
  std::string statePath_;
  std::unique_ptr<tunnel::Tunnel> t_;
  std::string netSig_;
  std::string refreshPubKey_;
  SysClock::time_point staleWarnedAt_{};
  SysClock::time_point lastHeal_{};
  bool firstHandshakeLogged_ = false;
};

Status Supervisor::run() {
  logSessionBanner(&st_);
  auto cfg = buildTunnelConfig(st_);
  if (!cfg) return fail(cfg.error());
  std::string configuredName = cfg->Name;
  t_ = tunnel::Tunnel::New(std::move(*cfg));
  if (auto up = t_->Up(ctx_); !up) return wrapErr("tunnel up", up.error());
  logf("tunnel up on {} — device reachable on assigned addresses",
       t_->RealName().empty() ? configuredName : t_->RealName());

  // On the way out: timers stop with this function, then the status file
  // goes, then the tunnel (a reader never sees a file for a dead tunnel).
  struct Teardown {
    Supervisor& s;
    ~Teardown() {
      removePublicStatus(s.statePath_);
      s.t_->Down();
    }
  } teardown{*this};

  auto start = Clock::now();
  Ticker netTick(3s, start), hsTick(30s, start), statsTick(5min, start), statusTick(2s, start);
  writePublicStatus(statePath_, st_, *t_);
  Ticker reresolve(2min, start), refresh(5min, start);

  netSig_ = netFingerprint(ifaceName());
  if (auto pub = derivePublic(st_.PrivateKey)) refreshPubKey_ = *pub;
  checkHandshake();

  struct Timer {
    Ticker* ticker;
    std::function<void()> step;
  };
  Timer timers[] = {
      {&netTick, [this] { onNetTick(); }},
      {&hsTick, [this] { checkHandshake(); }},
      {&statsTick, [this] { logStats(); }},
      {&statusTick, [this] { writePublicStatus(statePath_, st_, *t_); }},
      {&reresolve, [this] { onReresolve(); }},
      {&refresh, [this] { bootstrapRefresh(); }},
  };
  while (!ctx_.done()) {
    auto earliest = std::min_element(std::begin(timers), std::end(timers), [](const Timer& a, const Timer& b) {
      return a.ticker->next() < b.ticker->next();
    });
    auto now = Clock::now();
    if (!earliest->ticker->due(now)) {
      if (!ctx_.sleepFor(earliest->ticker->next() - now)) break;
      now = Clock::now();
    }
    earliest->step();
    earliest->ticker->fired(Clock::now());
  }
  return {};
}

void Supervisor::onNetTick() {
  std::string sig = netFingerprint(ifaceName());
  if (sig == netSig_) return;
  logf("network change detected — host interface addresses changed");
  // A skipped recovery keeps the old fingerprint so the change is seen again.
  if (heal("network change")) netSig_ = sig;
}

void Supervisor::onReresolve() {
  auto hs = t_->LastHandshake();
  if (hs != SysClock::time_point{} && SysClock::now() - hs > staleHandshakeWarn) {
    heal("handshake stale");
    return;
  }
  if (auto r = t_->SetEndpoint(ctx_.withTimeout(5s)); !r) logf("WARN: re-resolve endpoint: {}", r.error().message());
}

void Supervisor::checkHandshake() {
  auto hs = t_->LastHandshake();
  std::string endpoint = hs != SysClock::time_point{} && !firstHandshakeLogged_ ? t_->Stats().Endpoint : "";
  for (const auto& line : handshakeReport(hs, SysClock::now(), endpoint, firstHandshakeLogged_, staleWarnedAt_))
    logf("{}", line);
}

bool Supervisor::heal(const std::string& reason) {
  auto now = SysClock::now();
  if (now - lastHeal_ < 8s) return false;
  lastHeal_ = now;
  logf("recovering tunnel ({}): re-opening WG sockets + re-resolving hub", reason);
  if (auto r = t_->Rebind(); !r) logf("WARN: rebind sockets: {}", r.error().message());
  if (auto r = t_->SetEndpoint(ctx_.withTimeout(10s)); !r)
    logf("WARN: re-resolve endpoint during recovery: {}", r.error().message());
  return true;
}

void Supervisor::logStats() {
  auto s = t_->Stats();
  std::string hs = s.LastHandshake == SysClock::time_point{}
                       ? "never"
                       : sinceText(s.LastHandshake, SysClock::now()) + " ago";
  logf("stats: rx={} tx={} · endpoint={} · last handshake {}", humanBytes(s.RxBytes), humanBytes(s.TxBytes),
       s.Endpoint.empty() ? "(unknown)" : s.Endpoint, hs);
}

void Supervisor::bootstrapRefresh() {
  if (refreshPubKey_.empty() || st_.Token.empty() || st_.Server.empty()) return;
  auto answer = bootstrap(ctx_.withTimeout(15s), st_.Server, st_.Token, refreshPubKey_, false);
  if (!answer) {
    logf("WARN: bootstrap refresh: {}", answer.error().message());
    return;
  }
  std::vector<std::string> old = st_.Bootstrap ? st_.Bootstrap->Addresses : std::vector<std::string>{};
  if (old == answer->Addresses) return;
  logf("bootstrap refresh: addresses changed {} -> {}", listText(stripCtrlEach(old)),
       listText(stripCtrlEach(answer->Addresses)));
  // An answer whose addresses do not parse is not stored: the next start
  // would fail on it, while the stored one still works.
  auto addrs = parsePrefixes(answer->Addresses);
  if (!addrs) {
    logf("WARN: parse refreshed addresses: {}", addrs.error().message());
    return;
  }
  st_.Bootstrap = *answer;
  if (auto saved = saveState(statePath_, st_); !saved) logf("WARN: persist refreshed state: {}", saved.error().message());
  auto synced = t_->SyncAddresses(*addrs);
  if (!synced.status) {
    logf("WARN: apply refreshed addresses: {}", synced.status.error().message());
  } else if (synced.changed) {
    logf("applied refreshed addresses to {} — device now reachable on the new assignment", ifaceName());
  }
}

}  // namespace

std::vector<std::string> handshakeReport(SysClock::time_point hs, SysClock::time_point now, const std::string& endpoint,
                                         bool& firstLogged, SysClock::time_point& staleWarnedAt) {
  if (hs == SysClock::time_point{}) return {"hub: waiting for first handshake"};
  std::vector<std::string> lines;
  if (!firstLogged) {
    firstLogged = true;
    lines.push_back(fmt::format("hub: first handshake OK (endpoint={})", endpoint));
  }
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - hs);
  if (age <= staleHandshakeWarn) {
    lines.push_back(fmt::format("hub: handshake OK · last contact {} ago", compactDuration(age)));
    return lines;
  }
  // Stale: warn at once the first time, then at most every 5 minutes.
  if (now - staleWarnedAt <= 300s) return lines;
  staleWarnedAt = now;
  lines.push_back(fmt::format("WARN: hub: handshake stale by {} — tunnel may be silently broken", compactDuration(age)));
  lines.push_back("WARN:   common causes: network change (wifi → mobile, etc), local firewall");
  lines.push_back("WARN:   change, hub-side rotation, or NAT timeout. Recovering at next tick.");
  return lines;
}

std::string netFingerprint(const std::string& skip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> items;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_name) continue;
    if (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6) continue;
    if (skip == ifa->ifa_name || (ifa->ifa_flags & IFF_LOOPBACK) || !(ifa->ifa_flags & IFF_UP)) continue;
    if (isLinkLocal(ifa->ifa_addr)) continue;
    items.push_back(std::string(ifa->ifa_name) + "=" + toIPAddr(ifa->ifa_addr).toString());
  }
  ::freeifaddrs(list);
  std::sort(items.begin(), items.end());
  return joinedOr(items, ",", "");
}

void logSessionBanner(const state* st) {
  const std::string rule(64, '=');
  logf("{}", rule);
  logf("nolvane {} · {}/{} · host={}", buildVersion(), build::kOS, build::kArch, hostName());
  const bootstrapResp* b = st && st->Bootstrap ? &*st->Bootstrap : nullptr;
  if (b && !b->Name.empty()) logf("device: {} · id={}", quote(b->Name), stripCtrl(b->DeviceID));
  logf("hub: {} · addresses: {}", b && !b->HubEndpoint.empty() ? stripCtrl(b->HubEndpoint) : "(unknown)",
       joinedOr(b ? stripCtrlEach(b->Addresses) : std::vector<std::string>{}, ", ", "(none)"));
  logf("{}", rule);
}

Status runTunnel(const Context& ctx, state st, const std::string& statePath) {
  return Supervisor(ctx, std::move(st), statePath).run();
}

}  // namespace nolvane::agent
