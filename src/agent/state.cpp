#include "agent/state.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/sodium.h"

namespace nolvane::agent {

namespace {

// Field readers: null reads as the empty value, a wrong JSON type is an error.
Status readText(const Json& obj, const char* key, std::string& out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return failf("{}: want a string, got {}", key, v->type_name());
  out = v->get<std::string>();
  return {};
}

Status readInt(const Json& obj, const char* key, int64_t& out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
    return {};
  }
  return failf("{}: want an integer, got {}", key, v->type_name());
}

Status readList(const Json& obj, const char* key, std::vector<std::string>& out, bool* givenEmpty = nullptr) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (givenEmpty) *givenEmpty = v->is_array() && v->empty();
  if (!v->is_array()) return failf("{}: want a list of strings, got {}", key, v->type_name());
  out.clear();
  for (const Json& e : *v) {
    if (!e.is_string()) return failf("{}: want a list of strings, got an element of type {}", key, e.type_name());
    out.push_back(e.get<std::string>());
  }
  return {};
}

Json listJson(const std::vector<std::string>& l, bool givenEmpty) {
  return l.empty() && !givenEmpty ? Json(nullptr) : Json(l);
}

}  // namespace

Result<DeviceId> parseDeviceId(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string("0");
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)
      return failf("device_id: {} overflows a signed 64-bit integer", v.dump());
    return std::to_string(v.get<int64_t>());
  }
  return failf("device_id: want a string or an integer, got {}", v.dump());
}

Result<BootstrapResponse> bootstrapFromJson(const Json& j) {
  if (!j.is_object()) return failf("want a JSON object, got {}", j.type_name());
  BootstrapResponse b;
  if (const Json* id = findKey(j, "device_id")) {
    auto parsed = parseDeviceId(*id);
    if (!parsed) return fail(parsed.error());
    b.DeviceID = *parsed;
  }
  for (auto st : {readText(j, "name", b.Name), readText(j, "hub_endpoint", b.HubEndpoint),
                  readText(j, "hub_endpoint_v4", b.HubEndpointV4), readText(j, "hub_endpoint_v6", b.HubEndpointV6),
                  readText(j, "hub_public_key", b.HubPublicKey), readList(j, "addresses", b.Addresses, &b.GivenEmpty.Addresses),
                  readList(j, "allowed_ips", b.AllowedIPs, &b.GivenEmpty.AllowedIPs), readList(j, "routes", b.Routes),
                  readList(j, "dns", b.DNS, &b.GivenEmpty.DNS), readInt(j, "mtu", b.MTU),
                  readInt(j, "persistent_keepalive", b.PersistentKeepalive),
                  readText(j, "hub_relay_endpoint", b.HubRelayEndpoint),
                  readText(j, "account_email", b.AccountEmail), readText(j, "plan", b.Plan),
                  readText(j, "plan_code", b.PlanCode)})
    if (!st) return fail(st.error());
  return b;
}

Json bootstrapToJson(const BootstrapResponse& b) {
  Json j = Json::object();
  j["device_id"] = b.DeviceID;
  j["name"] = b.Name;
  j["hub_endpoint"] = b.HubEndpoint;
  j["hub_endpoint_v4"] = b.HubEndpointV4;
  j["hub_endpoint_v6"] = b.HubEndpointV6;
  j["hub_public_key"] = b.HubPublicKey;
  j["addresses"] = listJson(b.Addresses, b.GivenEmpty.Addresses);
  j["allowed_ips"] = listJson(b.AllowedIPs, b.GivenEmpty.AllowedIPs);
  if (!b.Routes.empty()) j["routes"] = b.Routes;
  j["dns"] = listJson(b.DNS, b.GivenEmpty.DNS);
  j["mtu"] = b.MTU;
  j["persistent_keepalive"] = b.PersistentKeepalive;
  if (!b.HubRelayEndpoint.empty()) j["hub_relay_endpoint"] = b.HubRelayEndpoint;
  if (!b.AccountEmail.empty()) j["account_email"] = b.AccountEmail;
  if (!b.Plan.empty()) j["plan"] = b.Plan;
  if (!b.PlanCode.empty()) j["plan_code"] = b.PlanCode;
  return j;
}

Result<State> stateFromJson(const Json& j) {
  if (!j.is_object()) return failf("want a JSON object, got {}", j.type_name());
  State s;
  for (auto st : {readText(j, "token", s.Token), readText(j, "server", s.Server),
                  readText(j, "interface", s.Interface), readText(j, "private_key", s.PrivateKey),
                  readText(j, "transport", s.Transport), readText(j, "transport_choice", s.TransportChoice),
                  readText(j, "transport_switch_reason", s.TransportSwitchReason)})
    if (!st) return fail(st.error());
  if (const Json* at = findKey(j, "transport_switched_at"); at && !at->is_null()) {
    if (!at->is_number_integer()) return failf("transport_switched_at: want an integer, got {}", at->type_name());
    s.TransportSwitchedAt = at->get<int64_t>();
  }
  if (const Json* b = findKey(j, "bootstrap"); b && !b->is_null()) {
    auto parsed = bootstrapFromJson(*b);
    if (!parsed) return wrapErr("bootstrap", parsed.error());
    s.Bootstrap = std::move(*parsed);
  }
  return s;
}

Json stateToJson(const State& s) {
  Json j = Json::object();
  j["token"] = s.Token;
  j["server"] = s.Server;
  j["interface"] = s.Interface;
  j["private_key"] = s.PrivateKey;
  j["bootstrap"] = s.Bootstrap ? bootstrapToJson(*s.Bootstrap) : Json(nullptr);
  if (!s.Transport.empty()) j["transport"] = s.Transport;
  if (!s.TransportChoice.empty()) j["transport_choice"] = s.TransportChoice;
  if (s.TransportSwitchedAt != 0) j["transport_switched_at"] = s.TransportSwitchedAt;
  if (!s.TransportSwitchReason.empty()) j["transport_switch_reason"] = s.TransportSwitchReason;
  return j;
}

Result<State> loadState(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  Json j;
  try {
    j = Json::parse(*text);
  } catch (const Json::exception& e) {
    return wrapErr("parse " + path, Error(e.what()));
  }
  auto s = stateFromJson(j);
  if (!s) return wrapErr("parse " + path, s.error());
  return s;
}

Status saveState(const std::string& path, const State& s) {
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto made = makeDirs(path.substr(0, slash), 0700);
    if (!made) return made;
  }
  return writeFileAtomic(path, dumpIndented(stateToJson(s)), 0600);
}

Result<std::string> derivePublic(const std::string& privB64) {
  if (auto ok = sodiumReady(); !ok) return fail(ok.error());
  auto priv = decodeBase64(privB64);
  if (!priv) return failf("illegal base64 data in private key");
  if (priv->size() != crypto_scalarmult_SCALARBYTES) {
    sodium_memzero(priv->data(), priv->size());
    return failf("bad X25519 private key length {}", priv->size());
  }
  unsigned char pub[crypto_scalarmult_BYTES];
  crypto_scalarmult_base(pub, reinterpret_cast<const unsigned char*>(priv->data()));
  sodium_memzero(priv->data(), priv->size());
  return encodeBase64(pub);
}

Result<Keypair> loadOrGenerateKeypair(const std::string& statePath) {
  if (auto st = loadState(statePath); st && !st->PrivateKey.empty()) {
    if (auto pub = derivePublic(st->PrivateKey)) return Keypair{st->PrivateKey, *pub, true};
  }
  if (auto ok = sodiumReady(); !ok) return fail(ok.error());
  unsigned char priv[crypto_scalarmult_SCALARBYTES], pub[crypto_scalarmult_BYTES];
  randombytes_buf(priv, sizeof priv);
  crypto_scalarmult_base(pub, priv);
  Keypair k{encodeBase64(priv), encodeBase64(pub), false};
  sodium_memzero(priv, sizeof priv);
  return k;
}

}  // namespace nolvane::agent
