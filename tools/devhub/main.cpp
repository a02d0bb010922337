// nolvane-devhub: a development hub for tests and demos. It serves the
// bootstrap API over HTTP and HTTPS on loopback, with fault switches that
// tests turn on through /_control (see control.cpp).
//
//   nolvane-devhub --dir=/tmp/hub --listen=127.0.0.1:0 --tls-listen=127.0.0.1:0 --tokens=t1,t2
//
// Once every listener is bound it writes <dir>/ready.json, {"http": port,
// "https": port} (0 when that listener is off), and prints the same on
// standard output.
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/flags.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/sodium.h"
#include "build_settings.h"
#include "relay.h"
#include "releases.h"
#include "routes.h"
#include "test_ca.h"

using namespace nolvane;
using namespace nolvane::devhub;

namespace {

// Splits on commas and drops empty items, so "a,,b," gives {"a", "b"} and an empty flag gives an
// empty list; for --dns that empty list is what leaves the announced resolvers unset.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// The hub's WireGuard key: loaded from <dir>/hub.key or made and saved there.
Result<std::string> hubPublicKey(const std::string& dir) {
  std::string path = dir + "/hub.key";
  unsigned char priv[crypto_scalarmult_SCALARBYTES], pub[crypto_scalarmult_BYTES];
  // Only the text before the first space or line break is decoded, so a trailing newline is fine;
  // the decoded bytes must be exactly the X25519 scalar size, or startup fails rather than a new
  // key being made.
  if (auto text = readFile(path)) {
    auto raw = decodeBase64(text->substr(0, text->find_first_of(" \r\n")));
    if (!raw || raw->size() != sizeof priv) return failf("{}: not a base64 X25519 private key", path);
    std::memcpy(priv, raw->data(), sizeof priv);
  } else {
    // Whenever the file cannot be read, a fresh random key is made and saved with owner-only
    // permissions, so later runs with the same directory announce the same public key.
    randombytes_buf(priv, sizeof priv);
    auto st = writeFileAtomic(path, encodeBase64(priv) + "\n", 0600);
    if (!st) return fail(st.error());
  }
  // Both paths end here: the public key is the base-point multiple of the private one, returned
  // base64-encoded.
  crypto_scalarmult_base(pub, priv);
  return encodeBase64(pub);
}

// Returns the exit status so that main can end with `return fatal(...)` in one line.
int fatal(const std::string& msg) {
  std::fprintf(stderr, "nolvane-devhub: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("nolvane-devhub");
  flags.addString("dir", "devhub-data", "directory for the hub's generated files (test CA, keys, ready.json)");
  flags.addString("listen", "127.0.0.1:8080", "plain HTTP listen address (empty: off)");
  flags.addString("tls-listen", "", "HTTPS listen address (empty: off)");
  flags.addString("tls-names", "127.0.0.1,localhost,::1", "names in the server certificate, comma separated");
  flags.addString("tokens", "", "device tokens to accept, comma separated");
  flags.addString("tokens-file", "", "JSON file of device tokens: [\"tok\", ...] or [{\"token\":..., \"name\":...}]");
  flags.addString("v4-pool", "10.66.0.0/16", "service IPv4 pool");
  flags.addString("v6-pool", build::kV6Pool, "service IPv6 pool (/48)");
  flags.addString("v6-link-prefix", build::kV6LinkPrefix, "link-layer IPv6 prefix (/80)");
  flags.addString("hub-endpoint", "127.0.0.1:51820", "WireGuard endpoint announced to devices");
  flags.addString("hub-public-key", "", "WireGuard public key announced (empty: the key in <dir>/hub.key)");
  flags.addString("relay-endpoint", "", "WebSocket relay URL announced (empty: none)");
  flags.addString("wg-endpoint", "", "the hub's WireGuard UDP port that the relay forwards to (empty: --hub-endpoint)");
  flags.addString("dns", "", "resolvers announced, comma separated (empty: the hub's pool address)");
  flags.addString("wg-interface", "", "the hub's WireGuard interface to add bound devices to as peers (empty: none)");
  flags.addInt("mtu", 0, "tunnel MTU announced (0: tunnel default)");
  flags.addString("releases", "", "directory of release files served under /download and /downloads (empty: none)");
  flags.addString("release-key", "",
                  "nolvane-sign private key of the releases; lets the release switches re-sign the manifest they change");
  flags.addString("latest-cli", "", "agent version announced by /api/latest-version");
  flags.addString("latest-desktop", "", "desktop app version announced by /api/latest-version");
  // The program name is skipped; the flag parser sees only the arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help exits 0 and a bad flag exits 2, each printing the defaults; only Ok goes on.
  switch (flags.parse(args)) {
    case FlagSet::Outcome::Help:
      std::fprintf(stderr, "usage of nolvane-devhub:\n%s", flags.defaults().c_str());
      return 0;
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\nusage of nolvane-devhub:\n%s", flags.error().c_str(), flags.defaults().c_str());
      return 2;
    case FlagSet::Outcome::Ok:
      break;
  }
  // libsodium must be initialised before hubPublicKey uses its random source and scalar
  // multiplication.
  if (auto ready = sodiumReady(); !ready) return fatal(ready.error().message());
  std::string dir = flags.getString("dir");
  // An existing directory is accepted as it is; the 0700 mode applies only when it is created
  // here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fatal(sysError("mkdir " + dir, errno).message());

  AnswerSettings answer;
  answer.hubEndpoint = flags.getString("hub-endpoint");
  answer.relayEndpoint = flags.getString("relay-endpoint");
  answer.dns = splitList(flags.getString("dns"));
  answer.mtu = static_cast<int>(flags.getInt("mtu"));
  answer.hubPublicKey = flags.getString("hub-public-key");
  // The key file under <dir> is read or made only when no public key was given on the command
  // line.
  if (answer.hubPublicKey.empty()) {
    auto key = hubPublicKey(dir);
    if (!key) return fatal(key.error().message());
    answer.hubPublicKey = *key;
  }
  Pools pools{flags.getString("v4-pool"), flags.getString("v6-pool"), flags.getString("v6-link-prefix")};
  // Assigning the first device's addresses checks every pool up front, so a malformed pool stops
  // startup instead of failing the first bootstrap; the addresses themselves are discarded.
  if (auto a = assignAddresses(pools, 1); !a) return fatal(a.error().message());

  HubState hub(pools, answer);
  // Tokens from the flag come first, then the file; addToken leaves a token that is already
  // registered with its device.
  for (const auto& t : splitList(flags.getString("tokens"))) hub.addToken(t);
  if (!flags.getString("tokens-file").empty())
    if (auto st = hub.loadTokens(flags.getString("tokens-file")); !st) return fatal(st.error().message());

  // All routes are registered before any listener opens, so no request arrives at a server with
  // missing handlers.
  Server server;
  registerBootstrap(server, hub);
  registerControl(server, hub);
  // The relay forwards device traffic to --wg-endpoint when it is given, otherwise to the endpoint
  // announced to devices.
  registerRelay(server, hub, flags.getString("wg-endpoint").empty() ? answer.hubEndpoint : flags.getString("wg-endpoint"));
  registerWireGuardPeers(server, hub, flags.getString("wg-interface"));
  registerReleases(server, flags.getString("releases"), flags.getString("release-key"), flags.getString("latest-cli"),
                   flags.getString("latest-desktop"));

  // A listener that stays off keeps 0 here, as ready.json promises.
  Json ready = {{"http", 0}, {"https", 0}};
  if (!flags.getString("listen").empty()) {
    // The port actually bound is recorded, so a ":0" address tells callers which port was chosen.
    auto port = server.listen(flags.getString("listen"));
    if (!port) return fatal(port.error().message());
    ready["http"] = *port;
  }
  if (!flags.getString("tls-listen").empty()) {
    // The test CA and the server certificate for --tls-names are made or reused in <dir>, and only
    // when HTTPS is on.
    auto files = ensureTestCertificates(dir, splitList(flags.getString("tls-names")));
    if (!files) return fatal(files.error().message());
    auto port = server.listenTls(flags.getString("tls-listen"), files->serverCert, files->serverKey);
    if (!port) return fatal(port.error().message());
    ready["https"] = *port;
  }
  // Written only after every listener is bound, so a test that sees the file can connect to the
  // ports it lists.
  if (auto st = writeFileAtomic(dir + "/ready.json", ready.dump() + "\n", 0644); !st)
    return fatal(st.error().message());
  std::printf("nolvane-devhub ready %s\n", ready.dump().c_str());
  // Flushed so that a parent reading a pipe sees the ready line before the server blocks.
  std::fflush(stdout);
  // Blocks serving requests; main returns only if run returns.
  server.run();
  return 0;
}
