#include "relay.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json.h"
#include "base/udp_gso.h"
#include "base/xor_mask.h"
#include "wsrelay/frame.h"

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

  void count(int64_t Stats::*field, int64_t n = 1) {
    std::lock_guard lk(mu);
    stats.*field += n;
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

// What a session's TLS object reads from and writes to once the session
// drives it (RelaySession::takeOverTls).
struct TlsIo {
  int fd = -1;
  std::string preface;  // read before the socket
  wsrelay::FrameBuffer* out = nullptr;
};

BIO_METHOD* tlsBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay session");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) {
      BIO_clear_retry_flags(b);
      auto* out = static_cast<TlsIo*>(BIO_get_data(b))->out;
      out->insert(out->end(), data, data + len);
      return len;
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int len) {
      BIO_clear_retry_flags(b);
      auto* io = static_cast<TlsIo*>(BIO_get_data(b));
      if (!io->preface.empty()) {
        int n = std::min(len, static_cast<int>(io->preface.size()));
        std::memcpy(data, io->preface.data(), static_cast<size_t>(n));
        io->preface.erase(0, static_cast<size_t>(n));
        return n;
      }
      ssize_t n = ::recv(io->fd, data, static_cast<size_t>(len), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
      return static_cast<int>(n);
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// A session frames its own traffic after beast has answered the upgrade:
// whatever arrived in one read goes to WireGuard in one sendmmsg, and every
// datagram waiting on the UDP socket goes to the device in one write (one TLS
// record when it fits), so the bench's hub side is not the relay's limit.
// The frames are the relay's: one unfragmented binary message per datagram.
template <class S>
class RelaySession : public Session, public std::enable_shared_from_this<RelaySession<S>> {
 public:
  RelaySession(Relay& relay, asio::io_context& io, S stream, std::string mode)
      : relay_(relay),
        stream_(std::move(stream)),
        strand_(asio::make_strand(io)),
        udp_(strand_),
        authTimer_(strand_),
        mode_(std::move(mode)),
        rbuf_(kReadBuffer) {}

  // Runs the upgrade on the calling thread; false when it failed.
  bool accept(const Request& req) {
    websocket::stream<S&> ws(stream_);
    ws.set_option(websocket::stream_base::decorator([mode = mode_](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, kSubprotocol);
      if (mode == "bad-accept") res.set(http::field::sec_websocket_accept, "bm90IHRoZSByaWdodCBhbnN3ZXI=");
    }));
    beast::error_code ec;
    ws.accept(req, ec);
    if (ec) return false;
    if constexpr (std::is_same_v<S, TlsStream>) takeOverTls();
    return true;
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
      if (self->done_ || self->closing_) return;
      std::string_view p(payload);
      self->queue(kPing, p.substr(0, kMaxControl));
      self->pump();
    });
  }

  void close(uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, code, reason = std::move(reason)] { self->closeWith(code, reason); });
  }

 private:
  static constexpr uint8_t kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
  static constexpr size_t kMaxControl = 125;
  // Room for several whole frames of the largest size.
  static constexpr size_t kReadBuffer = 4 * (kMaxMessage + 14);
  // Datagrams from WireGuard wait at most this much for a slow device; more
  // are dropped, as a full UDP queue would.
  static constexpr size_t kMaxPending = 4 << 20;
  static constexpr size_t kUdpBatch = 64;
  // Bytes of one segmented send: under the largest UDP payload.
  static constexpr size_t kMaxGsoBytes = 65000;

  // The close frame goes out, after which nothing more is sent; the read
  // loop waits for the peer's echo (or, with finishAfter, the write ends it).
  void closeWith(uint16_t code, std::string_view reason, bool finishAfter = false) {
    if (done_ || closing_) return;
    closing_ = true;
    finishAfterWrite_ = finishAfter;
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload += reason.substr(0, kMaxControl - 2);
    queue(kClose, payload);
    pump();
  }

  // Callers keep control payloads within 125 bytes and datagrams within a
  // frame; a frame that could not be written would end the session.
  void queue(uint8_t opcode, std::string_view payload) {
    std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    if (!wsrelay::appendFrames(pending_, opcode, std::span(&p, 1), false)) finish();
  }

  // Frames queued for the device go out once the previous output is sent.
  // Over TLS all of them are encrypted at once and leave in as few sends as
  // the socket allows.
  void pump() {
    if (writing_ || done_) return;
    if (!pending_.empty()) {
      if constexpr (std::is_same_v<S, TlsStream>) {
        // Record by record (the stream allows partial writes); the BIO
        // takes everything.
        for (size_t done = 0, n = 0; done < pending_.size(); done += n)
          if (SSL_write_ex(stream_.native_handle(), pending_.data() + done, pending_.size() - done, &n) != 1)
            return finish();
        pending_.clear();
      } else if (out_.empty()) {
        out_.swap(pending_);
      } else {
        out_.insert(out_.end(), pending_.begin(), pending_.end());
        pending_.clear();
      }
    }
    if (out_.size() == outSent_) {
      out_.clear();
      outSent_ = 0;
      if (finishAfterWrite_) finish();
      return;
    }
    writing_ = true;
    flushOut();
  }

  void flushOut() {
    while (outSent_ < out_.size()) {
      ssize_t n = ::send(fd(), out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        outSent_ += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return finish();
      auto self = this->shared_from_this();
      return socket().async_wait(tcp::socket::wait_write, asio::bind_executor(strand_, [self](beast::error_code ec) {
                                   if (self->done_) return;
                                   if (ec) return self->finish();
                                   self->flushOut();
                                 }));
    }
    writing_ = false;
    out_.clear();
    outSent_ = 0;
    pump();
  }

  // Waits for the device's bytes, unless some may be waiting already (a
  // full buffer cut the last drain short, or TLS holds read-ahead).
  void read() {
    if (rstart_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
      rend_ -= rstart_;
      rstart_ = 0;
    }
    auto self = this->shared_from_this();
    auto handler = asio::bind_executor(strand_, [self](beast::error_code ec = {}) {
      if (self->done_) return;
      if (ec) return self->finish();
      if (!self->drain()) return self->finish();
      if (self->onBytes()) self->read();
    });
    if (!drained_) return asio::post(handler);
    socket().async_wait(tcp::socket::wait_read, handler);
  }

  // Reads all the device has sent so far (up to the buffer), so that one
  // wake-up carries many frames and one batch towards WireGuard. False at
  // the end of the stream or on an error.
  bool drain() {
    drained_ = false;
    while (rend_ < rbuf_.size()) {
      size_t n = 0;
      if constexpr (std::is_same_v<S, TlsStream>) {
        SSL* ssl = stream_.native_handle();
        ERR_clear_error();
        if (SSL_read_ex(ssl, rbuf_.data() + rend_, rbuf_.size() - rend_, &n) != 1) {
          if (SSL_get_error(ssl, 0) != SSL_ERROR_WANT_READ) return false;
          drained_ = true;
          break;
        }
      } else {
        ssize_t r = ::recv(fd(), rbuf_.data() + rend_, rbuf_.size() - rend_, MSG_DONTWAIT);
        if (r == 0) return false;
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
          drained_ = true;
          break;
        }
        n = static_cast<size_t>(r);
      }
      rend_ += n;
    }
    // Anything a read produced for the device (a TLS key update) goes out.
    if (!out_.empty() && !writing_) {
      writing_ = true;
      flushOut();
    }
    return true;
  }

  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }
  int fd() { return socket().native_handle(); }

  // After the upgrade the session drives TLS itself on the socket: reads
  // drain the socket with read-ahead, writes queue in out_. Bytes the
  // upgrade's reads left in the old transport are read first.
  void takeOverTls() {
    SSL* ssl = stream_.native_handle();
    BIO* old = SSL_get_rbio(ssl);
    tls_.fd = fd();
    tls_.out = &out_;
    size_t left = BIO_ctrl_pending(old);
    tls_.preface.resize(left);
    if (left > 0) BIO_read(old, tls_.preface.data(), static_cast<int>(left));
    BIO* bio = BIO_new(tlsBioMethod());
    BIO_set_data(bio, &tls_);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_read_ahead(ssl, 1);
  }

  // Handles every whole frame in the buffer; false when the session is over
  // or the stream is out of step.
  bool onBytes() {
    toWg_.clear();
    bool more = true;
    while (more) {
      const uint8_t* p = rbuf_.data() + rstart_;
      size_t have = rend_ - rstart_;
      if (have < 2) break;
      bool fin = p[0] & 0x80;
      uint8_t opcode = p[0] & 0x0F;
      uint64_t length = p[1] & 0x7F;
      size_t head = 2;
      if (length >= 126) {
        size_t n = length == 126 ? 2 : 8;
        if (have < head + n) break;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = length << 8 | p[head + i];
        head += n;
      }
      const char* bad = nullptr;
      uint16_t code = 1002;  // protocol error
      if (p[0] & 0x70) {
        bad = "reserved bits set";
      } else if (!(p[1] & 0x80)) {
        bad = "client frames must be masked";
      } else if (opcode != kText && opcode != kBinary && opcode < kClose) {
        bad = fin ? "unknown opcode" : "fragmented messages not supported";
      } else if (opcode > kPong) {
        bad = "unknown opcode";
      } else if (!fin) {
        bad = "fragmented messages not supported";
      } else if (opcode >= kClose && length > kMaxControl) {
        bad = "control frame too large";
      } else if (length > kMaxMessage) {
        bad = "message too big";
        code = 1009;
      }
      if (bad) {
        sendToWg();
        closeWith(code, bad, true);
        return false;
      }
      head += 4;
      if (have < head + length) break;
      uint8_t* payload = rbuf_.data() + rstart_ + head;
      xorMask(payload, payload, static_cast<size_t>(length), p + head - 4);
      rstart_ += head + static_cast<size_t>(length);
      more = onFrame(opcode, std::span(payload, static_cast<size_t>(length)));
    }
    sendToWg();
    return more;
  }

  bool onFrame(uint8_t opcode, std::span<uint8_t> payload) {
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    switch (opcode) {
      case kClose:
        // Our own close answered, or the peer's echoed: either way the end.
        if (closing_) {
          finish();
          return false;
        }
        closing_ = true;
        finishAfterWrite_ = true;
        queue(kClose, text.substr(0, std::min<size_t>(text.size(), 2)));
        pump();
        return false;
      case kPing:
        if (!closing_) {
          queue(kPong, text);
          pump();
        }
        return true;
      case kPong: {
        std::lock_guard lk(relay_.mu);
        ++relay_.stats.pongs;
        relay_.stats.lastPong = std::string(text);
        return true;
      }
      default:
        break;
    }
    if (closing_) return true;  // nothing counts once closing, not even a second token
    if (opcode != kBinary) {
      closeWith(static_cast<uint16_t>(websocket::close_code::unknown_data), "binary messages only");
      return true;
    }
    if (!authed_) return authenticate(std::string(text));
    toWg_.push_back(payload);
    return true;
  }

  // The datagrams read in one go leave in one sendmmsg. Runs of equal size
  // (the last may be shorter) go as one segmented send, which the local
  // WireGuard socket takes whole when it coalesces reads (no per-datagram
  // work on either side of loopback).
  void sendToWg() {
    if (toWg_.empty()) return;
    if (!udp_.is_open()) return toWg_.clear();
    std::array<mmsghdr, kUdpBatch> msgs{};
    std::array<iovec, kUdpBatch> iov{};
    std::array<UdpSegmentControl, kUdpBatch> control{};
    int64_t sent = 0;
    for (size_t at = 0; at < toWg_.size();) {
      // One message per run, at most kUdpBatch datagrams in all.
      size_t n = 0, i = at;
      while (i < toWg_.size() && i - at < kUdpBatch) {
        size_t first = i, seg = toWg_[i].size(), bytes = 0;
        do {
          iov[i - at] = {toWg_[i].data(), toWg_[i].size()};
          bytes += toWg_[i].size();
          ++i;
        } while (gso_ && i < toWg_.size() && i - at < kUdpBatch && toWg_[i - 1].size() == seg &&
                 toWg_[i].size() <= seg && toWg_[i].size() > 0 && bytes + toWg_[i].size() <= kMaxGsoBytes);
        mmsghdr& m = msgs[n];
        m = {};
        m.msg_hdr.msg_iov = &iov[first - at];
        m.msg_hdr.msg_iovlen = i - first;
        if (i - first > 1) setUdpSegment(m.msg_hdr, control[n], static_cast<uint16_t>(seg));
        ++n;
      }
      for (size_t k = 0; k < n;) {
        int r = ::sendmmsg(udp_.native_handle(), &msgs[k], static_cast<unsigned>(n - k), MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && gso_ && msgs[k].msg_hdr.msg_iovlen > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
          // No segmentation offload on this path: one datagram per message
          // from here on, starting again at this run.
          gso_ = false;
          break;
        }
        // A closed WireGuard port (an ICMP error) or a full queue just loses
        // that message.
        size_t done = r <= 0 ? 1 : static_cast<size_t>(r);
        for (size_t j = k; j < k + done; ++j) {
          if (r > 0) sent += static_cast<int64_t>(msgs[j].msg_hdr.msg_iovlen);
          at += msgs[j].msg_hdr.msg_iovlen;
        }
        k += done;
      }
    }
    toWg_.clear();
    if (sent > 0) relay_.count(&Stats::toWg, sent);
  }

  bool authenticate(const std::string& token) {
    if (!relay_.hub.hasToken(token)) {
      relay_.count(&Stats::refused);
      closeWith(static_cast<uint16_t>(websocket::close_code::policy_error), "unknown token");
      return true;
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
      // Bursts from WireGuard wait here while the device's write is out.
      if (!ec) udp_.set_option(udp::socket::receive_buffer_size(1 << 20), ec);
      // A local WireGuard's segmented sends arrive whole (cut up in fromWg);
      // without kernel support, one datagram per read.
      int one = 1;
      if (!ec) ::setsockopt(udp_.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof one);
    }
    if (ec || results.empty()) {
      closeWith(static_cast<uint16_t>(websocket::close_code::internal_error), "wireguard port unreachable");
      return true;
    }
    receiveDatagram();
    if (auto raw = faultFrame(mode_)) {
      pending_.insert(pending_.end(), raw->begin(), raw->end());
      pump();
    }
    return true;
  }

  void receiveDatagram() {
    auto self = this->shared_from_this();
    udp_.async_wait(udp::socket::wait_read, asio::bind_executor(strand_, [self](beast::error_code ec) {
                      if (self->done_ || ec == asio::error::operation_aborted) return;
                      if (!ec) self->fromWg();
                      self->receiveDatagram();
                    }));
  }

  // Every datagram queued on the UDP socket (up to a batch of reads) goes
  // out together; a coalesced read is cut back into its datagrams at the
  // segment size the kernel reports.
  void fromWg() {
    int64_t count = 0;
    for (size_t i = 0; i < kUdpBatch; ++i) {
      iovec iov{ubuf_.data(), ubuf_.size()};
      UdpGroControl control{};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.buf;
      msg.msg_controllen = sizeof control.buf;
      ssize_t r = ::recvmsg(udp_.native_handle(), &msg, MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // ICMP errors on a connected socket are not fatal; a cut datagram is lost.
      if (r < 0 || (msg.msg_flags & MSG_TRUNC)) continue;
      size_t n = static_cast<size_t>(r), seg = udpGroSegment(msg, n);
      size_t at = 0;
      do {
        size_t len = std::min(seg, n - at);
        if (!closing_ && pending_.size() + len <= kMaxPending) {
          queue(kBinary, std::string_view(reinterpret_cast<const char*>(ubuf_.data() + at), len));
          ++count;
        }
        at += len;
      } while (at < n);
    }
    relay_.count(&Stats::fromWg, count);
    pump();
  }

  void finish() {
    if (done_) return;
    beast::error_code ec;
    authTimer_.cancel();
    udp_.close(ec);
    beast::get_lowest_layer(stream_).close(ec);
    done_ = true;
  }

  Relay& relay_;
  S stream_;
  asio::strand<asio::io_context::executor_type> strand_;
  udp::socket udp_;
  asio::steady_timer authTimer_;
  std::string mode_;
  std::vector<uint8_t> rbuf_;
  size_t rstart_ = 0, rend_ = 0;
  std::vector<std::span<uint8_t>> toWg_;  // payloads in rbuf_, unmasked
  std::array<uint8_t, kMaxMessage> ubuf_{};
  wsrelay::FrameBuffer pending_;  // frames for the device, queued
  wsrelay::FrameBuffer out_;      // bytes for the device being sent (over TLS: encrypted)
  size_t outSent_ = 0;   // of out_
  bool drained_ = false;  // the last drain found nothing more to read
  TlsIo tls_;
  bool gso_ = true;  // segmented sends towards WireGuard, until the kernel refuses one
  bool authed_ = false, writing_ = false, closing_ = false, finishAfterWrite_ = false;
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
