#pragma once
// The WireGuard engine's packet transport over the WebSocket relay: every
// datagram travels as one binary message on one relay connection. To the
// engine the hub is a single fixed peer address, kHubEndpoint ("wsrelay").
//
// The tunnel hands it to the engine in place of the UDP bind:
//
//   auto bind = tunnel::makeWsRelayBind({.url = relayUrl, .token = token});
//   wg::Device device(std::move(tun), std::move(bind), logger);
//
// Opening dials and authenticates; closing sends close 1000 and drops the
// connection; every re-open (the engine's re-bind) dials afresh. The bind
// itself never reconnects.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wg/conn/bind.h"
#include "wsrelay/client.h"
#include "wsrelay/conn.h"
#include "wsrelay/stream.h"

namespace nolvane::tunnel {

struct WsRelayConfig {
  std::string url;    // relay URL, "wss://hub.example/relay"
  std::string token;  // device token, the relay's authentication message
  std::optional<wsrelay::TlsConfig> tls;  // none: server name from the URL, system roots
  // Bounds opening TCP and TLS; the upgrade keeps its own time-out.
  // Zero or less means the default.
  std::chrono::nanoseconds dialTimeout = wsrelay::kDialTimeout;
};

// The relay as the engine's peer address: shown as "wsrelay", identified
// by those 7 bytes, with no IP address.
inline constexpr wg::Endpoint kHubEndpoint = wg::Endpoint::named("wsrelay");

class WsRelayBind : public wg::Bind {
 public:
  explicit WsRelayBind(WsRelayConfig cfg) : cfg_(std::move(cfg)) {}
  ~WsRelayBind() override;

  // Dials the relay; one receive function and port 0 (the port is ignored).
  Result<wg::BindOpen> open(uint16_t port) override;
  Status close() override;
  Status setMark(uint32_t) override { return {}; }
  // Each packet as one binary message, in order; the endpoint is ignored.
  Status send(std::span<const std::span<const uint8_t>> packets, const wg::Endpoint& endpoint) override;
  Result<wg::Endpoint> parseEndpoint(std::string_view) override { return kHubEndpoint; }
  // Messages already buffered are handed up together, up to this many.
  size_t batchSize() const override { return 64; }

 private:
  Result<size_t> receive(const std::shared_ptr<wsrelay::Conn>& conn, std::span<std::span<uint8_t>> packets,
                         std::span<size_t> sizes, std::span<wg::Endpoint> endpoints);

  const WsRelayConfig cfg_;
  std::mutex mu_;  // guards wsConn_ only; never held across network I/O
  std::shared_ptr<wsrelay::Conn> wsConn_;
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
  std::atomic<const wsrelay::Conn*> stallLogged_{nullptr};  // the connection whose stall was logged
};

std::unique_ptr<WsRelayBind> makeWsRelayBind(WsRelayConfig cfg);

}  // namespace nolvane::tunnel
