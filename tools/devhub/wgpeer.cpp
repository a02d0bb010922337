// The hub's side of the tunnel: every bound device key becomes a peer of the
// hub's WireGuard interface, with the device's announced addresses as its
// allowed IPs. A device that moved to a new key loses its old peer.
#include <cstdio>
#include <map>
#include <mutex>

#include "base/process.h"
#include "routes.h"

namespace nolvane::devhub {

namespace {

class WireGuardPeers {
 public:
  explicit WireGuardPeers(std::string iface) : iface_(std::move(iface)) {}

  void bound(const Device& d, const std::vector<std::string>& addresses) {
    std::lock_guard lk(mu_);
    auto ctx = Context::background().withTimeout(std::chrono::seconds(5));
    auto old = keys_.find(d.token);
    if (old != keys_.end() && old->second != d.publicKey)
      report(runChecked(ctx, "wg set remove", {"wg", "set", iface_, "peer", old->second, "remove"}));
    keys_[d.token] = d.publicKey;
    std::string allowed;
    for (const auto& a : addresses) allowed += (allowed.empty() ? "" : ",") + a;
    // A bad address list (a test of bad answers) fails as a whole and
    // leaves the peer's previous allowed IPs in place.
    report(runChecked(ctx, "wg set", {"wg", "set", iface_, "peer", d.publicKey, "allowed-ips", allowed}));
  }

 private:
  static void report(const Status& st) {
    if (!st) std::fprintf(stderr, "nolvane-devhub: %s\n", st.error().message().c_str());
  }

  std::mutex mu_;
  std::string iface_;
  std::map<std::string, std::string> keys_;  // token -> bound key
};

}  // namespace

void registerWireGuardPeers(Server& server, HubState& hub, const std::string& iface) {
  if (!iface.empty()) {
    auto peers = std::make_shared<WireGuardPeers>(iface);
    hub.setBoundHook([peers](const Device& d, const std::vector<std::string>& addrs) { peers->bound(d, addrs); });
  }
  //   POST /_control/addresses {"token": "...", "addresses": ["10.66.9.9/32", ...]}
  // announces these addresses to the token's device from its next bootstrap on.
  server.route("POST", "/_control/addresses", [&hub](const Request& req, const Peer& peer) {
    auto reply = [&](int status, const Json& j) { return textResponse(req, status, "application/json", j.dump() + "\n"); };
    if (!peer.isLoopback()) return reply(403, {{"error", "control is loopback only"}});
    Json j = Json::parse(req.body(), nullptr, false);
    if (!j.is_object() || !j.contains("token") || !j["token"].is_string() || !j.contains("addresses") ||
        !j["addresses"].is_array())
      return reply(400, {{"error", "want {\"token\": \"...\", \"addresses\": [...]}"}});
    std::vector<std::string> addrs;
    for (const auto& a : j["addresses"]) {
      if (!a.is_string()) return reply(400, {{"error", "addresses are texts"}});
      addrs.push_back(a.get<std::string>());
    }
    hub.setAddressOverride(j["token"].get<std::string>(), std::move(addrs));
    return reply(200, {{"ok", true}});
  });
}

}  // namespace nolvane::devhub
