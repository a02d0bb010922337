// `start`: enrol with the hub, prove a handshake, then detach the daemon.
// The daemon is this same command re-executed with a marker in its
// environment, and takes the short path into the supervision loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agent/commands.h"
#include "agent/hub_client.h"
#include "agent/logs.h"
#include "agent/processes.h"
#include "agent/start.h"
#include "agent/state.h"
#include "agent/status.h"
#include "agent/supervise.h"
#include "agent/systemd.h"
#include "agent/tls_policy.h"
#include "agent/version.h"
#include "base/format.h"
#include "base/fs.h"
#include "build_settings.h"
#include "base/logger.h"
#include "base/openssl.h"
#include "tunnel/stale_iface.h"

namespace nolvane::agent {

using namespace std::chrono_literals;

namespace {

// Overall limit on the context of each trial tunnel, covering bring-up plus the handshake wait.
constexpr auto kPreflightBudget = 20s;
// How long runPreflight waits for a first handshake; tellPreflightHelp's text says "10 seconds"
// and must change with it.
constexpr auto kHandshakeWait = 10s;
// Each bootstrap call, the re-bind retry included, gets its own 15 s.
constexpr auto kBootstrapBudget = 15s;

// The log file lives as long as the process: the logger keeps a pointer.
void openLogFile() {
  auto opened = openLogForAppend(kLogFilePath);
  if (!opened) {
    // Not being root is a quiet case; a planted file is worth a word.
    if (opened.error().code() == 0) logf("WARN: log file not used: {}", opened.error().message());
    return;
  }
  int fd = *opened;
  // On success the FILE owns the descriptor; only when fdopen fails is the descriptor closed here.
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return;
  }
  logger().setSinks(stderr, f);
  logf("=== `nolvane start` invoked · {} · {}/{} ===", buildVersion(), build::kOs, build::kArch);
}

[[noreturn]] void exitNoToken() {
  tell("nolvane: no token saved yet. On first run pass --token=<your_token>");
  tell("         get a token from {}/dashboard after adding a device.", build::kHubUrl);
  // Exit status 2 ends the process here, so tokenOrSaved never has to return an empty token.
  std::exit(2);
}

void tellPreflightHelp() {
  const char* lines[] = {
      "",
      "nolvane: bootstrap succeeded but no WireGuard handshake",
      "         arrived from the hub within 10 seconds.",
      "",
      "         Most common causes, roughly in order of how often we see them:",
      "",
      "         1. Outbound UDP/443 blocked. ISP, mobile carrier, corporate",
      "            firewall, captive-wifi, etc. A few Indonesian ISPs don't",
      "            peer with OpenIXP — where the hub sits — so packets to it",
      "            silently go nowhere. Try a different network (mobile data).",
      "",
      "         2. TUN/TAP support broken in this environment.",
      "            Common on cheap LXC/OpenVZ VPS where /dev/net/tun is",
      "            absent or the tun kernel module isn't loaded. Watch for",
      "            \"Failed to load updated MTU\" / \"no such device\" lines",
      "            in the output above — that's this case.",
      "            Check on the host: ls -la /dev/net/tun; lsmod | grep tun",
      "            Fix: ask your VPS provider to enable TUN passthrough, or",
      "            use a different VM type (KVM/Xen, not LXC/OpenVZ).",
      "",
      "         3. Local firewall (ufw, pf, Windows Defender Firewall, nft)",
      "            dropping outbound UDP. Allow outbound UDP/443.",
      "",
  };
  for (const char* l : lines) tell("{}", l);
  // The hub URL and address in these lines come from the build settings.
  tell("         4. Hub down. Check {}/", build::kHubUrl);
  tell("");
  tell("         Self-check that actually sends UDP bytes (nc -uzv lies for");
  tell("         UDP — it just confirms the socket bound locally):");
  tell("           printf hi | timeout 4 nc -u -w 3 {} 443; echo $?", build::kHubIpv4);
  tell("");
  tell("         The agent has NOT been backgrounded — nothing is running.");
  tell("         Re-run nolvane --token=<token> after fixing the underlying issue.");
}

Result<BootstrapResponse> enrol(const Context& ctx, const std::string& server, const std::string& token,
                            const std::string& pub, bool forceRebind) {
  auto answer = bootstrap(ctx.withTimeout(kBootstrapBudget), server, token, pub, forceRebind);
  if (!answer) {
    auto http = findHttpError(answer.error());
    // Only a 409 on the first, non-forced attempt asks the user; every other failure goes straight
    // to the "hub attach" wrap.
    if (http && http->status == 409 && !forceRebind) {
      // A declined re-bind returns an HttpStatus 409 error itself, skipping the "hub attach" wrap
      // below.
      if (!confirmRebind(ctx))
        return fail(Error(fmt::format("hub rejected device attach: {} (re-run with --force-rebind to replace, or "
                                      "rotate token in the dashboard)",
                                      answer.error().message()),
                          ErrorKind::HttpStatus, 409));
      tell("nolvane: re-binding device to this machine (this can take a few seconds)...");
      // The retry forces the re-bind and gets a fresh 15 s budget from ctx, not what is left of
      // the first.
      answer = bootstrap(ctx.withTimeout(kBootstrapBudget), server, token, pub, true);
    }
  }
  if (!answer) return wrapErr("hub attach", answer.error());
  return answer;
}

// The daemon does not enrol: it depends on the state file that the foreground start saved before
// detaching.
Status runDaemon(const Context& ctx, const std::string& statePath) {
  logger().setPrefix("[nolvan] ");
  auto st = loadState(statePath);
  if (!st) return wrapErr("daemon: load state", st.error());
  return runTunnel(ctx, std::move(*st), statePath);
}

}  // namespace

// A null error counts as not denied.
bool isTunPermDenied(const Error* err) { return err && (err->hasErrno(EPERM) || err->hasErrno(EACCES)); }

TransportChoice parseTransportChoice(std::string_view word) {
  // Only "auto" lets the daemon move between UDP and the relay later; any
  // word but "tcp" runs as plain UDP.
  if (word == "auto") return TransportChoice::Auto;
  if (word == "tcp") return TransportChoice::Tcp;
  return TransportChoice::Udp;
}

// Inverse of parseTransportChoice for the three values, so the word saved in state parses back to
// the same choice.
const char* transportChoiceName(TransportChoice c) {
  switch (c) {
    case TransportChoice::Auto: return "auto";
    case TransportChoice::Tcp: return "tcp";
    case TransportChoice::Udp: break;
  }
  return "udp";
}

namespace {

// Before anything else: no agent beside the service, no other agent still
// running, no stale interface in the way.
Status clearTheWay(const Context& ctx, bool daemonized, const std::string& iface) {
  // The daemon skips the service check and the search for other agents; both paths wait up to 5 s
  // for a stale interface of this name to go away.
  if (!daemonized) {
    if (auto alone = refuseBesideService(ctx); !alone) return alone;
    signalAndAwaitOtherNolvane();
  }
  tunnel::awaitTunDeviceCleared(iface, 5s);
  return {};
}

// The token given, else the saved one; with neither the process exits.
std::string tokenOrSaved(const std::string& given, const std::string& statePath) {
  // A token given on the command line takes precedence and is used without reading the state file.
  if (!given.empty()) return given;
  auto saved = loadState(statePath);
  if (!saved || saved->token.empty()) exitNoToken();
  logf("reusing token from {}", statePath);
  return saved->token;
}

Result<Keypair> prepareIdentity(const std::string& confDir, const std::string& statePath) {
  // 0711 lets other users pass through the directory to the status file without listing it; the
  // chmod result is not checked.
  if (auto made = makeDirs(confDir, 0700); !made) return wrapErr(fmt::format("ensure {}", confDir), made.error());
  ::chmod(confDir.c_str(), 0711);  // the public status file lies inside

  auto keys = loadOrGenerateKeypair(statePath);
  if (!keys) return wrapErr("keypair", keys.error());
  if (keys->reused)
    logf("reusing existing device identity from {}", statePath);
  else
    logf("forged new device identity (id={})", keys->pubB64);
  return keys;
}

// The outer Result in preflightTransports fails only for relay setup problems; the handshake
// outcome itself is carried in result.
struct PreflightOutcome {
  Status result;
  std::string transport;  // the last one tried
};

PreflightOutcome preflightOver(const Context& ctx, State& st, const std::string& transport) {
  // Setting transport before the trial means the state saved afterwards records the last transport
  // tried, even when it failed.
  st.transport = transport;
  return {runPreflight(ctx.withTimeout(kPreflightBudget), st, kHandshakeWait), transport};
}

// The first handshake over the chosen transport; with auto, a failed UDP
// handshake falls back to the relay when the hub offers one.
Result<PreflightOutcome> preflightTransports(const Context& ctx, State& st, TransportChoice choice) {
  const std::string relay = st.bootstrap->hubRelayEndpoint;
  // A forced TCP run fails as a configuration error, without the preflight help text, when the
  // relay is missing or fails checkRelayUrl.
  if (choice == TransportChoice::Tcp) {
    if (relay.empty())
      return failf("--transport=tcp requested but hub didn't advertise a relay endpoint (set NOLVANE_HUB_RELAY_ENDPOINT on the hub)");
    if (auto tls = checkRelayUrl(relay); !tls) return fail(tls.error());
    tell("nolvane: forced TCP transport — verifying relay reachability (up to 10s)...");
    notifyStatus("waiting for a first handshake over the TCP relay");
    return preflightOver(ctx, st, "tcp");
  }
  tell("nolvane: verifying UDP/443 reachability to the hub (up to 10s)...");
  notifyStatus("waiting for a first handshake over UDP");
  PreflightOutcome udp = preflightOver(ctx, st, "udp");
  // Fallback requires all of these: the UDP handshake failed, the choice was auto, a relay is
  // offered, the failure was not a TUN permission error, and ctx is still live. A plain UDP choice
  // returns its failure unchanged.
  bool fallback = !udp.result && choice == TransportChoice::Auto && !relay.empty() &&
                  !isTunPermDenied(&udp.result.error()) && !ctx.done();
  // The relay URL is checked even when no fallback is wanted, but its rejection only matters, and
  // is only logged, when fallback was about to happen.
  if (auto tls = checkRelayUrl(relay); fallback && !tls) {
    logf("WARN: no TCP relay fallback: {}", tls.error().message());
    fallback = false;
  }
  if (!fallback) return udp;
  tell("");
  tell("nolvane: UDP unreachable — attempting TCP relay fallback (up to 10s)...");
  notifyStatus("UDP unreachable, waiting for a first handshake over the TCP relay");
  logf("preflight: UDP failed ({}) — trying TCP relay at {}", udp.result.error().message(), stripCtrl(relay));
  return preflightOver(ctx, st, "tcp");
}

// Hands the tunnel to a detached daemon, or runs it here when asked to stay
// in the foreground or when detaching fails.
Status detachOrRun(const Context& ctx, State st, const std::string& statePath, bool background) {
  // A failed detach is not fatal: the same state runs the tunnel in this process instead.
  if (background) {
    if (auto spawned = spawnDaemonChild(); spawned) {
      tell("");
      tell("nolvane: tunnel starting in background.");
      tell("         logs:   {}\n", kLogFilePath);
      tell("         status: nolvane status");
      tell("         stop:   nolvane stop");
      return {};
    } else {
      logf("WARN: background detach failed: {} — staying in foreground", spawned.error().message());
    }
  }
  return runTunnel(ctx, std::move(st), statePath);
}

}  // namespace

Status runStart(const Context& ctx, const StartOptions& opts) {
  // State lives at <confDir>/state.json, the path both the foreground start and the daemon use.
  const std::string statePath = (std::filesystem::path(opts.confDir) / "state.json").string();
  const char* marker = std::getenv("NOLVANE_DAEMONIZED");
  // Any value but exactly "1" counts as a normal foreground start.
  const bool daemonized = marker && std::string(marker) == "1";
  // The engine and the relay need OpenSSL: a missing library is told before
  // anything changes.
  if (const auto& ssl = loadOpenSsl(); !ssl) return fail(ssl.error());

  if (auto clear = clearTheWay(ctx, daemonized, opts.iface); !clear) return clear;
  // The daemon returns here, before logging, token, keys or enrolment; all of those come from the
  // saved state.
  if (daemonized) return runDaemon(ctx, statePath);

  // Only the foreground start opens the log file this way; the daemon writes to it through the
  // stdout and stderr it inherited.
  openLogFile();
  std::string token = tokenOrSaved(opts.token, statePath);
  auto keys = prepareIdentity(opts.confDir, statePath);
  if (!keys) return fail(keys.error());

  notifyStatus("enrolling with the hub");
  auto answer = enrol(ctx, opts.server, token, keys->pubB64, opts.forceRebind);
  if (!answer) return fail(answer.error());
  // Hub texts reach the log file cleaned: no forged lines, no terminal escapes.
  logf("hub registered device {} (id {}), addresses {}", quote(answer->name), stripCtrl(answer->deviceId),
       listText(stripCtrlEach(answer->addresses)));

  State st;
  st.token = token;
  st.server = opts.server;
  st.interface = opts.iface;
  st.privateKey = keys->privB64;
  st.bootstrap = *answer;
  st.transportChoice = transportChoiceName(opts.transport);
  // Saved before the trial, so the token and identity persist even when the handshake fails.
  if (auto saved = saveState(statePath, st); !saved) return wrapErr("save state", saved.error());

  auto preflight = preflightTransports(ctx, st, opts.transport);
  if (!preflight) return fail(preflight.error());
  // Saved again to keep the transport chosen by preflight, which the daemon reads back.
  if (auto saved = saveState(statePath, st); !saved) return wrapErr("save state", saved.error());

  // On failure nothing is backgrounded: the help text is shown and the handshake error is returned
  // wrapped.
  if (!preflight->result) {
    tellPreflightHelp();
    logf("preflight FAILED: {}", preflight->result.error().message());
    return wrapErr("preflight failed", preflight->result.error());
  }
  tell("nolvane: preflight OK — first handshake received from hub (transport={}).\n", preflight->transport);
  logf("preflight OK · transport={}", preflight->transport);

  return detachOrRun(ctx, std::move(st), statePath, opts.background);
}

}  // namespace nolvane::agent
