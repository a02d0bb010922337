// The relay client and the relay bind against the development hub's relay,
// over plain TCP and TLS, with a UDP echo socket standing in for the hub's
// WireGuard port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "wsrelay/client.h"
#include "wsrelay/frame.h"
#include "tunnel/relay_bind.h"
#include "support/devhub.h"
#include "support/udp_echo.h"
#include "wsrelay_rawserver.h"

using namespace nolvane;
using namespace nolvane::wsrelay;
using namespace nolvane::tunnel;
using namespace std::chrono_literals;

using nolvane::testing::UdpEcho;

namespace {

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::span<const uint8_t> bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}


class WsrelayDevhub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    echo_ = new UdpEcho("echo:");
    hub_ = new nolvane::testing::DevHub({"--tokens=good-token", "--wg-endpoint=127.0.0.1:" + std::to_string(echo_->port())});
    http_ = hub_->httpPort();
    https_ = hub_->httpsPort();
  }
  static void TearDownTestSuite() {
    delete hub_;
    delete echo_;
  }
  void TearDown() override { relay({{"mode", ""}}); }

  static Json relay(const Json& body = {}) {
    return body.is_null() ? hub_->control("/_control/relay") : hub_->control("/_control/relay", body.dump());
  }
  static std::string wsUrl() { return "ws://127.0.0.1:" + std::to_string(http_) + "/relay"; }
  static std::string wssUrl(const std::string& host = "127.0.0.1") {
    return "wss://" + host + ":" + std::to_string(https_) + "/relay";
  }
  static TlsConfig trustHub() { return TlsConfig{.caFile = hub_->caFile()}; }

  // Polls the relay's counters until pred holds (bounded).
  static Json waitStats(const std::function<bool(const Json&)>& pred) {
    Json s;
    for (int i = 0; i < 100; ++i) {
      s = relay();
      if (pred(s)) break;
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }

  static inline UdpEcho* echo_ = nullptr;
  static inline nolvane::testing::DevHub* hub_ = nullptr;
  static inline int http_ = 0, https_ = 0;
};

}  // namespace

TEST_F(WsrelayDevhub, DatagramsRoundTripOverTcpAndTls) {
  struct Case {
    std::string url;
    std::optional<TlsConfig> tls;
  } cases[] = {
      {wsUrl(), std::nullopt},
      {wssUrl(), trustHub()},
      {wssUrl("localhost"), trustHub()},
  };
  for (const auto& c : cases) {
    auto conn = dial(Context::background(), c.url, "good-token", c.tls);
    ASSERT_TRUE(conn) << c.url << ": " << conn.error().message();
    std::vector<std::string> sent = {"x", std::string(1420, 'w'), std::string(65000, 'J')};
    for (const auto& d : sent) ASSERT_TRUE((*conn)->writeBinary(bytes(d)));
    for (const auto& d : sent) {
      auto m = (*conn)->readBinary();
      ASSERT_TRUE(m) << c.url << ": " << m.error().message();
      EXPECT_EQ(text(*m), "echo:" + d) << c.url;
    }
    EXPECT_TRUE((*conn)->close()) << c.url;
  }
}

// Many messages in one write (split across TLS records and reads) each
// reach WireGuard as their own datagram, and the answers that pile up come
// back one message each, in order.
TEST_F(WsrelayDevhub, BatchesKeepOneMessagePerDatagram) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    auto conn = tls ? dial(Context::background(), wssUrl(), "good-token", trustHub())
                    : dial(Context::background(), wsUrl(), "good-token");
    ASSERT_TRUE(conn) << conn.error().message();
    std::vector<std::string> sent;
    for (size_t i = 0; i < 100; ++i) sent.push_back(std::string(1 + i * 137 % 1400, static_cast<char>('a' + i % 26)));
    // Runs of equal size leave the hub as one segmented send: a run longer
    // than one send, shorter tails, a longer datagram after a run, an empty one.
    for (size_t i = 0; i < 70; ++i) sent.push_back(std::string(1400, static_cast<char>('A' + i % 26)) + std::to_string(i));
    for (size_t len : {900, 1402, 1402, 7, 0, 1402}) sent.push_back(std::string(len, 'z'));
    std::vector<std::span<const uint8_t>> batch;
    for (const auto& d : sent) batch.push_back(bytes(d));
    ASSERT_TRUE((*conn)->writeBinaryBatch(batch));
    for (const auto& d : sent) {
      auto m = (*conn)->readBinary();
      ASSERT_TRUE(m) << m.error().message();
      ASSERT_EQ(text(*m), "echo:" + d);
    }
    EXPECT_TRUE((*conn)->close());
  }
}

// A WireGuard batch sent as one segmented datagram reaches the device as one
// message per datagram.
TEST_F(WsrelayDevhub, SegmentedBatchFromWireguardIsSplit) {
  auto conn = dial(Context::background(), wsUrl(), "good-token");
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->writeBinary(bytes("segments:20:1000")));
  for (size_t i = 0; i <= 20; ++i) {
    auto m = (*conn)->readBinary();
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(text(*m), i < 20 ? std::string(1000, static_cast<char>('a' + i)) : std::string(500, 'z')) << i;
  }
  EXPECT_TRUE((*conn)->close());
}

// Extra roots come the standard OpenSSL way, through SSL_CERT_FILE.
TEST_F(WsrelayDevhub, TrustFromSslCertFile) {
  ::setenv("SSL_CERT_FILE", hub_->caFile().c_str(), 1);
  auto conn = dial(Context::background(), wssUrl("localhost"), "good-token");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE((*conn)->close());
}

TEST_F(WsrelayDevhub, CertificateChecks) {
  std::string addr = "127.0.0.1:" + std::to_string(https_);
  struct Case {
    std::string url;
    std::optional<TlsConfig> tls;
    std::string want;
  } cases[] = {
      {wssUrl(), std::nullopt,
       "wsrelay: tls dial " + addr + ": tls: certificate verify failed: unable to get local issuer certificate"},
      {wssUrl(), TlsConfig{.serverName = "relay.nolvane.example", .caFile = hub_->caFile()},
       "wsrelay: tls dial " + addr + ": tls: certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    auto conn = dial(Context::background(), c.url, "good-token", c.tls);
    ASSERT_FALSE(conn) << c.url;
    EXPECT_EQ(conn.error().message(), c.want);
  }
}

TEST_F(WsrelayDevhub, UnknownTokenIsClosedByTheRelay) {
  Json before = relay();
  auto conn = dial(Context::background(), wsUrl(), "not-a-token");
  ASSERT_TRUE(conn) << conn.error().message();
  // A good token after a refused one must not open the relay.
  ASSERT_TRUE((*conn)->writeBinary(bytes("good-token")));
  auto m = (*conn)->readBinary();
  ASSERT_FALSE(m);
  EXPECT_TRUE(isEndOfStream(m.error())) << m.error().message();
  EXPECT_EQ((*conn)->closeReason(), "unknown token");
  EXPECT_TRUE((*conn)->close());
  Json after = relay();
  EXPECT_EQ(after["refused"].get<int64_t>(), before["refused"].get<int64_t>() + 1);
  EXPECT_EQ(after["accepted"], before["accepted"]);
}

TEST_F(WsrelayDevhub, RelayPingAndClose) {
  auto conn = dial(Context::background(), wssUrl(), "good-token", trustHub());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_EQ(waitStats([](const Json& s) { return s["sessions"] == 1; })["sessions"], 1);
  int64_t pongs = relay()["pongs"].get<int64_t>();

  relay({{"action", "ping"}, {"payload", "hub-ping-7"}});
  // The ping is ahead of the echo on the wire, so reading the echo answers it.
  ASSERT_TRUE((*conn)->writeBinary(bytes("after ping")));
  auto m = (*conn)->readBinary();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(text(*m), "echo:after ping");
  Json s = waitStats([&](const Json& s) { return s["pongs"].get<int64_t>() > pongs; });
  EXPECT_EQ(s["pongs"].get<int64_t>(), pongs + 1);
  EXPECT_EQ(s["last_pong"], "hub-ping-7");

  relay({{"action", "close"}, {"code", 1001}, {"reason", "hub maintenance"}});
  auto end = (*conn)->readBinary();
  ASSERT_FALSE(end);
  EXPECT_TRUE(isEndOfStream(end.error())) << end.error().message();
  EXPECT_EQ((*conn)->closeReason(), "hub maintenance");
  EXPECT_TRUE((*conn)->close());
  EXPECT_TRUE((*conn)->close());
  EXPECT_EQ(waitStats([](const Json& s) { return s["sessions"] == 0; })["sessions"], 0);
}

TEST_F(WsrelayDevhub, MisbehavingRelay) {
  struct Case {
    std::string mode;
    std::string dialError;  // empty: the dial succeeds and the read fails with readError
    std::string readError;
  } cases[] = {
      {"reject", "wsrelay: expected 101, got \"HTTP/1.1 403 Forbidden\"", ""},
      {"bad-accept", "wsrelay: bad Sec-WebSocket-Accept: got \"bm90IHRoZSByaWdodCBhbnN3ZXI=\" want ", ""},
      {"text", "", "wsrelay: unsupported opcode: 0x1"},
      {"big-ping", "", "wsrelay: control frame payload too large (126 > 125)"},
      {"masked", "", "wsrelay: server frame must not be masked"},
      {"rsv1", "", "wsrelay: reserved bits set (rsv=40)"},
      {"fragment", "", "wsrelay: fragmented frames not supported"},
  };
  for (const auto& c : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(c.mode + (tls ? " over TLS" : " over TCP"));
      relay({{"mode", c.mode}});
      auto conn = tls ? dial(Context::background(), wssUrl(), "good-token", trustHub())
                      : dial(Context::background(), wsUrl(), "good-token");
      if (!c.dialError.empty()) {
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().message().substr(0, c.dialError.size()), c.dialError);
        continue;
      }
      ASSERT_TRUE(conn) << conn.error().message();
      auto m = (*conn)->readBinary();
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.readError);
      EXPECT_TRUE((*conn)->close());
    }
  }
}

// Raw client frames the relay must refuse: each answered with a close frame
// carrying the code.
TEST_F(WsrelayDevhub, BadClientFramesAreClosed) {
  const uint8_t k[4] = {1, 2, 3, 4};
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    uint16_t code;
  } cases[] = {
      {"unmasked", {0x82, 0x01, 'x'}, 1002},
      {"fragment", {0x02, 0x81, k[0], k[1], k[2], k[3], 'x' ^ 1}, 1002},
      {"rsv1", {0xC2, 0x81, k[0], k[1], k[2], k[3], 'x' ^ 1}, 1002},
      {"opcode 3", {0x83, 0x81, k[0], k[1], k[2], k[3], 'x' ^ 1}, 1002},
      {"big ping", {0x89, 0xFE, 0, 126, k[0], k[1], k[2], k[3]}, 1002},
      {"too big", {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 1, k[0], k[1], k[2], k[3]}, 1009},
      {"text", {0x81, 0x81, k[0], k[1], k[2], k[3], 'x' ^ 1}, 1003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(http_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string out =
        "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: nolvane-relay-v1\r\n\r\n";
    std::vector<uint8_t> frames;
    std::span<const uint8_t> token[] = {bytes("good-token")};
    ASSERT_TRUE(appendFrames(frames, kOpcodeBinary, token, true));
    frames.insert(frames.end(), c.frame.begin(), c.frame.end());
    ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    // The upgrade answer, then everything the relay sends until it closes.
    std::string in;
    bool sentFrames = false;
    for (int i = 0; i < 100; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      if (!sentFrames && in.find("\r\n\r\n") != std::string::npos) {
        ASSERT_EQ(in.substr(0, 12), "HTTP/1.1 101");
        in.erase(0, in.find("\r\n\r\n") + 4);
        ASSERT_EQ(::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frames.size()));
        sentFrames = true;
      }
      if (sentFrames && in.size() >= 2 && in.size() >= 2u + (static_cast<uint8_t>(in[1]) & 0x7F)) break;
    }
    ::close(fd);
    ASSERT_TRUE(sentFrames);
    ASSERT_GE(in.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(in[0]), 0x88);
    EXPECT_EQ(static_cast<uint8_t>(in[2]) << 8 | static_cast<uint8_t>(in[3]), c.code);
  }
}

// The bind as the engine uses it: open authenticates, datagrams go through
// the hub's WireGuard port, and a re-open (the engine's re-bind) dials and
// authenticates again.
TEST_F(WsrelayDevhub, RelayBindRebinds) {
  int64_t accepted = relay()["accepted"].get<int64_t>();
  auto bind = makeWsRelayBind({.url = wssUrl("localhost"), .token = "good-token", .tls = trustHub()});
  for (int round = 0; round < 2; ++round) {
    auto opened = bind->open(51820);
    ASSERT_TRUE(opened) << opened.error().message();
    std::string datagram = "handshake initiation " + std::to_string(round);
    std::span<const uint8_t> batch[] = {bytes(datagram)};
    ASSERT_TRUE(bind->send(batch, kHubEndpoint));
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> packets[1] = {buf};
    size_t sizes[1] = {0};
    wg::Endpoint eps[1];
    auto n = opened->receivers[0](packets, sizes, eps);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(sizes[0])), "echo:" + datagram);
    EXPECT_EQ(eps[0].dstToString(), "wsrelay");
    ASSERT_TRUE(bind->close());
  }
  EXPECT_EQ(relay()["accepted"].get<int64_t>(), accepted + 2);
}

namespace {

// Reads through a server-side TLS object (blocking socket).
class SslReader : public ByteReader {
 public:
  explicit SslReader(SSL* ssl) : ssl_(ssl) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) != 1) return fail(endOfStream());
    return n;
  }

 private:
  SSL* ssl_;
};

// A TLS server on loopback with the hub's certificate in place of the
// relay: serve(), on the test's server thread, accepts one connection,
// answers the upgrade and reads the token; the test scripts the rest. The
// destructor frees the TLS objects and closes both sockets.
class TlsRelayPeer {
 public:
  // receiveBuffer > 0 shrinks the connection's receive buffer (a writer to
  // it backs up soon).
  explicit TlsRelayPeer(std::string certDir, int receiveBuffer = 0) : certDir_(std::move(certDir)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 1) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(lfd_);
      lfd_ = -1;
    }
    url_ = "wss://localhost:" + std::to_string(ntohs(sa.sin_port)) + "/relay";
  }
  ~TlsRelayPeer() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    if (lfd_ >= 0) ::close(lfd_);
  }
  TlsRelayPeer(const TlsRelayPeer&) = delete;
  TlsRelayPeer& operator=(const TlsRelayPeer&) = delete;

  bool listening() const { return lfd_ >= 0; }
  const std::string& url() const { return url_; }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

  bool serve() {
    fd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return false;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (certDir_ + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (certDir_ + "/server.key").c_str(), SSL_FILETYPE_PEM);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) return false;
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && SSL_read(ssl_, &c, 1) == 1) req += c;
    std::string answer = nolvane::wsrelay::testing::RawPeer::accept101(req);
    SSL_write(ssl_, answer.data(), static_cast<int>(answer.size()));
    SslReader r(ssl_);
    return bool(readFrame(r, true));  // the token
  }

 private:
  std::string certDir_, url_;
  int lfd_ = -1, fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace

// A write that times out part way through (the relay stopped reading) may
// still arrive later, whole, but never cut: what was encrypted is sent
// before anything written after it, so the TLS stream and the frames in it
// stay in step. The peer is a TLS server with the hub's certificate that
// takes the upgrade and the token, then reads nothing until told to.
TEST_F(WsrelayDevhub, TlsWriteDeadlineKeepsTheStreamInStep) {
  TlsRelayPeer peer(hub_->dir(), 64 * 1024);  // the writer backs up soon
  ASSERT_TRUE(peer.listening());
  std::promise<void> resume;
  std::vector<std::vector<uint8_t>> got;
  std::string serverEnd;
  std::thread server([&, go = resume.get_future()] {
    if (!peer.serve()) return;
    SslReader r(peer.ssl());
    go.wait_for(20s);
    for (;;) {
      auto f = readFrame(r, true);
      if (!f) {
        serverEnd = f.error().message();
        break;
      }
      if (f->opcode == kOpcodeClose) break;
      got.push_back(std::move(f->payload));
    }
  });

  auto conn = dial(Context::background(), peer.url(), "good-token", trustHub());
  if (!conn) resume.set_value();
  ASSERT_TRUE(conn) << conn.error().message();
  auto frame = [](size_t i) {
    std::vector<uint8_t> p(60000, static_cast<uint8_t>(i * 31));
    std::memcpy(p.data(), &i, sizeof i);
    return p;
  };
  // Bounded: 2000 frames (120 MB) would have gone.
  size_t timedOut = 0;
  ASSERT_TRUE((*conn)->setWriteDeadline(Clock::now() + 300ms));
  for (size_t i = 0; i < 2000 && !timedOut; ++i) {
    auto st = (*conn)->writeBinary(frame(i));
    if (!st) {
      EXPECT_TRUE(st.error().is(ErrorKind::Deadline)) << st.error().message();
      timedOut = i;
    }
  }
  ASSERT_GT(timedOut, 0u);
  EXPECT_FALSE((*conn)->isClosed());
  ASSERT_TRUE((*conn)->setWriteDeadline(Clock::time_point{}));
  resume.set_value();
  for (size_t i = timedOut + 1; i <= timedOut + 3; ++i) ASSERT_TRUE((*conn)->writeBinary(frame(i)));
  (void)(*conn)->close();
  server.join();

  // Every frame whole and in order: all before the time-out, the timed-out
  // one or not, all after it.
  EXPECT_EQ(serverEnd, "");
  std::vector<size_t> want;
  for (size_t i = 0; i <= timedOut + 3; ++i) want.push_back(i);
  std::vector<size_t> seen;
  for (const auto& p : got) {
    size_t i = 0;
    ASSERT_EQ(p.size(), 60000u);
    std::memcpy(&i, p.data(), sizeof i);
    ASSERT_TRUE(p == frame(i)) << "frame " << i << " changed";
    seen.push_back(i);
  }
  if (seen.size() == want.size() - 1) want.erase(want.begin() + static_cast<long>(timedOut));
  EXPECT_EQ(seen, want);
}

// Every TLS record already read ahead comes up in one receive (each frame
// here is a record of its own), and what ends the stream after them (a
// close notification, a cut record, a record that fails to decrypt) is
// reported after the frames before it, never in their place; nothing after
// a bad record ever comes up. The peer is a TLS server with the hub's
// certificate that encrypts into memory, so the bytes can be cut or altered
// before they are sent, all at once.
TEST_F(WsrelayDevhub, TlsRecordsReadAheadComeUpTogether) {
  enum class End { kCloseNotify, kCut, kCorrupt };
  constexpr size_t kFrames = 100;
  auto frame = [](size_t i) { return "frame " + std::to_string(i) + std::string(300, static_cast<char>('a' + i % 26)); };
  for (End end : {End::kCloseNotify, End::kCut, End::kCorrupt}) {
    SCOPED_TRACE(static_cast<int>(end));
    TlsRelayPeer peer(hub_->dir());
    ASSERT_TRUE(peer.listening());
    std::promise<void> sent, done;
    std::thread server([&, fin = done.get_future()] {
      if (peer.serve()) {
        SSL* ssl = peer.ssl();
        BIO* mem = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, mem);
        auto record = [&](const std::string& m) {
          MemoryWriter w;
          (void)writeFrame(w, kOpcodeBinary, bytes(m), false);
          SSL_write(ssl, w.bytes.data(), static_cast<int>(w.bytes.size()));
          std::vector<uint8_t> out(static_cast<size_t>(BIO_pending(mem)));
          BIO_read(mem, out.data(), static_cast<int>(out.size()));
          return out;
        };
        std::vector<uint8_t> wire;
        for (size_t i = 0; i < kFrames; ++i) {
          auto r = record(frame(i));
          wire.insert(wire.end(), r.begin(), r.end());
        }
        auto bad = record("never seen");
        switch (end) {
          case End::kCloseNotify:
            SSL_shutdown(ssl);
            bad.resize(static_cast<size_t>(BIO_pending(mem)));
            BIO_read(mem, bad.data(), static_cast<int>(bad.size()));
            break;
          case End::kCut:  // and the connection ends
            bad.resize(bad.size() - 10);
            break;
          case End::kCorrupt:
            bad[bad.size() - 3] ^= 0x40;  // in the tag
            for (int i = 0; i < 3; ++i) {
              auto r = record("after the bad record");
              bad.insert(bad.end(), r.begin(), r.end());
            }
            break;
        }
        wire.insert(wire.end(), bad.begin(), bad.end());
        ::send(peer.fd(), wire.data(), wire.size(), MSG_NOSIGNAL);
        if (end == End::kCut) ::shutdown(peer.fd(), SHUT_WR);
      }
      sent.set_value();
      fin.wait_for(20s);
    });

    auto bind = makeWsRelayBind({.url = peer.url(), .token = "good-token", .tls = trustHub()});
    auto opened = bind->open(0);
    sent.get_future().wait();
    if (!opened) done.set_value();
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<std::vector<uint8_t>> bufs(256, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> packets(bufs.begin(), bufs.end());
    std::vector<size_t> sizes(bufs.size());
    std::vector<wg::Endpoint> eps(bufs.size());
    auto n = opened->receivers[0](packets, sizes, eps);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, kFrames);
    for (size_t i = 0; i < *n; ++i)
      EXPECT_EQ(std::string(bufs[i].begin(), bufs[i].begin() + static_cast<long>(sizes[i])), frame(i));
    for (int i = 0; i < 2; ++i) {
      auto again = opened->receivers[0](packets, sizes, eps);
      EXPECT_FALSE(again) << "a frame came up after the end: " << *again;
    }
    done.set_value();
    (void)bind->close();
    server.join();
  }
}
