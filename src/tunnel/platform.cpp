#include "tunnel/platform.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/logger.h"
#include "base/process.h"
#include "tunnel/addrclass.h"

namespace nolvane::tunnel {

namespace {

using Args = std::vector<std::string>;

struct ToolRun {
  bool ok = true;
  std::string err;     // the failure's text
  std::string output;  // combined output, trimmed
};

// A wedged tool must not hang the tunnel's owner for ever.
constexpr auto kToolTimeout = std::chrono::seconds(30);

ToolRun run(const Args& argv) {
  auto ctx = Context::background().withTimeout(kToolTimeout);
  auto r = runCommand(ctx, argv);
  return ToolRun{!r.error, r.error ? r.error->message() : "", trimSpace(r.output)};
}

// The entry is there already: "File exists" (EEXIST), or the kernel's
// longer explanation for a duplicate address ("Address already assigned").
bool fileExists(const ToolRun& r) {
  return r.output.find("File exists") != std::string::npos ||
         r.output.find("ddress already assigned") != std::string::npos;
}

// "[-6 rule add from P table 51820]": the arguments after the tool's name.
std::string argList(const Args& argv) { return listText(Args(argv.begin() + 1, argv.end())); }

// The "ip ..." steps that are quiet when the entry is there already.
void ipQuiet(const Args& argv) {
  auto r = run(argv);
  if (!r.ok && !fileExists(r)) logf("ip {}: {} ({})", argList(argv), r.err, r.output);
}

std::string hostAddr(const IpPrefix& p) { return fmt::format("{}/{}", p.addr, p.addr.bitLen()); }

const std::string kTable = std::to_string(kPolicyTable);

// The kernel takes a second identical rule without complaint, so look first.
bool policyRuleExists(const IpPrefix& p) {
  auto r = run({"ip", "-6", "rule", "list", "from", p.toString(), "table", kTable});
  return r.ok && !r.output.empty();
}

}  // namespace

bool ufwActive() {
  if (lookPath("ufw").empty()) return false;
  auto r = run({"ufw", "status"});
  return r.ok && r.output.find("Status: active") != std::string::npos;
}

void allowInboundOnIface(const std::string& iface) {
  if (ufwActive()) {
    auto r = run({"ufw", "allow", "in", "on", iface});
    if (!r.ok) logf("ufw allow in on {}: {} ({})", iface, r.err, r.output);
    return;
  }
  for (const char* tool : {"iptables", "ip6tables"}) {
    if (run({tool, "-C", "INPUT", "-i", iface, "-j", "ACCEPT"}).ok) continue;
    auto r = run({tool, "-I", "INPUT", "-i", iface, "-j", "ACCEPT"});
    if (!r.ok) logf("{} -I INPUT -i {} -j ACCEPT: {} ({})", tool, iface, r.err, r.output);
  }
}

void denyInboundOnIface(const std::string& iface) {
  if (ufwActive()) {
    run({"ufw", "delete", "allow", "in", "on", iface});
    return;
  }
  // Up to four duplicates left by earlier runs go too.
  for (const char* tool : {"iptables", "ip6tables"})
    for (int i = 0; i < 4 && run({tool, "-D", "INPUT", "-i", iface, "-j", "ACCEPT"}).ok; ++i) {
    }
}

void addToLoopback(const IpPrefix& p) { run({"ip", "addr", "add", hostAddr(p), "dev", "lo"}); }
void removeFromLoopback(const IpPrefix& p) { run({"ip", "addr", "del", hostAddr(p), "dev", "lo"}); }

namespace {

void addAddresses(const std::string& iface, const std::vector<IpPrefix>& addrs) {
  for (const auto& p : addrs) {
    auto r = run({"ip", "addr", "add", p.toString(), "dev", iface});
    if (!r.ok && !fileExists(r)) logf("ip addr add {}: {} ({})", p, r.err, r.output);
    // A shorter prefix: accept every address in it, not just the one given.
    // The kernel refuses an IPv4 route with host bits set, so IPv4 names
    // the network.
    if (p.bits < p.addr.bitLen()) {
      std::string dst = p.addr.is4() ? IpPrefix{p.network(), p.bits}.toString() : p.toString();
      ipQuiet({"ip", p.addr.is6() ? "-6" : "-4", "route", "add", "local", dst, "dev", iface});
    }
  }
}

// Only routes inside the service's pools: a hub cannot take over others.
void addRoutes(const std::string& iface, const std::vector<IpPrefix>& wanted) {
  auto routes = routesInPools(wanted);
  for (const auto& p : routes.dropped)
    logf("ip route add {}: skipped \u2014 outside nolvane pools (refusing off-pool hub route)", p);
  for (const auto& p : routes.kept) {
    auto r = run({"ip", "route", "add", p.toString(), "dev", iface});
    if (!r.ok && !fileExists(r)) logf("ip route add {}: {} ({})", p, r.err, r.output);
  }
}

// Replies from the customer IPv6 addresses leave through the tunnel, not
// the host's own default route.
void addPolicyRouting(const std::string& iface, const std::vector<IpPrefix>& addrs) {
  if (!hasV6CustomerAddr(addrs)) return;
  auto r = run({"ip", "-6", "route", "replace", "default", "dev", iface, "table", kTable});
  if (!r.ok) logf("ip -6 route replace default table {}: {} ({})", kTable, r.err, r.output);
  for (const auto& p : addrs)
    if (isV6CustomerAddr(p) && !policyRuleExists(p))
      ipQuiet({"ip", "-6", "rule", "add", "from", p.toString(), "table", kTable});
}

// Only resolvers inside the service's pools.
void setResolvers(const std::string& iface, const std::vector<IpAddr>& servers) {
  auto dns = dnsInPools(servers);
  if (!dns.dropped.empty())
    logf("dns: ignoring {} hub-supplied resolver(s) outside nolvane pools", dns.dropped.size());
  if (dns.kept.empty()) return;
  Args argv{"resolvectl", "dns", iface};
  for (const auto& a : dns.kept) argv.push_back(a.toString());
  run(argv);
}

}  // namespace

Status platformConfigure(const std::string& iface, const Config& cfg) {
  auto link = run({"ip", "link", "set", iface, "mtu", std::to_string(cfg.mtu), "up"});
  if (!link.ok) return failf("ip link set {} up: {} ({})", iface, link.err, link.output);

  addAddresses(iface, cfg.addresses);
  addRoutes(iface, cfg.routes.empty() ? cfg.allowedIps : cfg.routes);
  addPolicyRouting(iface, cfg.addresses);
  allowInboundOnIface(iface);
  for (const auto& p : cfg.loopbackAddresses) addToLoopback(p);
  setResolvers(iface, cfg.dns);
  return {};
}

void platformTeardown(const std::string& iface, const Config& cfg) {
  if (hasV6CustomerAddr(cfg.addresses)) {
    // Up to four duplicates of each rule go too.
    for (const auto& p : cfg.addresses)
      if (isV6CustomerAddr(p))
        for (int i = 0; i < 4 && run({"ip", "-6", "rule", "del", "from", p.toString(), "table", kTable}).ok; ++i) {
        }
    run({"ip", "-6", "route", "flush", "table", kTable});
  }
  denyInboundOnIface(iface);
  for (const auto& p : cfg.loopbackAddresses) removeFromLoopback(p);
  run({"ip", "link", "delete", iface});
}

}  // namespace nolvane::tunnel
