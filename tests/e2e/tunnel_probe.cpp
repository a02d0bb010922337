// Drives the tunnel engine for the network-namespace scenarios:
//   tunnel_probe configure IFACE [config options]   host configuration, once
//   tunnel_probe teardown IFACE [config options]
//   tunnel_probe resolve HOST:PORT [--timeout-ms N]
//   tunnel_probe tunnel [config options]            then commands on stdin
// Config options: --name --mtu --private-key --peer-key --endpoint
// --keepalive --addr --allowed --route --dns --loopback (repeatable lists)
// and --relay-url/--relay-token/--relay-ca for the relay bind.
// Tunnel commands, one answer line each: up, name, handshake SECONDS,
// stats, sync PREFIX..., addresses, setendpoint, rebind, down.
// Log lines, the engine's included, go to standard error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/logger.h"
#include "tunnel/config.h"
#include "tunnel/endpoint.h"
#include "tunnel/platform.h"
#include "tunnel/relay_bind.h"
#include "tunnel/tunnel.h"

using namespace nolvane;
using namespace nolvane::tunnel;

namespace {

// Exit status 2 marks a usage or argument error.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "tunnel_probe: %s\n", msg.c_str());
  std::exit(2);
}

IpPrefix prefixArg(const std::string& s) {
  auto p = parseIpPrefix(s);
  if (!p) die(p.error().message());
  return *p;
}

// Options collected from the command line; positional holds every argument that does not start
// with "--".
struct Args {
  Config cfg;
  std::string relayUrl, relayToken, relayCa;
  int timeoutMs = 0;
  std::vector<std::string> positional;
};

Args parseArgs(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string k = argv[i];
    // Every "--" argument consumes the next argument as its value, so flags without values are not
    // supported.
    if (k.rfind("--", 0) != 0) {
      a.positional.push_back(k);
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + k);
    std::string v = argv[++i];
    if (k == "--name") a.cfg.name = v;
    else if (k == "--mtu") a.cfg.mtu = std::stoi(v);
    else if (k == "--private-key") a.cfg.privateKey = v;
    else if (k == "--peer-key") a.cfg.peerPublicKey = v;
    else if (k == "--endpoint") a.cfg.peerEndpoint = v;
    else if (k == "--keepalive") a.cfg.keepalive = std::stoi(v);
    else if (k == "--addr") a.cfg.addresses.push_back(prefixArg(v));
    else if (k == "--allowed") a.cfg.allowedIps.push_back(prefixArg(v));
    else if (k == "--route") a.cfg.routes.push_back(prefixArg(v));
    else if (k == "--loopback") a.cfg.loopbackAddresses.push_back(prefixArg(v));
    else if (k == "--dns") {
      auto ip = parseIpAddr(v);
      if (!ip) die(ip.error().message());
      a.cfg.dns.push_back(*ip);
    } else if (k == "--relay-url") a.relayUrl = v;
    else if (k == "--relay-token") a.relayToken = v;
    else if (k == "--relay-ca") a.relayCa = v;
    else if (k == "--timeout-ms") a.timeoutMs = std::stoi(v);
    else die("unknown option " + k);
  }
  return a;
}

// Answers go to the original standard output; everything else written to
// standard output (the engine's own log lines) is sent to standard error.
int answerFd = 1;

// Writes straight to the saved descriptor with one write, bypassing stdio, whose standard output
// now leads to standard error.
void answer(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(answerFd, out.data(), out.size());
}

std::string statusText(const Status& st) { return st ? "ok" : "error: " + st.error().message(); }

int64_t epochSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int runTunnel(Args a) {
  // The relay bind replaces the default only when a relay URL is given.
  if (!a.relayUrl.empty()) {
    tunnel::WsRelayConfig rc;
    rc.url = a.relayUrl;
    rc.token = a.relayToken;
    rc.dialTimeout = std::chrono::seconds(15);
    // An empty server name is passed; TlsConfig documents that an empty name means the URL's host.
    if (!a.relayCa.empty()) rc.tls = wsrelay::TlsConfig{.serverName = "", .caFile = a.relayCa};
    a.cfg.bind = tunnel::makeWsRelayBind(rc);
  }
  auto t = Tunnel::create(a.cfg);
  std::string line;
  // Commands are read until standard input ends, and each answers with exactly one line.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "up") {
      // The context gives bringing the tunnel up at most 20 seconds.
      answer(statusText(t->up(Context::background().withTimeout(std::chrono::seconds(20)))));
    } else if (cmd == "name") {
      answer("name=" + t->realName());
    } else if (cmd == "config") {
      const auto& c = t->config();
      answer(fmt::format("mtu={} keepalive={}", c.mtu, c.keepalive));
    } else if (cmd == "handshake") {
      // The wait is 10 seconds when no number follows the command.
      int secs = 10;
      in >> secs;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
      // A zero time point means no handshake yet; it is polled every 100 ms until one appears or
      // the wait runs out.
      while (t->lastHandshake() == SysTime{} && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto hs = t->lastHandshake();
      answer(hs == SysTime{} ? "error: no handshake" : fmt::format("ok {}", epochSeconds(hs)));
    } else if (cmd == "stats") {
      auto s = t->stats();
      // A missing handshake prints as 0, the epoch itself.
      answer(fmt::format("endpoint={} rx={} tx={} handshake={}", s.endpoint, s.rxBytes, s.txBytes,
                         epochSeconds(s.lastHandshake)));
    } else if (cmd == "sync") {
      std::vector<IpPrefix> addrs;
      std::string p;
      while (in >> p) addrs.push_back(prefixArg(p));
      // A malformed prefix on the line ends the whole process through prefixArg rather than
      // producing an answer line.
      auto r = t->syncAddresses(addrs);
      answer(fmt::format("changed={} {}", r.changed ? 1 : 0, statusText(r.status)));
    } else if (cmd == "addresses") {
      std::vector<std::string> out;
      for (const auto& p : t->config().addresses) out.push_back(p.toString());
      // Reports the tunnel's current configured addresses, for example after a sync.
      answer(listText(out));
    } else if (cmd == "setendpoint") {
      answer(statusText(t->setEndpoint(Context::background().withTimeout(std::chrono::seconds(10)))));
    } else if (cmd == "rebind") {
      answer(statusText(t->rebind()));
    } else if (cmd == "down") {
      t->down();
      answer("ok");
    } else {
      answer("error: unknown command " + cmd);
    }
  }
  // End of input also takes the tunnel down, even after an explicit down command.
  t->down();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard error is line buffered, so log lines from threads are not mixed mid-line.
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  // The original standard output is kept for answers before standard output is redirected to
  // standard error.
  answerFd = ::dup(1);
  ::dup2(2, 1);
  if (argc < 2) die("usage: tunnel_probe configure|teardown|resolve|tunnel ...");
  std::string mode = argv[1];
  // Options are parsed from the second argument on, the same way for every mode.
  auto a = parseArgs(argc, argv, 2);
  if (mode == "configure" || mode == "teardown") {
    if (a.positional.size() != 1) die(mode + " needs the interface name");
    if (mode == "teardown") {
      // Teardown reports no status, so it always answers ok and exits 0.
      platformTeardown(a.positional[0], a.cfg);
      answer("ok");
      return 0;
    }
    auto st = platformConfigure(a.positional[0], a.cfg);
    answer(st ? "ok" : "error: " + st.error().message());
    return st ? 0 : 1;
  }
  if (mode == "resolve") {
    if (a.positional.size() != 1) die("resolve needs host:port");
    auto ctx = Context::background();
    // Without a positive --timeout-ms, resolution is bounded only by the resolver itself.
    if (a.timeoutMs > 0) ctx = ctx.withTimeout(std::chrono::milliseconds(a.timeoutMs));
    auto start = std::chrono::steady_clock::now();
    auto r = resolveEndpoint(ctx, a.positional[0]);
    // The elapsed time is measured for failures too and appended to either answer.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    answer((r ? *r : "error: " + r.error().message()) + fmt::format(" ({} ms)", ms));
    return r ? 0 : 1;
  }
  if (mode == "tunnel") return runTunnel(std::move(a));
  die("unknown mode " + mode);
}
