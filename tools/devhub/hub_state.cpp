/*
 * Holds the development hub's device table, address overrides, bound hook, fault switches and last
 * bootstrap request, each accessed under the single mutex mu_. Tokens get increasing indexes as
 * they are added. assignAddresses turns an index into one IPv4 host, one IPv6 customer host and
 * one link host carved from the configured pools. bind attaches a public key to a token's device.
 * notifyBound hands the result to the hook outside the lock.
 */
#include "hub_state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"

namespace nolvane::devhub {

namespace {

// addr is in network byte order; IPv4 uses only its first 4 bytes.
struct Prefix {
  int family = 0;
  std::array<uint8_t, 16> addr{};
  int bits = 0;
};

// A ':' in the host selects IPv6. The prefix length must lie within 0 to 32 or 0 to 128.
Result<Prefix> parsePrefix(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return failf("pool {} has no prefix length", text);
  Prefix p;
  std::string host = text.substr(0, slash);
  p.family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (inet_pton(p.family, host.c_str(), p.addr.data()) != 1) return failf("pool {}: bad address", text);
  try {
    p.bits = std::stoi(text.substr(slash + 1));
  } catch (...) {
    return failf("pool {}: bad prefix length", text);
  }
  int max = p.family == AF_INET ? 32 : 128;
  if (p.bits < 0 || p.bits > max) return failf("pool {}: bad prefix length", text);
  return p;
}

// The prefix's network address plus `add`, as a host prefix; an error when
// the result would leave the prefix.
Result<std::string> hostAt(const Prefix& p, unsigned __int128 add, const std::string& pool) {
  // The hostBits < 128 guard avoids shifting a 128-bit value by its full width. With /24 there are
  // 8 host bits, so add 256 reports the pool full.
  int total = p.family == AF_INET ? 32 : 128;
  int hostBits = total - p.bits;
  if (hostBits < 128 && (add >> hostBits) != 0) return failf("pool {} is full", pool);
  auto a = p.addr;
  int carry = 0;
  for (int i = total / 8 - 1; i >= 0; --i) {
    // Host bits falling in byte i: for a /26 the last byte gets 6, so the mask 0xC0 keeps its two
    // network bits, and earlier bytes get 0.
    int bitsHere = std::clamp(hostBits - (total - 8 * (i + 1)), 0, 8);
    a[i] &= static_cast<uint8_t>(0xff << bitsHere);  // clear host bits
    unsigned sum = a[i] + static_cast<unsigned>(add & 0xff) + carry;
    a[i] = static_cast<uint8_t>(sum);
    carry = static_cast<int>(sum >> 8);
    add >>= 8;
  }
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(p.family, a.data(), buf, sizeof buf);
  // The result is always a single host, /32 or /128, whatever the pool's own length.
  return fmt::format("{}/{}", buf, total);
}

}  // namespace

Result<Addresses> assignAddresses(const Pools& pools, int index) {
  auto v4 = parsePrefix(pools.v4);
  auto v6 = parsePrefix(pools.v6);
  auto link = parsePrefix(pools.v6Link);
  if (!v4) return fail(v4.error());
  if (!v6) return fail(v6.error());
  if (!link) return fail(link.error());
  if (v4->family != AF_INET || v6->family != AF_INET6 || link->family != AF_INET6)
    return failf("pools must be IPv4, IPv6, IPv6");
  using u128 = unsigned __int128;
  // .1 of the IPv4 pool is the hub itself; devices start at .2. Customer
  // addresses are ::1 of the index-th /64 of the service pool.
  auto a4 = hostAt(*v4, static_cast<u128>(index) + 1, pools.v4);
  auto a6 = hostAt(*v6, (static_cast<u128>(index) << 64) | 1, pools.v6);
  // Index 0 on the link pool yields the network address itself.
  auto al = hostAt(*link, static_cast<u128>(index), pools.v6Link);
  if (!a4) return fail(a4.error());
  if (!a6) return fail(a6.error());
  if (!al) return fail(al.error());
  Addresses out{*a4, *a6, *al};
  return out;
}

bool HubState::hasToken(const std::string& token) const {
  std::lock_guard lk(mu_);
  return devices_.contains(token);
}

// A repeated token keeps its first index, id and name. The id is always 1000 plus the index.
void HubState::addToken(const std::string& token, const std::string& name) {
  std::lock_guard lk(mu_);
  if (devices_.contains(token)) return;
  Device d;
  d.token = token;
  d.index = nextIndex_++;
  d.id = 1000 + d.index;
  d.name = name.empty() ? fmt::format("dev-device-{}", d.index) : name;
  devices_[token] = d;
}

// Stops at the first bad entry; tokens added before it stay registered.
Status HubState::loadTokens(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_array()) return failf("{}: want a JSON array of tokens", path);
  for (const auto& e : j) {
    if (e.is_string()) {
      addToken(e.get<std::string>());
    } else if (e.is_object() && e.contains("token") && e["token"].is_string()) {
      addToken(e["token"].get<std::string>(), e.value("name", std::string()));
    } else {
      return failf("{}: each entry is a token text or an object with \"token\"", path);
    }
  }
  return {};
}

// The first key binds the device and the same key binds again. A different key gives Conflict,
// with the stored device, unless forceRebind replaces it. The device is returned by value.
HubState::Binding HubState::bind(const std::string& token, const std::string& publicKey, bool forceRebind) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(token);
  if (it == devices_.end()) return {BindOutcome::UnknownToken, {}};
  Device& d = it->second;
  if (!d.publicKey.empty() && d.publicKey != publicKey && !forceRebind) return {BindOutcome::Conflict, d};
  d.publicKey = publicKey;
  return {BindOutcome::Bound, d};
}

void HubState::setAddressOverride(const std::string& token, std::vector<std::string> addresses) {
  std::lock_guard lk(mu_);
  addressOverrides_[token] = std::move(addresses);
}

std::optional<std::vector<std::string>> HubState::addressOverride(const std::string& token) const {
  std::lock_guard lk(mu_);
  auto it = addressOverrides_.find(token);
  if (it == addressOverrides_.end()) return std::nullopt;
  return it->second;
}

void HubState::setBoundHook(BoundHook hook) {
  std::lock_guard lk(mu_);
  boundHook_ = std::move(hook);
}

// The hook is copied under the lock and called after it is released, so the hook can call back
// into HubState without blocking on mu_.
void HubState::notifyBound(const Device& d, const std::vector<std::string>& addresses) const {
  BoundHook hook;
  {
    std::lock_guard lk(mu_);
    hook = boundHook_;
  }
  if (hook) hook(d, addresses);
}

Faults HubState::faults() const {
  std::lock_guard lk(mu_);
  return faults_;
}

void HubState::setFaults(Faults f) {
  std::lock_guard lk(mu_);
  faults_ = std::move(f);
}

// requests_ counts every recorded request, while last_ keeps only the newest.
void HubState::recordRequest(SeenRequest r) {
  std::lock_guard lk(mu_);
  last_ = std::move(r);
  ++requests_;
}

std::optional<SeenRequest> HubState::lastRequest() const {
  std::lock_guard lk(mu_);
  return last_;
}

int HubState::requestCount() const {
  std::lock_guard lk(mu_);
  return requests_;
}

}  // namespace nolvane::devhub
