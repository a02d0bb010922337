// Test control of the development hub, answered only to loopback peers:
//
//   POST /_control/faults   {"status": 201, "body": "...", "body_size": 5000,
//                            "delay_ms": 3000, "device_id": "number"}
//                           replaces every bootstrap fault switch (keys left out
//                           are off; "device_id" is string|number|null|fraction|bool)
//   POST /_control/reset    turns every fault off
//   POST /_control/tokens   {"token": "...", "name": "..."} registers a token
//   GET  /_control/last-bootstrap
//                           {"count": n, "body": "<raw body>", "headers": [[name, value], ...]}
#include "routes.h"

namespace nolvane::devhub {

namespace {

Response ok(const Request& req, const Json& j) { return textResponse(req, 200, "application/json", j.dump() + "\n"); }
Response bad(const Request& req, int status, const std::string& msg) {
  return textResponse(req, status, "application/json", Json{{"error", msg}}.dump() + "\n");
}

Result<Faults> parseFaults(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return failf("faults must be a JSON object");
  Faults f;
  try {
    if (j.contains("status")) f.status = j["status"].get<int>();
    if (j.contains("body")) f.body = j["body"].get<std::string>();
    if (j.contains("body_size")) f.bodySize = j["body_size"].get<size_t>();
    if (j.contains("delay_ms")) f.delayMs = j["delay_ms"].get<int>();
    if (j.contains("device_id")) f.deviceIdForm = j["device_id"].get<std::string>();
  } catch (const Json::exception& e) {
    return failf("faults: {}", e.what());
  }
  return f;
}

// Wraps a control handler so that only loopback peers reach it.
Handler loopbackOnly(Handler h) {
  return [h = std::move(h)](const Request& req, const Peer& peer) {
    if (!peer.isLoopback()) return bad(req, 403, "control is loopback only");
    return h(req, peer);
  };
}

}  // namespace

void registerControl(Server& server, HubState& hub) {
  server.route("POST", "/_control/faults", loopbackOnly([&hub](const Request& req, const Peer&) {
                 auto f = parseFaults(req.body());
                 if (!f) return bad(req, 400, f.error().message());
                 hub.setFaults(*f);
                 return ok(req, Json{{"ok", true}});
               }));
  server.route("POST", "/_control/reset", loopbackOnly([&hub](const Request& req, const Peer&) {
                 hub.setFaults({});
                 return ok(req, Json{{"ok", true}});
               }));
  server.route("POST", "/_control/tokens", loopbackOnly([&hub](const Request& req, const Peer&) {
                 Json j = Json::parse(req.body(), nullptr, false);
                 if (!j.is_object() || !j.contains("token") || !j["token"].is_string())
                   return bad(req, 400, "want {\"token\": \"...\"}");
                 std::string name = j.contains("name") && j["name"].is_string() ? j["name"].get<std::string>() : "";
                 hub.addToken(j["token"].get<std::string>(), name);
                 return ok(req, Json{{"ok", true}});
               }));
  server.route("GET", "/_control/last-bootstrap", loopbackOnly([&hub](const Request& req, const Peer&) {
                 Json out = {{"count", hub.requestCount()}, {"body", nullptr}, {"headers", Json::array()}};
                 if (auto seen = hub.lastRequest()) {
                   out["body"] = seen->body;
                   for (const auto& [name, value] : seen->headers) out["headers"].push_back({name, value});
                 }
                 return ok(req, out);
               }));
}

}  // namespace nolvane::devhub
