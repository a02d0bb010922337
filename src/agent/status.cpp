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

std::string siblingPath(const std::string& path, const char* name) {
  return (std::filesystem::path(path).parent_path() / name).string();
}

// Identity fields common to the file writer and the state fallback.
void setIdentity(StatusJson& s, const BootstrapResponse& b) {
  s.Account = stripCtrl(b.AccountEmail);
  s.Device = stripCtrl(b.Name);
  s.DeviceID = stripCtrl(b.DeviceID);
  s.Plan = stripCtrl(b.Plan);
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
  if (!::gmtime_r(&t, &tm)) return std::to_string(unixSeconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

void setTransport(StatusJson& s, const State& st) {
  s.Transport = stripCtrl(st.Transport);
  s.TransportChoice = stripCtrl(st.TransportChoice.empty() ? "auto" : st.TransportChoice);
  s.TransportSwitchedAt = st.TransportSwitchedAt;
  s.TransportSwitchReason = stripCtrl(st.TransportSwitchReason);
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
  j["running"] = s.Running;
  j["connected"] = s.Connected;
  j["version"] = s.Version;
  if (s.PID != 0) j["pid"] = s.PID;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("account", s.Account);
  text("device", s.Device);
  text("device_id", s.DeviceID);
  text("plan", s.Plan);
  text("endpoint", s.Endpoint);
  text("transport", s.Transport);
  if (!s.Addresses.empty()) j["addresses"] = s.Addresses;
  if (s.RxBytes != 0) j["rx_bytes"] = s.RxBytes;
  if (s.TxBytes != 0) j["tx_bytes"] = s.TxBytes;
  if (s.LastHandshake != 0) j["last_handshake"] = s.LastHandshake;
  if (s.UpdatedAt != 0) j["updated_at"] = s.UpdatedAt;
  text("transport_choice", s.TransportChoice);
  if (s.TransportSwitchedAt != 0) j["transport_switched_at"] = s.TransportSwitchedAt;
  text("transport_switch_reason", s.TransportSwitchReason);
  return escapeHtmlInJson(dumpIndented(j));
}

Result<StatusJson> decodeStatus(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return failf("invalid JSON");
  if (!j.is_object()) return failf("json: cannot read a status record from {}", j.type_name());
  StatusJson s;
  for (auto st : {readField(j, "running", s.Running), readField(j, "connected", s.Connected),
                  readField(j, "version", s.Version), readField(j, "pid", s.PID),
                  readField(j, "account", s.Account), readField(j, "device", s.Device),
                  readField(j, "device_id", s.DeviceID), readField(j, "plan", s.Plan),
                  readField(j, "endpoint", s.Endpoint), readField(j, "transport", s.Transport),
                  readField(j, "addresses", s.Addresses), readField(j, "rx_bytes", s.RxBytes),
                  readField(j, "tx_bytes", s.TxBytes), readField(j, "last_handshake", s.LastHandshake),
                  readField(j, "updated_at", s.UpdatedAt), readField(j, "transport_choice", s.TransportChoice),
                  readField(j, "transport_switched_at", s.TransportSwitchedAt),
                  readField(j, "transport_switch_reason", s.TransportSwitchReason)}) {
    if (!st) return fail(st.error());
  }
  return s;
}

StatusJson publicStatusRecord(const State& st, const tunnel::TransferStats& stats, SysClock::time_point now) {
  StatusJson s;
  s.Running = true;
  s.Version = buildVersion();
  setTransport(s, st);
  s.Endpoint = stripCtrl(stats.Endpoint);
  s.RxBytes = stats.RxBytes;
  s.TxBytes = stats.TxBytes;
  s.UpdatedAt = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (stats.LastHandshake != SysClock::time_point{}) {
    s.LastHandshake = std::chrono::duration_cast<std::chrono::seconds>(stats.LastHandshake.time_since_epoch()).count();
    s.Connected = now - stats.LastHandshake < kStaleHandshakeWarn;
  }
  if (st.Bootstrap) {
    setIdentity(s, *st.Bootstrap);
    if (s.Endpoint.empty()) s.Endpoint = stripCtrl(st.Bootstrap->HubEndpoint);
    s.Addresses = stripCtrlEach(st.Bootstrap->Addresses);
  }
  return s;
}

std::string publicStatusPath(const std::string& statePath) { return siblingPath(statePath, "status.json"); }

void writePublicStatus(const std::string& statePath, const State& st, tunnel::Tunnel& t) {
  auto record = publicStatusRecord(st, t.stats(), SysClock::now());
  // Failures leave the previous file in place; the next tick tries again.
  (void)writeFileAtomic(publicStatusPath(statePath), encodeStatus(record), 0644, Sync::RenameOnly);
}

void removePublicStatus(const std::string& statePath) {
  std::error_code ec;
  std::filesystem::remove(publicStatusPath(statePath), ec);
}

Result<StatusJson> loadPublicStatus(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  return decodeStatus(*text);
}

StatusJson commandStatus(const std::string& confDir, const std::vector<int>& pids) {
  StatusJson s;
  s.Version = buildVersion();
  if (!pids.empty()) {
    // Liveness comes from the process list alone: a leftover file proves nothing.
    s.Running = true;
    s.Connected = true;
    s.PID = pids.front();
  }
  auto dir = std::filesystem::path(confDir);
  if (auto file = loadPublicStatus((dir / "status.json").string())) {
    s.Account = file->Account;
    s.Device = file->Device;
    s.DeviceID = file->DeviceID;
    s.Plan = file->Plan;
    s.Endpoint = file->Endpoint;
    s.Transport = file->Transport;
    s.TransportChoice = file->TransportChoice;
    s.TransportSwitchedAt = file->TransportSwitchedAt;
    s.TransportSwitchReason = file->TransportSwitchReason;
    s.Addresses = file->Addresses;
    s.RxBytes = file->RxBytes;
    s.TxBytes = file->TxBytes;
    s.LastHandshake = file->LastHandshake;
    return s;
  }
  auto st = loadState((dir / "state.json").string());
  if (!st) return s;
  setTransport(s, *st);
  if (st->Bootstrap) {
    setIdentity(s, *st->Bootstrap);
    s.Endpoint = stripCtrl(st->Bootstrap->HubEndpoint);
    s.Addresses = stripCtrlEach(st->Bootstrap->Addresses);
  }
  return s;
}

std::string humanStatus(const std::string& confDir, const std::vector<int>& pids) {
  if (pids.empty()) return "agent:    not running\n";
  std::string out = fmt::format("agent:    running (pid {})\n", pids.front());
  auto st = loadState((std::filesystem::path(confDir) / "state.json").string());
  if (!st) return out + fmt::format("state:    not loadable ({})\n", st.error().message());
  if (!st->Bootstrap) return out;
  const auto& b = *st->Bootstrap;
  std::string account = stripCtrl(b.AccountEmail), plan = stripCtrl(b.Plan), code = stripCtrl(b.PlanCode);
  if (!account.empty()) out += fmt::format("account:  {}\n", account);
  out += fmt::format("device:   {} (id {})\n", quote(stripCtrl(b.Name)), stripCtrl(b.DeviceID));
  if (!plan.empty()) {
    out += fmt::format("plan:     {}", plan);
    if (!code.empty() && code != plan) out += fmt::format(" ({})", code);
    out += "\n";
  }
  out += fmt::format("endpoint: {}\n", stripCtrl(b.HubEndpoint));
  out += "addresses:\n";
  for (auto& a : b.Addresses) out += fmt::format("  - {}\n", stripCtrl(a));
  if (!st->Transport.empty()) {
    std::string choice = stripCtrl(st->TransportChoice.empty() ? "auto" : st->TransportChoice);
    out += fmt::format("transport: {} (chosen: {})\n", stripCtrl(st->Transport), choice);
  }
  if (st->TransportSwitchedAt != 0)
    out += fmt::format("switched:  {} · {}\n", utcTimeText(st->TransportSwitchedAt), stripCtrl(st->TransportSwitchReason));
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
