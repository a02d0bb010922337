#pragma once
// The public status record: the file the daemon rewrites every 2 seconds
// and the answer of `status --json`, read by the desktop app.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state.h"
#include "base/error.h"

namespace nolvane::tunnel {
class Tunnel;
struct TransferStats;
}  // namespace nolvane::tunnel

namespace nolvane::agent {

// A handshake younger than this counts as connected.
inline constexpr std::chrono::seconds kStaleHandshakeWarn{180};

struct StatusJson {
  bool running = false;
  bool connected = false;
  std::string version;
  int64_t pid = 0;
  std::string account;
  std::string device;
  std::string deviceId;
  std::string plan;
  std::string endpoint;
  std::string transport;
  std::vector<std::string> addresses;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  int64_t lastHandshake = 0;  // Unix seconds
  int64_t updatedAt = 0;      // Unix seconds
  // The user's transport choice and the last move between UDP and the
  // relay ("transport" above is the one in use).
  std::string transportChoice;
  int64_t transportSwitchedAt = 0;  // Unix seconds
  std::string transportSwitchReason;

  bool operator==(const StatusJson&) const = default;
};

// Without C0, DEL and C1 controls and without bytes outside well-formed
// UTF-8; other text (accented letters included) untouched.
std::string stripCtrl(std::string_view s);
std::vector<std::string> stripCtrlEach(const std::vector<std::string>& items);

// Indented JSON with empty fields left out and <, >, & escaped.
std::string encodeStatus(const StatusJson& s);
Result<StatusJson> decodeStatus(std::string_view text);

// The record the daemon publishes for its tunnel's statistics at `now`.
StatusJson publicStatusRecord(const State& st, const tunnel::TransferStats& stats,
                              std::chrono::system_clock::time_point now);

std::string publicStatusPath(const std::string& statePath);
void writePublicStatus(const std::string& statePath, const State& st, tunnel::Tunnel& t);
void removePublicStatus(const std::string& statePath);
Result<StatusJson> loadPublicStatus(const std::string& path);

// What `status --json` reports, given the other agents' pids.
StatusJson commandStatus(const std::string& confDir, const std::vector<int>& pids);
// The human-readable `status` text, given the other agents' pids.
std::string humanStatus(const std::string& confDir, const std::vector<int>& pids);

void emitStatusJson(const std::string& confDir);

}  // namespace nolvane::agent
