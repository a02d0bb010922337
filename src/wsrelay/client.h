#pragma once
// Opening a relay connection: TCP or TLS, the HTTP/1.1 WebSocket upgrade,
// then the device token as the first binary message.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "wsrelay/conn.h"
#include "wsrelay/stream.h"

namespace nolvane::wsrelay {

inline constexpr std::string_view kRelaySubprotocol = "nolvane-relay-v1";
inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr std::chrono::seconds kDialTimeout{15};
inline constexpr std::chrono::seconds kUpgradeTimeout{15};

// base64(SHA-1(key + kAcceptGuid)), the value the relay must answer with.
std::string computeAccept(std::string_view key);

// Dials url ("wss://host[:port]/path" over TLS, "ws://..." plain; "https"
// and "http" work the same), upgrades, and authenticates with token.
// Opening TCP and TLS is bounded by 15 seconds and by ctx; the upgrade
// exchange by its own 15 seconds. On error nothing stays open.
Result<std::shared_ptr<Conn>> dial(const Context& ctx, std::string_view url, std::string_view token,
                                   const std::optional<TlsConfig>& tls = std::nullopt);

}  // namespace nolvane::wsrelay
