#include "relay.h"

#include <array>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json.h"

namespace nolvane::devhub {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

constexpr const char* kSubprotocol = "nolvane-relay-v1";
constexpr size_t kMaxMessage = 65536;

class Session {
 public:
  virtual ~Session() = default;
  virtual void ping(std::string payload) = 0;
  virtual void close(uint16_t code, std::string reason) = 0;
};

struct Stats {
  int64_t accepted = 0, refused = 0, toWg = 0, fromWg = 0, pongs = 0;
  std::string lastPong;
};

// Shared by every session: the mode for new connections, live sessions,
// counters.
struct Relay {
  HubState& hub;
  std::string wgEndpoint;
  std::mutex mu;
  std::string mode;
  Stats stats;
  std::vector<std::weak_ptr<Session>> sessions;
  // Keeps the server's I/O context from running out of work between
  // sessions; each session thread drives it while its session lives.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void count(int64_t Stats::*field) {
    std::lock_guard lk(mu);
    ++(stats.*field);
  }
  std::vector<std::shared_ptr<Session>> live() {
    std::lock_guard lk(mu);
    std::vector<std::shared_ptr<Session>> out;
    std::erase_if(sessions, [](auto& w) { return w.expired(); });
    for (auto& w : sessions)
      if (auto s = w.lock()) out.push_back(s);
    return out;
  }
};

// The raw bytes of each frame fault a relay can be told to send.
std::optional<std::vector<uint8_t>> faultFrame(const std::string& mode) {
  if (mode == "text") return std::vector<uint8_t>{0x81, 0x05, 'h', 'e', 'l', 'l', 'o'};
  if (mode == "big-ping") {
    std::vector<uint8_t> f{0x89, 126, 0, 126};
    f.resize(4 + 126, 'p');
    return f;
  }
  if (mode == "masked") return std::vector<uint8_t>{0x82, 0x82, 1, 2, 3, 4, 'm' ^ 1, 'k' ^ 2};
  if (mode == "rsv1") return std::vector<uint8_t>{0xC2, 0x01, 'x'};
  if (mode == "fragment") return std::vector<uint8_t>{0x02, 0x01, 'x'};
  return std::nullopt;
}

template <class S>
class RelaySession : public Session, public std::enable_shared_from_this<RelaySession<S>> {
 public:
  RelaySession(Relay& relay, asio::io_context& io, S stream, std::string mode)
      : relay_(relay),
        ws_(std::move(stream)),
        strand_(asio::make_strand(io)),
        udp_(strand_),
        authTimer_(strand_),
        mode_(std::move(mode)) {}

  // Runs the upgrade on the calling thread; false when it failed.
  bool accept(const Request& req) {
    ws_.auto_fragment(false);  // one datagram, one frame
    ws_.read_message_max(kMaxMessage);
    ws_.set_option(websocket::stream_base::timeout{15s, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([mode = mode_](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, kSubprotocol);
      if (mode == "bad-accept") res.set(http::field::sec_websocket_accept, "bm90IHRoZSByaWdodCBhbnN3ZXI=");
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lk(relay_.mu);
      ++relay_.stats.pongs;
      relay_.stats.lastPong = std::string(payload);
    });
    beast::error_code ec;
    ws_.accept(req, ec);
    return !ec;
  }

  void start() {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self] {
      self->authTimer_.expires_after(15s);
      self->authTimer_.async_wait([self](beast::error_code ec) {
        if (!ec && !self->authed_) self->finish();
      });
      self->read();
    });
  }

  bool done() const { return done_; }

  void ping(std::string payload) override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, payload = std::move(payload)] {
      if (self->done_) return;
      self->pingData_ = websocket::ping_data(payload.substr(0, websocket::ping_data::max_size_n));
      self->ws_.async_ping(self->pingData_, asio::bind_executor(self->strand_, [](beast::error_code) {}));
    });
  }

  void close(uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, code, reason = std::move(reason)] { self->closeWith(code, reason); });
  }

 private:
  void closeWith(uint16_t code, const std::string& reason) {
    if (done_ || closing_) return;
    closing_ = true;
    auto self = this->shared_from_this();
    // The read loop sees the peer's echo and ends the session.
    websocket::close_reason why;
    why.code = code;
    why.reason = reason;
    ws_.async_close(why,
                    asio::bind_executor(strand_, [self](beast::error_code ec) {
                      if (ec) self->finish();
                    }));
  }

  void read() {
    auto self = this->shared_from_this();
    ws_.async_read(rbuf_, asio::bind_executor(strand_, [self](beast::error_code ec, size_t) {
                     if (ec) return self->finish();
                     self->onMessage();
                     self->read();
                   }));
  }

  void onMessage() {
    auto data = rbuf_.data();
    std::string payload(static_cast<const char*>(data.data()), data.size());
    rbuf_.consume(rbuf_.size());
    if (closing_) return;  // nothing counts once closing, not even a second token
    if (!ws_.got_binary()) return closeWith(static_cast<uint16_t>(websocket::close_code::unknown_data), "binary messages only");
    if (!authed_) return authenticate(payload);
    beast::error_code ec;
    udp_.send(asio::buffer(payload), 0, ec);  // a closed WireGuard port just loses the datagram
    if (!ec) relay_.count(&Stats::toWg);
  }

  void authenticate(const std::string& token) {
    if (!relay_.hub.hasToken(token)) {
      relay_.count(&Stats::refused);
      return closeWith(static_cast<uint16_t>(websocket::close_code::policy_error), "unknown token");
    }
    authed_ = true;
    authTimer_.cancel();
    relay_.count(&Stats::accepted);
    beast::error_code ec;
    udp::resolver resolver(strand_);
    auto colon = relay_.wgEndpoint.rfind(':');
    std::string host = relay_.wgEndpoint.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto results = resolver.resolve(host, relay_.wgEndpoint.substr(colon + 1), ec);
    if (!ec && !results.empty()) {
      auto target = results.begin()->endpoint();
      udp_.open(target.protocol(), ec);
      if (!ec) udp_.connect(target, ec);
    }
    if (ec || results.empty())
      return closeWith(static_cast<uint16_t>(websocket::close_code::internal_error), "wireguard port unreachable");
    receiveDatagram();
    if (auto raw = faultFrame(mode_)) asio::write(ws_.next_layer(), asio::buffer(*raw), ec);
  }

  void receiveDatagram() {
    auto self = this->shared_from_this();
    udp_.async_receive(asio::buffer(ubuf_), asio::bind_executor(strand_, [self](beast::error_code ec, size_t n) {
                         if (self->done_ || ec == asio::error::operation_aborted) return;
                         if (!ec) {
                           self->relay_.count(&Stats::fromWg);
                           self->outq_.emplace_back(self->ubuf_.begin(), self->ubuf_.begin() + static_cast<long>(n));
                           self->pump();
                         }
                         self->receiveDatagram();  // ICMP errors on a connected socket are not fatal
                       }));
  }

  void pump() {
    if (writing_ || outq_.empty() || closing_ || done_) return;
    writing_ = true;
    ws_.binary(true);
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(outq_.front()), asio::bind_executor(strand_, [self](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      self->outq_.pop_front();
                      if (ec) return self->finish();
                      self->pump();
                    }));
  }

  void finish() {
    if (done_) return;
    beast::error_code ec;
    authTimer_.cancel();
    udp_.close(ec);
    beast::get_lowest_layer(ws_).close(ec);
    done_ = true;
  }

  Relay& relay_;
  websocket::stream<S> ws_;
  asio::strand<asio::io_context::executor_type> strand_;
  udp::socket udp_;
  asio::steady_timer authTimer_;
  std::string mode_;
  beast::flat_buffer rbuf_;
  std::array<uint8_t, kMaxMessage> ubuf_{};
  std::deque<std::vector<uint8_t>> outq_;
  websocket::ping_data pingData_;
  bool authed_ = false, writing_ = false, closing_ = false;
  std::atomic<bool> done_{false};
};

bool offersSubprotocol(const Request& req) {
  auto it = req.find(http::field::sec_websocket_protocol);
  return it != req.end() && http::token_list{it->value()}.exists(kSubprotocol);
}

template <class S>
void serveRelay(Relay& relay, Request req, S stream) {
  std::string mode;
  {
    std::lock_guard lk(relay.mu);
    mode = relay.mode;
  }
  beast::error_code ec;
  if (mode == "reject" || !offersSubprotocol(req)) {
    auto res = mode == "reject" ? textResponse(req, 403, "text/plain", "relay refused\n")
                                : textResponse(req, 400, "text/plain", "subprotocol nolvane-relay-v1 required\n");
    res.keep_alive(false);
    http::write(stream, res, ec);
    return;
  }
  auto& io = static_cast<asio::io_context&>(asio::query(stream.get_executor(), asio::execution::context));
  auto session = std::make_shared<RelaySession<S>>(relay, io, std::move(stream), mode);
  if (!session->accept(req)) return;
  {
    std::lock_guard lk(relay.mu);
    if (!relay.work) relay.work.emplace(io.get_executor());
    relay.sessions.push_back(session);
  }
  session->start();
  // This connection's thread helps run the shared I/O context until its
  // session ends, then until the session's last handler has run.
  while (!session->done()) io.run_one_for(100ms);
  for (int i = 0; i < 50 && session.use_count() > 1; ++i) io.run_one_for(20ms);
}

Response json(const Request& req, int status, const Json& j) {
  return textResponse(req, status, "application/json", j.dump() + "\n");
}

Response control(Relay& relay, const Request& req, const Peer& peer) {
  if (!peer.isLoopback()) return json(req, 403, {{"error", "control is loopback only"}});
  if (req.method() == http::verb::get) {
    std::lock_guard lk(relay.mu);
    std::erase_if(relay.sessions, [](auto& w) { return w.expired(); });
    const Stats& s = relay.stats;
    return json(req, 200,
                {{"mode", relay.mode}, {"sessions", relay.sessions.size()}, {"accepted", s.accepted},
                 {"refused", s.refused}, {"to_wg", s.toWg}, {"from_wg", s.fromWg}, {"pongs", s.pongs},
                 {"last_pong", s.lastPong}});
  }
  Json j = Json::parse(req.body(), nullptr, false);
  if (!j.is_object()) return json(req, 400, {{"error", "want a JSON object"}});
  try {
    if (j.contains("mode")) {
      std::string mode = j["mode"].get<std::string>();
      static const char* known[] = {"", "reject", "bad-accept", "text", "big-ping", "masked", "rsv1", "fragment"};
      if (std::find(std::begin(known), std::end(known), mode) == std::end(known))
        return json(req, 400, {{"error", "unknown mode " + mode}});
      std::lock_guard lk(relay.mu);
      relay.mode = mode;
    }
    std::string action = j.value("action", "");
    if (action == "ping") {
      for (auto& s : relay.live()) s->ping(j.value("payload", ""));
    } else if (action == "close") {
      for (auto& s : relay.live()) s->close(j.value("code", uint16_t{1000}), j.value("reason", ""));
    } else if (!action.empty()) {
      return json(req, 400, {{"error", "unknown action " + action}});
    }
  } catch (const Json::exception& e) {
    return json(req, 400, {{"error", e.what()}});
  }
  return json(req, 200, {{"ok", true}});
}

}  // namespace

void registerRelay(Server& server, HubState& hub, const std::string& wgEndpoint) {
  // Lives as long as the server, which serves until the process ends.
  auto relay = std::make_shared<Relay>(hub, wgEndpoint);
  server.onUpgrade("/relay", [relay](Request req, Stream stream, Peer) {
    std::visit([&](auto& s) { serveRelay(*relay, std::move(req), std::move(s)); }, stream);
  });
  auto handler = [relay](const Request& req, const Peer& peer) { return control(*relay, req, peer); };
  server.route("GET", "/_control/relay", handler);
  server.route("POST", "/_control/relay", handler);
}

}  // namespace nolvane::devhub
