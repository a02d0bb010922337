#pragma once
// The device's persisted state (state.json) and the hub's bootstrap answer
// stored in it, with the device's WireGuard key pair.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nolvane::agent {

// The hub's identifier of a device. The hub sends it as a JSON string or an
// integer; it is kept as decimal text and always written as a string.
using DeviceId = std::string;

// The hub's bootstrap answer, field order as in the file.
struct BootstrapResponse {
  DeviceId deviceId;
  std::string name;
  std::string hubEndpoint;
  std::string hubEndpointV4;
  std::string hubEndpointV6;
  std::string hubPublicKey;
  std::vector<std::string> addresses;
  std::vector<std::string> allowedIps;
  std::vector<std::string> routes;  // left out of the file when empty
  std::vector<std::string> dns;
  int64_t mtu = 0;
  int64_t persistentKeepalive = 0;
  std::string hubRelayEndpoint;  // left out when empty, as are the three below
  std::string accountEmail;
  std::string plan;
  std::string planCode;
  // Which of these lists the hub's answer carried as an empty list: that is
  // written back as [], while one never set is written as null.
  struct EmptyLists {
    bool addresses = false;
    bool allowedIps = false;
    bool dns = false;
    bool operator==(const EmptyLists&) const = default;
  } givenEmpty;

  bool operator==(const BootstrapResponse&) const = default;
};

struct State {
  std::string token;
  std::string server;
  std::string interface;
  std::string privateKey;  // standard base64 of 32 bytes
  std::optional<BootstrapResponse> bootstrap;
  std::string transport;  // "udp" or "tcp", the one in use; left out of the file when empty
  // What the user asked for: "auto" (empty counts as auto), "udp" or "tcp".
  // Only auto lets the daemon move between UDP and the relay.
  std::string transportChoice;
  int64_t transportSwitchedAt = 0;    // Unix seconds of the last move; 0: none yet
  std::string transportSwitchReason;  // why it moved, as logged

  bool operator==(const State&) const = default;
};

// "device_id": a string as is; an integer (or null, read as 0) as its
// decimal text; anything else is an error.
Result<DeviceId> parseDeviceId(const Json& value);

// JSON forms. Reading matches keys exactly, then ignoring case; unknown keys
// are ignored and missing ones leave the field empty.
Result<BootstrapResponse> bootstrapFromJson(const Json& j);
Json bootstrapToJson(const BootstrapResponse& b);
Result<State> stateFromJson(const Json& j);
Json stateToJson(const State& s);

// The system's error unchanged when the file cannot be read (NotFound when
// missing); "parse <path>: ..." when it is not a state record.
Result<State> loadState(const std::string& path);
// Replaces the file atomically; the directory is made with mode 0700 and the
// file (and its temporary sibling) has mode 0600 from its first byte.
Status saveState(const std::string& path, const State& s);

struct Keypair {
  std::string privB64;
  std::string pubB64;
  bool reused = false;
};
// The key pair of the state file at statePath when it holds a usable one;
// otherwise a fresh X25519 pair (not saved here).
Result<Keypair> loadOrGenerateKeypair(const std::string& statePath);
// The base64 X25519 public key of a base64 private key.
Result<std::string> derivePublic(const std::string& privB64);

}  // namespace nolvane::agent
