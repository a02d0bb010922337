#pragma once
// The desktop app's way to the agent: it reads the status by running the
// agent as the user, and changes things by running it through pkexec. None
// of this touches a widget; the blocking calls run on background tasks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::desktop {

// The part of the agent's status record that the app shows.
struct AgentStatus {
  bool running = false;
  bool connected = false;
  std::string version;
  std::string account;
  std::string device;
  std::string plan;
  std::string endpoint;
  std::vector<std::string> addresses;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  int64_t lastHandshake = 0;
};

// The agent program: beside the app's own executable, else on PATH, else
// /usr/local/bin/nolvane. Looked up afresh on every call.
std::string agentBin();

// `status --json` as the user. On a decoding error the fields decoded so far
// come back with the error; on a failed run the status is empty.
struct StatusReply {
  AgentStatus status;
  std::optional<Error> error;
};
StatusReply queryStatus(const Context& ctx);
// The decoding step alone: one JSON object, keys matched exactly, then
// case-insensitively; unknown keys ignored, missing ones left at zero.
StatusReply decodeAgentStatus(std::string_view json);

// `pkexec <agent> start --token=-` with the cleaned token and one line feed
// on standard input; "empty token" without running anything.
Status connectWithToken(std::string_view token);
// `pkexec <agent> <subcommand>` ("stop", "update").
Status elevatedAgent(std::string_view subcommand);

// pkexec runs the agent as root, so the agent must be a file that only root
// can change: a regular root-owned file, not writable by group or others, in
// folders of which the same holds all the way up. Returns the resolved path
// to hand to pkexec (no symlink left to swap); otherwise tells the user and
// returns an error.
Result<std::string> rootSafeAgent(const std::string& path);

// Letters, digits and . _ - = : of a pasted token, in order; the rest dropped.
std::string sanitizeToken(std::string_view raw);

// The window's three address slots, each without its prefix length.
struct AddressSlots {
  std::string public6;
  std::string tunnel6;
  std::string tunnel4;
  bool operator==(const AddressSlots&) const = default;
};
AddressSlots classifyAddrs(const std::vector<std::string>& addrs);

}  // namespace nolvane::desktop
