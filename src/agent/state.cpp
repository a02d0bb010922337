/*
 * Converts the device's saved state and the hub's bootstrap answer between JSON and structs, loads
 * and saves the state file, and produces the device's X25519 key pair. The readers leave a field
 * at its default when its key is missing or null, and fail on a wrong JSON type, so the first bad
 * field ends the parse. The writers mirror the readers and use the givenEmpty flags to tell an
 * empty list apart from one never sent. loadOrGenerateKeypair reads the file through loadState.
 */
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
  // A missing or null key leaves out untouched, so the caller's default survives; only a present
  // value that is not a string is an error.
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return failf("{}: want a string, got {}", key, v->type_name());
  out = v->get<std::string>();
  return {};
}

Status readInt(const Json& obj, const char* key, int64_t& out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  // An unsigned value above INT64_MAX, such as 9223372036854775808, would wrap in get<int64_t>, so
  // it fails like any other non-integer.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
    return {};
  }
  return failf("{}: want an integer, got {}", key, v->type_name());
}

Status readList(const Json& obj, const char* key, std::vector<std::string>& out, bool* givenEmpty = nullptr) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return {};
  // Set before the type check: true only for a literal [], and false for a non-empty list or for a
  // value that is not an array (which then fails).
  if (givenEmpty) *givenEmpty = v->is_array() && v->empty();
  if (!v->is_array()) return failf("{}: want a list of strings, got {}", key, v->type_name());
  // Cleared only once the value is known to be an array; an element of the wrong type stops the
  // loop and leaves the earlier elements in out.
  out.clear();
  for (const Json& e : *v) {
    if (!e.is_string()) return failf("{}: want a list of strings, got an element of type {}", key, e.type_name());
    out.push_back(e.get<std::string>());
  }
  return {};
}

Json listJson(const std::vector<std::string>& l, bool givenEmpty) {
  // A list the hub sent as [] is written back as [], and an empty one never sent is written as
  // null, so reading the output back restores givenEmpty.
  return l.empty() && !givenEmpty ? Json(nullptr) : Json(l);
}

}  // namespace

Result<DeviceId> parseDeviceId(const Json& v) {
  // A string is kept as it is, with no check that it is decimal; null becomes the text "0".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string("0");
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)
      return failf("device_id: {} overflows a signed 64-bit integer", v.dump());
    // For example 42 gives "42" and -7 gives "-7".
    return std::to_string(v.get<int64_t>());
  }
  return failf("device_id: want a string or an integer, got {}", v.dump());
}

Result<BootstrapResponse> bootstrapFromJson(const Json& j) {
  if (!j.is_object()) return failf("want a JSON object, got {}", j.type_name());
  BootstrapResponse b;
  // Read on its own because the hub may send an integer; a missing key leaves deviceId empty.
  if (const Json* id = findKey(j, "device_id")) {
    auto parsed = parseDeviceId(*id);
    if (!parsed) return fail(parsed.error());
    b.deviceId = *parsed;
  }
  // A braced list is evaluated left to right, so every field is read before the loop checks any
  // Status, and the first failure in list order is returned.
  for (auto st : {readText(j, "name", b.name), readText(j, "hub_endpoint", b.hubEndpoint),
                  readText(j, "hub_endpoint_v4", b.hubEndpointV4), readText(j, "hub_endpoint_v6", b.hubEndpointV6),
                  readText(j, "hub_public_key", b.hubPublicKey), readList(j, "addresses", b.addresses, &b.givenEmpty.addresses),
                  readList(j, "allowed_ips", b.allowedIps, &b.givenEmpty.allowedIps), readList(j, "routes", b.routes),
                  readList(j, "dns", b.dns, &b.givenEmpty.dns), readInt(j, "mtu", b.mtu),
                  readInt(j, "persistent_keepalive", b.persistentKeepalive),
                  readText(j, "hub_relay_endpoint", b.hubRelayEndpoint),
                  readText(j, "account_email", b.accountEmail), readText(j, "plan", b.plan),
                  readText(j, "plan_code", b.planCode)})
    if (!st) return fail(st.error());
  return b;
}

Json bootstrapToJson(const BootstrapResponse& b) {
  Json j = Json::object();
  j["device_id"] = b.deviceId;
  j["name"] = b.name;
  j["hub_endpoint"] = b.hubEndpoint;
  j["hub_endpoint_v4"] = b.hubEndpointV4;
  j["hub_endpoint_v6"] = b.hubEndpointV6;
  j["hub_public_key"] = b.hubPublicKey;
  j["addresses"] = listJson(b.addresses, b.givenEmpty.addresses);
  j["allowed_ips"] = listJson(b.allowedIps, b.givenEmpty.allowedIps);
  // routes and the last four text fields are left out when empty, while mtu and keepalive are
  // always written; a missing key reads back as empty or 0.
  if (!b.routes.empty()) j["routes"] = b.routes;
  j["dns"] = listJson(b.dns, b.givenEmpty.dns);
  j["mtu"] = b.mtu;
  j["persistent_keepalive"] = b.persistentKeepalive;
  if (!b.hubRelayEndpoint.empty()) j["hub_relay_endpoint"] = b.hubRelayEndpoint;
  if (!b.accountEmail.empty()) j["account_email"] = b.accountEmail;
  if (!b.plan.empty()) j["plan"] = b.plan;
  if (!b.planCode.empty()) j["plan_code"] = b.planCode;
  return j;
}

Result<State> stateFromJson(const Json& j) {
  if (!j.is_object()) return failf("want a JSON object, got {}", j.type_name());
  State s;
  for (auto st : {readText(j, "token", s.token), readText(j, "server", s.server),
                  readText(j, "interface", s.interface), readText(j, "private_key", s.privateKey),
                  readText(j, "transport", s.transport), readText(j, "transport_choice", s.transportChoice),
                  readText(j, "transport_switch_reason", s.transportSwitchReason)})
    if (!st) return fail(st.error());
  // A missing or null key keeps 0, which stateToJson treats as no switch yet and leaves out.
  if (const Json* at = findKey(j, "transport_switched_at"); at && !at->is_null()) {
    if (!at->is_number_integer()) return failf("transport_switched_at: want an integer, got {}", at->type_name());
    s.transportSwitchedAt = at->get<int64_t>();
  }
  if (const Json* b = findKey(j, "bootstrap"); b && !b->is_null()) {
    auto parsed = bootstrapFromJson(*b);
    if (!parsed) return wrapErr("bootstrap", parsed.error());
    s.bootstrap = std::move(*parsed);
  }
  return s;
}

Json stateToJson(const State& s) {
  Json j = Json::object();
  j["token"] = s.token;
  j["server"] = s.server;
  j["interface"] = s.interface;
  j["private_key"] = s.privateKey;
  j["bootstrap"] = s.bootstrap ? bootstrapToJson(*s.bootstrap) : Json(nullptr);
  if (!s.transport.empty()) j["transport"] = s.transport;
  if (!s.transportChoice.empty()) j["transport_choice"] = s.transportChoice;
  if (s.transportSwitchedAt != 0) j["transport_switched_at"] = s.transportSwitchedAt;
  if (!s.transportSwitchReason.empty()) j["transport_switch_reason"] = s.transportSwitchReason;
  return j;
}

// A read error passes through unwrapped, so a caller can still see NotFound; syntax errors and
// field errors both get the "parse <path>" prefix.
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
  // With the slash at index 0 the parent is the root, and with no slash there is no parent; in
  // both cases no directory is made.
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
  // On a length error the decoded bytes are wiped before the function returns.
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
  // A missing or unreadable file, an empty key, or a key that derivePublic rejects all lead to a
  // fresh pair, so reused is true only for a stored key.
  if (auto st = loadState(statePath); st && !st->privateKey.empty()) {
    if (auto pub = derivePublic(st->privateKey)) return Keypair{st->privateKey, *pub, true};
  }
  if (auto ok = sodiumReady(); !ok) return fail(ok.error());
  unsigned char priv[crypto_scalarmult_SCALARBYTES], pub[crypto_scalarmult_BYTES];
  // The new pair is not saved here: the caller must persist privB64, or a later call returns a
  // different key.
  randombytes_buf(priv, sizeof priv);
  crypto_scalarmult_base(pub, priv);
  Keypair k{encodeBase64(priv), encodeBase64(pub), false};
  sodium_memzero(priv, sizeof priv);
  return k;
}

}  // namespace nolvane::agent
