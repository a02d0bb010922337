/*
 * Builds, writes and reads the public status record and produces the text of the status command.
 * The daemon's loop calls writePublicStatus, which merges the tunnel's counters with the State
 * through publicStatusRecord and replaces status.json beside the state file. encodeStatus and
 * decodeStatus are the two JSON directions. The status command takes liveness only from the pid
 * list, and takes its details from status.json, falling back to state.json. Text taken from the
 * State or from the tunnel's stats goes through stripCtrl before it is written or shown.
 */
#include "agent/status.h"

#include <ctime>
#include <filesystem>
#include <cstdio>

#include "agent/processes.h"
#include "agent/version.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "tunnel/tunnel.h"

namespace nolvane::agent {

namespace {

using SysClock = std::chrono::system_clock;

// For "/x/state.json" this gives "/x/status.json"; a bare file name has an empty parent and gives
// just "status.json".
std::string siblingPath(const std::string& path, const char* name) {
  return (std::filesystem::path(path).parent_path() / name).string();
}

// Identity fields common to the file writer and the state fallback.
void setIdentity(StatusJson& s, const BootstrapResponse& b) {
  s.account = stripCtrl(b.accountEmail);
  s.device = stripCtrl(b.name);
  s.deviceId = stripCtrl(b.deviceId);
  s.plan = stripCtrl(b.plan);
}

template <class T>
Status readField(const Json& j, std::string_view key, T& out) {
  const Json* v = findKey(j, key);
  if (!v || v->is_null()) return {};
  try {
    out = v->get<T>();
  } catch (const Json::exception&) {
    return failf("json: cannot read {} from {}", key, v->type_name());
  }
  return {};
}

// The transport in use, the user's choice and the last move, from the state.
// "2026-12-15 18:55:03 UTC"
std::string utcTimeText(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // When the seconds cannot be broken into calendar time, the raw number is shown instead, e.g.
  // "1700000000".
  if (!::gmtime_r(&t, &tm)) return std::to_string(unixSeconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

void setTransport(StatusJson& s, const State& st) {
  s.transport = stripCtrl(st.transport);
  // An empty choice is shown as "auto", as State treats empty as auto.
  s.transportChoice = stripCtrl(st.transportChoice.empty() ? "auto" : st.transportChoice);
  s.transportSwitchedAt = st.transportSwitchedAt;
  s.transportSwitchReason = stripCtrl(st.transportSwitchReason);
}

}  // namespace

std::string stripCtrl(std::string_view s) { return stripControls(s); }

std::vector<std::string> stripCtrlEach(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& s : items) out.push_back(stripCtrl(s));
  return out;
}

std::string encodeStatus(const StatusJson& s) {
  Json j = Json::object();
  // running, connected and version are always written; every other field only when it is nonzero
  // or nonempty, and a field left out reads back as its default in decodeStatus.
  j["running"] = s.running;
  j["connected"] = s.connected;
  j["version"] = s.version;
  if (s.pid != 0) j["pid"] = s.pid;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("account", s.account);
  text("device", s.device);
  text("device_id", s.deviceId);
  text("plan", s.plan);
  text("endpoint", s.endpoint);
  text("transport", s.transport);
  if (!s.addresses.empty()) j["addresses"] = s.addresses;
  if (s.rxBytes != 0) j["rx_bytes"] = s.rxBytes;
  if (s.txBytes != 0) j["tx_bytes"] = s.txBytes;
  if (s.lastHandshake != 0) j["last_handshake"] = s.lastHandshake;
  if (s.updatedAt != 0) j["updated_at"] = s.updatedAt;
  text("transport_choice", s.transportChoice);
  if (s.transportSwitchedAt != 0) j["transport_switched_at"] = s.transportSwitchedAt;
  text("transport_switch_reason", s.transportSwitchReason);
  return escapeHtmlInJson(dumpIndented(j));
}

Result<StatusJson> decodeStatus(std::string_view text) {
  // Parsing with exceptions turned off: malformed text gives a discarded value instead of
  // throwing.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return failf("invalid JSON");
  if (!j.is_object()) return failf("json: cannot read a status record from {}", j.type_name());
  StatusJson s;
  // Every field is read before any Status is checked; the first failure in list order is returned,
  // and unknown keys are ignored.
  for (auto st : {readField(j, "running", s.running), readField(j, "connected", s.connected),
                  readField(j, "version", s.version), readField(j, "pid", s.pid),
                  readField(j, "account", s.account), readField(j, "device", s.device),
                  readField(j, "device_id", s.deviceId), readField(j, "plan", s.plan),
                  readField(j, "endpoint", s.endpoint), readField(j, "transport", s.transport),
                  readField(j, "addresses", s.addresses), readField(j, "rx_bytes", s.rxBytes),
                  readField(j, "tx_bytes", s.txBytes), readField(j, "last_handshake", s.lastHandshake),
                  readField(j, "updated_at", s.updatedAt), readField(j, "transport_choice", s.transportChoice),
                  readField(j, "transport_switched_at", s.transportSwitchedAt),
                  readField(j, "transport_switch_reason", s.transportSwitchReason)}) {
    if (!st) return fail(st.error());
  }
  return s;
}

StatusJson publicStatusRecord(const State& st, const tunnel::TransferStats& stats, SysClock::time_point now) {
  StatusJson s;
  // running is always true because only the running daemon builds this record.
  s.running = true;
  s.version = buildVersion();
  setTransport(s, st);
  s.endpoint = stripCtrl(stats.endpoint);
  s.rxBytes = stats.rxBytes;
  s.txBytes = stats.txBytes;
  s.updatedAt = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The zero time point means there has been no handshake yet, so connected stays false and
  // lastHandshake stays 0.
  if (stats.lastHandshake != SysClock::time_point{}) {
    s.lastHandshake = std::chrono::duration_cast<std::chrono::seconds>(stats.lastHandshake.time_since_epoch()).count();
    // e.g. a handshake 200 s old is reported but gives connected false, since kStaleHandshakeWarn
    // is 180 s.
    s.connected = now - stats.lastHandshake < kStaleHandshakeWarn;
  }
  if (st.bootstrap) {
    setIdentity(s, *st.bootstrap);
    // The tunnel's observed endpoint is used first; the hub endpoint from the bootstrap is used
    // only when the tunnel reports none.
    if (s.endpoint.empty()) s.endpoint = stripCtrl(st.bootstrap->hubEndpoint);
    s.addresses = stripCtrlEach(st.bootstrap->addresses);
  }
  return s;
}

std::string publicStatusPath(const std::string& statePath) { return siblingPath(statePath, "status.json"); }

void writePublicStatus(const std::string& statePath, const State& st, tunnel::Tunnel& t) {
  // The record holds no token or key, and the file is written with mode 0644.
  auto record = publicStatusRecord(st, t.stats(), SysClock::now());
  // Failures leave the previous file in place; the next tick tries again.
  (void)writeFileAtomic(publicStatusPath(statePath), encodeStatus(record), 0644, Sync::RenameOnly);
}

void removePublicStatus(const std::string& statePath) {
  std::error_code ec;
  // Errors, including a file that is already gone, go into ec and are ignored.
  std::filesystem::remove(publicStatusPath(statePath), ec);
}

Result<StatusJson> loadPublicStatus(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  return decodeStatus(*text);
}

StatusJson commandStatus(const std::string& confDir, const std::vector<int>& pids) {
  StatusJson s;
  s.version = buildVersion();
  if (!pids.empty()) {
    // Liveness comes from the process list alone: a leftover file proves nothing.
    s.running = true;
    // Here connected reflects only that a process exists, not the age of the handshake; the file's
    // own running and connected values are not copied.
    s.connected = true;
    s.pid = pids.front();
  }
  auto dir = std::filesystem::path(confDir);
  // A readable, decodable status.json supplies every detail field, and the state file is not read
  // at all.
  if (auto file = loadPublicStatus((dir / "status.json").string())) {
    s.account = file->account;
    s.device = file->device;
    s.deviceId = file->deviceId;
    s.plan = file->plan;
    s.endpoint = file->endpoint;
    s.transport = file->transport;
    s.transportChoice = file->transportChoice;
    s.transportSwitchedAt = file->transportSwitchedAt;
    s.transportSwitchReason = file->transportSwitchReason;
    s.addresses = file->addresses;
    s.rxBytes = file->rxBytes;
    s.txBytes = file->txBytes;
    s.lastHandshake = file->lastHandshake;
    return s;
  }
  // Fallback when status.json is missing or does not decode: identity, transport and hub endpoint
  // from state.json, with no counters; if this load also fails, only version and liveness remain.
  auto st = loadState((dir / "state.json").string());
  if (!st) return s;
  setTransport(s, *st);
  if (st->bootstrap) {
    setIdentity(s, *st->bootstrap);
    s.endpoint = stripCtrl(st->bootstrap->hubEndpoint);
    s.addresses = stripCtrlEach(st->bootstrap->addresses);
  }
  return s;
}

std::string humanStatus(const std::string& confDir, const std::vector<int>& pids) {
  // With no other agent running, nothing else is read.
  if (pids.empty()) return "agent:    not running\n";
  std::string out = fmt::format("agent:    running (pid {})\n", pids.front());
  auto st = loadState((std::filesystem::path(confDir) / "state.json").string());
  if (!st) return out + fmt::format("state:    not loadable ({})\n", st.error().message());
  if (!st->bootstrap) return out;
  const auto& b = *st->bootstrap;
  std::string account = stripCtrl(b.accountEmail), plan = stripCtrl(b.plan), code = stripCtrl(b.planCode);
  if (!account.empty()) out += fmt::format("account:  {}\n", account);
  // Printed even when the name or id is empty; the name is quoted.
  out += fmt::format("device:   {} (id {})\n", quote(stripCtrl(b.name)), stripCtrl(b.deviceId));
  if (!plan.empty()) {
    out += fmt::format("plan:     {}", plan);
    // The code is shown only when it differs from the plan: plan "Pro" with code "pro_m" prints
    // "Pro (pro_m)", while a code of "Pro" prints just "Pro".
    if (!code.empty() && code != plan) out += fmt::format(" ({})", code);
    out += "\n";
  }
  out += fmt::format("endpoint: {}\n", stripCtrl(b.hubEndpoint));
  out += "addresses:\n";
  for (auto& a : b.addresses) out += fmt::format("  - {}\n", stripCtrl(a));
  // The transport line needs a transport in use; the switch line below depends only on a nonzero
  // switch time.
  if (!st->transport.empty()) {
    std::string choice = stripCtrl(st->transportChoice.empty() ? "auto" : st->transportChoice);
    out += fmt::format("transport: {} (chosen: {})\n", stripCtrl(st->transport), choice);
  }
  if (st->transportSwitchedAt != 0)
    out += fmt::format("switched:  {} · {}\n", utcTimeText(st->transportSwitchedAt), stripCtrl(st->transportSwitchReason));
  return out;
}

namespace {

// stdio rather than iostreams: <iostream> would add start-up code to every
// command.
void printText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void emitStatusJson(const std::string& confDir) {
  // JSON is printed even when no agent runs, with running false.
  printText(encodeStatus(commandStatus(confDir, otherNolvanePids())) + "\n");
}

void runStatus(const std::string& confDir, bool json) {
  if (json) {
    emitStatusJson(confDir);
    return;
  }
  printText(humanStatus(confDir, otherNolvanePids()));
}

}  // namespace nolvane::agent
