// The hub's enrolment call: a bearer token and a device key in, the device's
// addresses and the hub's tunnel settings out.
#include <thread>

#include "base/format.h"
#include "routes.h"

namespace nolvane::devhub {

namespace {

// Error bodies are {"error": message} plus a newline.
Response jsonError(const Request& req, int status, const std::string& message) {
  return textResponse(req, status, "application/json", Json{{"error", message}}.dump() + "\n");
}

// The form comes from the fault switch; any other text, the empty default included, gives the id
// as a decimal string, and "fraction" turns id 1003 into 1003.5.
Json deviceIdValue(const Device& d, const std::string& form) {
  if (form == "number") return d.id;
  if (form == "null") return nullptr;
  if (form == "fraction") return static_cast<double>(d.id) + 0.5;
  if (form == "bool") return true;
  return std::to_string(d.id);
}

// When no DNS servers are configured, the hub's own IPv4 host (index 0) is used with its "/32"
// stripped. A failed lookup for it leaves dns empty rather than failing the answer.
Result<Json> answerFor(const HubState& hub, const Device& d, const Faults& faults) {
  auto addrs = assignAddresses(hub.pools(), d.index);
  if (!addrs) return fail(addrs.error());
  const AnswerSettings& a = hub.answer();
  std::vector<std::string> dns = a.dns;
  if (dns.empty()) {
    auto hubAddr = assignAddresses(hub.pools(), 0);  // number 0 is the hub itself
    if (hubAddr) dns.push_back(hubAddr->v4.substr(0, hubAddr->v4.find('/')));
  }
  std::vector<std::string> nets{hub.pools().v4, hub.pools().v6};
  Json j = {
      {"device_id", deviceIdValue(d, faults.deviceIdForm)},
      {"name", d.name},
      {"hub_endpoint", a.hubEndpoint},
      {"hub_endpoint_v4", a.hubEndpointV4},
      {"hub_endpoint_v6", a.hubEndpointV6},
      {"hub_public_key", a.hubPublicKey},
      {"addresses", hub.addressOverride(d.token).value_or(
                        std::vector<std::string>{addrs->v6Customer, addrs->v6Link, addrs->v4})},
      {"allowed_ips", nets},
      {"routes", nets},
      {"dns", dns},
      {"mtu", a.mtu},
      {"persistent_keepalive", a.keepalive},
      {"hub_relay_endpoint", a.relayEndpoint},
      {"account_email", a.accountEmail},
      {"plan", a.plan},
      {"plan_code", a.planCode},
  };
  return j;
}

Response handleBootstrap(HubState& hub, const Request& req) {
  // Every request is recorded before any check, so rejected ones also show up under
  // last-bootstrap.
  SeenRequest seen{req.body(), {}};
  for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  hub.recordRequest(std::move(seen));

  Faults faults = hub.faults();
  if (faults.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delayMs));

  std::string auth(req[http::field::authorization]);
  // "Bearer " with nothing after it is exactly 7 characters and counts as missing.
  if (!auth.starts_with("Bearer ") || auth.size() == 7) return jsonError(req, 401, "missing bearer token");
  std::string token = auth.substr(7);

  // Parsing without exceptions; bad JSON yields a discarded value that fails is_object and ends in
  // 400.
  Json body = Json::parse(req.body(), nullptr, false);
  const Json* key = body.is_object() ? findKey(body, "public_key") : nullptr;
  if (!key || !key->is_string() || key->get<std::string>().empty())
    return jsonError(req, 400, "body must be a JSON object with public_key");
  const Json* force = findKey(body, "force_rebind");
  // Only a JSON true rebinds; strings and numbers count as false.
  bool forceRebind = force && force->is_boolean() && force->get<bool>();

  auto binding = hub.bind(token, key->get<std::string>(), forceRebind);
  if (binding.outcome == HubState::BindOutcome::UnknownToken) return jsonError(req, 401, "invalid device token");
  if (binding.outcome == HubState::BindOutcome::Conflict)
    return jsonError(req, 409, "device is bound to a different key");

  auto answer = answerFor(hub, binding.device, faults);
  if (!answer) return jsonError(req, 500, answer.error().message());
  // The hook sees the addresses actually sent, override included.
  hub.notifyBound(binding.device, (*answer)["addresses"].get<std::vector<std::string>>());
  // A fault body replaces the JSON outright, is padded with 'x' up to bodySize, and status 0 means
  // 200.
  std::string text = faults.body ? *faults.body : answer->dump();
  if (text.size() < faults.bodySize) text.append(faults.bodySize - text.size(), 'x');
  return textResponse(req, faults.status ? faults.status : 200, "application/json", std::move(text));
}

}  // namespace

void registerBootstrap(Server& server, HubState& hub) {
  server.route("POST", "/api/v1/bootstrap",
               [&hub](const Request& req, const Peer&) { return handleBootstrap(hub, req); });
}

}  // namespace nolvane::devhub
