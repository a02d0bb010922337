#include "tunnel/relay_bind.h"

#include <algorithm>
#include <cstring>

#include "base/logger.h"
#include "wsrelay/client.h"

namespace nolvane::tunnel {

namespace {

// Only this bind's own close ends the engine's readers (ErrorKind::Closed).
// The relay ending or breaking the stream is a failure like any other: the
// engine logs it and the dual bind dials again.
Error notOurClose(const Error& e) {
  return e.is(ErrorKind::Closed) ? Error(e.message(), ErrorKind::Other, e.code()) : e;
}

}  // namespace

std::unique_ptr<WsRelayBind> makeWsRelayBind(WsRelayConfig cfg) { return std::make_unique<WsRelayBind>(std::move(cfg)); }

WsRelayBind::~WsRelayBind() { (void)close(); }

Result<wg::BindOpen> WsRelayBind::open(uint16_t) {
  if (open_) return fail(wg::alreadyOpenError());
  auto timeout = cfg_.dialTimeout > std::chrono::nanoseconds::zero() ? cfg_.dialTimeout : wsrelay::kDialTimeout;
  Context ctx = Context::background().withTimeout(std::chrono::duration_cast<Duration>(timeout));
  auto conn = wsrelay::dial(ctx, cfg_.url, cfg_.token, cfg_.tls);
  ctx.cancel();
  if (!conn) return wrapErr("wsrelay dial", conn.error());
  {
    std::lock_guard lk(mu_);
    wsConn_ = *conn;
  }
  open_ = true;
  closed_ = false;

  wg::BindOpen result;
  result.receivers.push_back([this, c = *conn](std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                                               std::span<wg::Endpoint> endpoints) {
    return receive(c, packets, sizes, endpoints);
  });
  result.port = 0;
  return result;
}

Result<size_t> WsRelayBind::receive(const std::shared_ptr<wsrelay::Conn>& conn, std::span<std::span<uint8_t>> packets,
                                    std::span<size_t> sizes, std::span<wg::Endpoint> endpoints) {
  // A receive function keeps to the connection it was made with; once that
  // one is closed it is finished, even if the bind was re-opened since.
  if (closed_ || conn->isClosed()) return fail(closedError());
  if (packets.empty() || sizes.empty() || endpoints.empty()) return fail("wsrelay bind: caller buffers empty");
  auto n = conn->readBinaryInto(packets[0]);
  if (!n) {
    // A bad frame closed the connection: reported once (the engine logs
    // it), then the next call finds the connection closed.
    if (closed_ || (conn->isClosed() && n.error().is(ErrorKind::Closed))) return fail(closedError());
    return fail(notOurClose(n.error()));
  }
  sizes[0] = *n;
  endpoints[0] = kHubEndpoint;
  // Messages that arrived in the same read go up together, so the engine
  // writes them to the TUN device as one batch (one coalesced write).
  size_t count = 1, most = std::min({packets.size(), sizes.size(), endpoints.size()});
  while (count < most && conn->binaryBuffered()) {
    auto m = conn->readBinaryInto(packets[count]);
    if (!m) break;  // cannot happen for a buffered frame; the next call reports the state
    sizes[count] = *m;
    endpoints[count] = kHubEndpoint;
    count++;
  }
  return count;
}

Status WsRelayBind::send(std::span<const std::span<const uint8_t>> packets, const wg::Endpoint&) {
  if (closed_) return fail(closedError());
  std::shared_ptr<wsrelay::Conn> conn;
  {
    std::lock_guard lk(mu_);
    conn = wsConn_;
  }
  if (!conn) return fail("wsrelay bind: send before open");
  if (auto st = conn->writeBinaryBatch(packets); !st) {
    if (conn->isClosed()) {
      // The relay stopped reading: say so once for this connection; the
      // supervisor sees the receiver end and dials again.
      if (st.error().is(ErrorKind::Deadline) && stallLogged_.exchange(conn.get()) != conn.get())
        logf("{}", st.error().message());
      return fail(closedError());
    }
    return fail(notOurClose(st.error()));
  }
  return {};
}

Status WsRelayBind::close() {
  if (closed_.exchange(true)) return {};
  open_ = false;
  std::shared_ptr<wsrelay::Conn> conn;
  {
    std::lock_guard lk(mu_);
    conn.swap(wsConn_);
  }
  if (!conn) return {};
  if (auto st = conn->closeWith(1000, ""); !st) return fail(st.error());
  return {};
}

}  // namespace nolvane::tunnel
