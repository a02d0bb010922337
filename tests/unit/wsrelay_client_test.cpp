// The relay client against a raw loopback server: the upgrade request on
// the wire, status-line and accept-header variants, control frames, close.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "wsrelay/client.h"
#include "wsrelay/url.h"
#include "base/format.h"
#include "wsrelay_rawserver.h"

using namespace nolvane;
using namespace nolvane::wsrelay;
using nolvane::wsrelay::testing::RawPeer;
using nolvane::wsrelay::testing::RawServer;
using namespace std::chrono_literals;

namespace {

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::span<const uint8_t> bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Result<std::shared_ptr<Conn>> dial(const std::string& url, const std::string& token = "tok-1") {
  return wsrelay::dial(Context::background(), url, token);
}

}  // namespace

// The request is exactly the documented lines; the first frame is the
// token, masked, with nothing added.
TEST(WsrelayClient, UpgradeRequestAndTokenOnTheWire) {
  struct Case {
    std::string rest;    // appended to ws://127.0.0.1:PORT
    std::string target;  // request target expected
  } cases[] = {
      {"", "/"},
      {"/relay", "/relay"},
      {"/relay?a=1&b=two", "/relay?a=1&b=two"},
      {"/relay?", "/relay?"},
      {"/r%20x#frag", "/r%20x"},
  };
  for (const auto& c : cases) {
    std::string request;
    std::optional<Frame> first;
    RawServer srv([&](RawPeer& p) {
      request = p.readRequest();
      p.send(RawPeer::accept101(request));
      if (auto f = p.readClientFrame()) first = *f;
    });
    std::string host = "127.0.0.1:" + std::to_string(srv.port());
    std::string url = "ws://" + (c.rest == "/relay" ? "user:pw@" : std::string()) + host + c.rest;
    auto conn = dial(url, "device token \x01 bytes");
    ASSERT_TRUE(conn) << url << ": " << conn.error().message();
    srv.join();
    std::string key = RawPeer::header(request, "Sec-WebSocket-Key");
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(request, "GET " + c.target + " HTTP/1.1\r\nHost: " + host +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                           "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: nolvane-relay-v1\r\n\r\n");
    ASSERT_TRUE(first) << url;
    EXPECT_EQ(first->opcode, kOpcodeBinary);
    EXPECT_EQ(text(first->payload), "device token \x01 bytes");
    EXPECT_EQ((*conn)->remoteAddr(), host);
  }
}

TEST(WsrelayClient, DefaultPortsAndDialErrors) {
  // Nothing listens on these loopback ports in the test machine's normal
  // state; the refusal names the address that was dialled.
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"ws://127.0.0.1/relay", "wsrelay: tcp dial 127.0.0.1:80: connect: connection refused"},
      {"http://127.0.0.1", "wsrelay: tcp dial 127.0.0.1:80: connect: connection refused"},
      {"wss://127.0.0.1/relay", "wsrelay: tls dial 127.0.0.1:443: connect: connection refused"},
      {"wss://[::1]/relay", "wsrelay: tls dial [::1]:443: connect: connection refused"},
      {"ws://127.0.0.1:1/relay", "wsrelay: tcp dial 127.0.0.1:1: connect: connection refused"},
      {"relay.example/x", "wsrelay: parse \"relay.example/x\": missing protocol scheme"},
      {"ws://127.0.0.1:http/", "wsrelay: parse \"ws://127.0.0.1:http/\": invalid port \":http\" after host"},
      {"ws://127.0.0.1:99999/", "wsrelay: parse \"ws://127.0.0.1:99999/\": invalid port \"99999\""},
      {"ws:///relay", "wsrelay: parse \"ws:///relay\": missing host"},
      {"ws://host .example/", "wsrelay: parse \"ws://host .example/\": invalid character \" \" in URL"},
  };
  for (const auto& c : cases) {
    auto conn = dial(c.url);
    ASSERT_FALSE(conn) << c.url;
    EXPECT_EQ(conn.error().message(), c.want);
  }
}

TEST(WsrelayClient, StatusLineVariants) {
  struct Case {
    std::string status;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\n", nullptr},
      {"HTTP/1.0 101 OK\r\n", nullptr},
      {"HTTP/1.1 101 \n", nullptr},
      {"HTTP/1.1 101\r\n", "wsrelay: expected 101, got \"HTTP/1.1 101\""},
      {"HTTP/1.1 401 Unauthorized\r\n", "wsrelay: expected 101, got \"HTTP/1.1 401 Unauthorized\""},
      {"HTTP/1.1 403 Forbidden\r\n", "wsrelay: expected 101, got \"HTTP/1.1 403 Forbidden\""},
      {"HTTP/2 101 \r\n", "wsrelay: expected 101, got \"HTTP/2 101\""},
      {"http/1.1 101 Switching\r\n", "wsrelay: expected 101, got \"http/1.1 101 Switching\""},
      {"  HTTP/1.1 101 x\r\n", "wsrelay: expected 101, got \"HTTP/1.1 101 x\""},
      {"", "wsrelay: read status: EOF"},
      {"HTTP/1.1 101 Switching", "wsrelay: read status: unexpected EOF"},
  };
  for (const auto& c : cases) {
    bool complete = !c.status.empty() && c.status.back() == '\n';
    RawServer srv([&](RawPeer& p) {
      std::string ok = RawPeer::accept101(p.readRequest());
      if (!complete) {
        // The stream ends inside the status line.
        p.send(c.status);
        ::shutdown(p.fd(), SHUT_WR);
        return;
      }
      p.send(c.status + ok.substr(ok.find('\n') + 1));
      (void)p.readClientFrame();
    });
    auto conn = dial(srv.url());
    if (!c.want) {
      EXPECT_TRUE(conn) << c.status << ": " << conn.error().message();
      continue;
    }
    ASSERT_FALSE(conn) << c.status;
    EXPECT_EQ(conn.error().message(), c.want);
  }
}

TEST(WsrelayClient, AcceptHeaderVariants) {
  const std::string good = "{good}";
  struct Case {
    std::vector<std::string> headers;  // {good} stands for the right accept value
    bool ok;
  } cases[] = {
      {{"Sec-WebSocket-Accept: {good}"}, true},
      {{"sec-websocket-accept: {good}"}, true},
      {{"SEC-WEBSOCKET-ACCEPT:{good}"}, true},
      {{"Sec-WebSocket-Accept: \t {good} \t"}, true},
      {{" Sec-WebSocket-Accept : {good}"}, true},
      {{"no colon here", "Sec-WebSocket-Accept: {good}"}, true},
      {{"Sec-WebSocket-Accept: wrong", "Sec-WebSocket-Accept: {good}"}, true},
      {{"Sec-WebSocket-Accept: {good}", "Sec-WebSocket-Accept: wrong"}, false},
      {{"Sec-WebSocket-Accept: {good}x"}, false},
      {{"Sec-WebSocket-Accept: {good}, {good}"}, false},
      {{"X-Sec-WebSocket-Accept: {good}"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string want;
    RawServer srv([&](RawPeer& p) {
      std::string req = p.readRequest();
      want = computeAccept(RawPeer::header(req, "Sec-WebSocket-Key"));
      std::string resp = "HTTP/1.1 101 Switching Protocols\r\n";
      for (auto h : c.headers) {
        for (size_t pos; (pos = h.find(good)) != std::string::npos;) h.replace(pos, good.size(), want);
        resp += h + "\r\n";
      }
      p.send(resp + "\r\n");
      (void)p.readClientFrame();
    });
    auto conn = dial(srv.url());
    srv.join();
    std::string trace = c.headers.empty() ? "(none)" : c.headers[0];
    if (c.ok) {
      EXPECT_TRUE(conn) << trace << ": " << conn.error().message();
      continue;
    }
    ASSERT_FALSE(conn) << trace;
    std::string got;
    for (auto h : c.headers) {
      if (h.rfind("Sec-WebSocket-Accept", 0) != 0) continue;
      for (size_t pos; (pos = h.find(good)) != std::string::npos;) h.replace(pos, good.size(), want);
      got = trimSpace(h.substr(h.find(':') + 1));
    }
    EXPECT_EQ(conn.error().message(),
              "wsrelay: bad Sec-WebSocket-Accept: got \"" + got + "\" want \"" + want + "\"");
  }
}

// Frames that arrive in the same segment as the 101 answer are not lost.
TEST(WsrelayClient, BytesAfterTheUpgradeAreKept) {
  RawServer srv([](RawPeer& p) {
    std::string resp = RawPeer::accept101(p.readRequest());
    MemoryWriter w;
    std::string a = "first datagram", b(3000, 'x');
    (void)writeFrame(w, kOpcodeBinary, bytes(a), false);
    (void)writeFrame(w, kOpcodeBinary, bytes(b), false);
    p.send(resp + std::string(w.bytes.begin(), w.bytes.end()));
    (void)p.readClientFrame();
  });
  auto conn = dial(srv.url());
  ASSERT_TRUE(conn) << conn.error().message();
  auto m1 = (*conn)->readBinary();
  auto m2 = (*conn)->readBinary();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(text(*m1), "first datagram");
  EXPECT_EQ(text(*m2), std::string(3000, 'x'));
}

// Binary in both directions; pings answered with pongs before the next
// message is returned; pongs skipped.
TEST(WsrelayClient, DatagramsPingAndPong) {
  std::vector<Frame> seen;
  RawServer srv([&](RawPeer& p) {
    p.send(RawPeer::accept101(p.readRequest()));
    for (int i = 0; i < 2; ++i)
      if (auto f = p.readClientFrame()) seen.push_back(*f);  // token, datagram
    p.sendFrame(kOpcodePing, "are you there");
    p.sendFrame(kOpcodePong, "unsolicited");
    p.sendFrame(kOpcodePing, "");
    p.sendFrame(kOpcodeBinary, "reply");
    for (int i = 0; i < 2; ++i)
      if (auto f = p.readClientFrame()) seen.push_back(*f);  // two pongs
  });
  auto conn = dial(srv.url());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->writeBinary(bytes("hello hub")));
  auto m = (*conn)->readBinary();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(text(*m), "reply");
  srv.join();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(text(seen[0].payload), "tok-1");
  EXPECT_EQ(seen[1].opcode, kOpcodeBinary);
  EXPECT_EQ(text(seen[1].payload), "hello hub");
  EXPECT_EQ(seen[2].opcode, kOpcodePong);
  EXPECT_EQ(text(seen[2].payload), "are you there");
  EXPECT_EQ(seen[3].opcode, kOpcodePong);
  EXPECT_EQ(text(seen[3].payload), "");
}

// The relay's close frame is echoed byte for byte, its reason kept, and
// the read reports the end; the owner's Close then sends 1000 once.
TEST(WsrelayClient, CloseEchoReasonAndDoubleClose) {
  struct Case {
    std::string payload;
    std::string reason;
  } cases[] = {
      {std::string("\x03\xe8", 2) + "going away now", "going away now"},
      {std::string("\x03\xe9", 2), ""},
      {"", ""},
      {"\x03", ""},
  };
  for (const auto& c : cases) {
    std::vector<Frame> seen;
    bool ended = false;
    RawServer srv([&](RawPeer& p) {
      p.send(RawPeer::accept101(p.readRequest()));
      (void)p.readClientFrame();
      p.sendFrame(kOpcodeClose, c.payload);
      for (;;) {
        auto f = p.readClientFrame();
        if (!f) {
          ended = isEndOfStream(f.error());
          break;
        }
        seen.push_back(*f);
      }
    });
    auto conn = dial(srv.url());
    ASSERT_TRUE(conn) << conn.error().message();
    auto m = (*conn)->readBinary();
    ASSERT_FALSE(m);
    EXPECT_TRUE(isEndOfStream(m.error())) << m.error().message();
    EXPECT_EQ((*conn)->closeReason(), c.reason);
    // Writes still reach the relay until the owner closes.
    EXPECT_TRUE((*conn)->writeBinary(bytes("late")));
    EXPECT_TRUE((*conn)->close());
    EXPECT_TRUE((*conn)->close());
    EXPECT_TRUE((*conn)->closeWith(1001, "again"));
    srv.join();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].opcode, kOpcodeClose);
    EXPECT_EQ(text(seen[0].payload), c.payload);
    EXPECT_EQ(text(seen[1].payload), "late");
    EXPECT_EQ(seen[2].opcode, kOpcodeClose);
    EXPECT_EQ(text(seen[2].payload), std::string("\x03\xe8", 2));
    EXPECT_TRUE(ended);
    auto after = (*conn)->writeBinary(bytes("x"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "use of closed network connection");
  }
}

// The code and reason go out big-endian in one close frame; code 0 sends
// a close frame with no payload.
TEST(WsrelayClient, CloseWithCodeAndReason) {
  struct Case {
    uint16_t code;
    std::string reason;
    std::string payload;
  } cases[] = {
      {4000, "bye", std::string("\x0f\xa0", 2) + "bye"},
      {0, "ignored", ""},
  };
  for (const auto& c : cases) {
    std::vector<Frame> seen;
    RawServer srv([&](RawPeer& p) {
      p.send(RawPeer::accept101(p.readRequest()));
      for (int i = 0; i < 2; ++i)
        if (auto f = p.readClientFrame()) seen.push_back(*f);
    });
    auto conn = dial(srv.url());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->closeWith(c.code, c.reason));
    srv.join();
    ASSERT_EQ(seen.size(), 2u) << c.code;
    EXPECT_EQ(seen[1].opcode, kOpcodeClose) << c.code;
    EXPECT_EQ(text(seen[1].payload), c.payload) << c.code;
  }
}

TEST(WsrelayClient, BadServerFramesFailReadBinary) {
  struct Case {
    std::vector<uint8_t> frame;
    const char* want;
  } cases[] = {
      {{0x82, 0x83, 1, 2, 3, 4, 0, 0, 0}, "wsrelay: server frame must not be masked"},
      {{0x81, 0x02, 'h', 'i'}, "wsrelay: unsupported opcode: 0x1"},
      {{0x80, 0x00}, "wsrelay: unsupported opcode: 0x0"},
      {{0x02, 0x01, 'a'}, "wsrelay: fragmented frames not supported"},
      {{0xC2, 0x00}, "wsrelay: reserved bits set (rsv=40)"},
      {{0x89, 126, 0, 126}, "wsrelay: control frame payload too large (126 > 125)"},
      {{0x82, 127, 0, 0, 0, 0, 0, 1, 0, 1}, "wsrelay: frame payload exceeds maxFrameSize"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> sawEnd{false};
    RawServer srv([&](RawPeer& p) {
      p.send(RawPeer::accept101(p.readRequest()));
      (void)p.readClientFrame();
      p.send(c.frame);
      p.sendFrame(kOpcodeBinary, "after");
      sawEnd = p.seesEnd();
    });
    auto conn = dial(srv.url());
    ASSERT_TRUE(conn);
    auto m = (*conn)->readBinary();
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().message(), c.want);
    // The stream is out of step after a bad frame: the connection is closed,
    // and nothing that follows it ("after") is taken for a message.
    EXPECT_TRUE((*conn)->isClosed()) << c.want;
    auto again = (*conn)->readBinary();
    ASSERT_FALSE(again) << c.want;
    EXPECT_TRUE(again.error().is(ErrorKind::Closed)) << again.error().message();
    EXPECT_FALSE((*conn)->writeBinary(bytes("after the error"))) << c.want;
    srv.join();
    EXPECT_TRUE(sawEnd) << c.want << ": the relay did not see the connection end";
  }
}

TEST(WsrelayClient, RelayDroppingTheConnectionIsEndOfStream) {
  RawServer srv([](RawPeer& p) {
    p.send(RawPeer::accept101(p.readRequest()));
    (void)p.readClientFrame();
    p.sendFrame(kOpcodeBinary, "last");
  });
  auto conn = dial(srv.url());
  ASSERT_TRUE(conn);
  auto m = (*conn)->readBinary();
  ASSERT_TRUE(m);
  srv.join();
  auto end = (*conn)->readBinary();
  ASSERT_FALSE(end);
  EXPECT_TRUE(isEndOfStream(end.error()));
  EXPECT_EQ(end.error().message(), "EOF");
}

TEST(WsrelayClient, WriteDeadline) {
  RawServer srv([](RawPeer& p) {
    p.send(RawPeer::accept101(p.readRequest()));
    (void)p.readClientFrame();
    (void)p.seesEnd();
  });
  auto conn = dial(srv.url());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->setWriteDeadline(Clock::now() - 1s));
  auto st = (*conn)->writeBinary(bytes("late"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Deadline));
  EXPECT_EQ(st.error().message(), "i/o timeout");
  ASSERT_TRUE((*conn)->setWriteDeadline(Clock::time_point{}));
  EXPECT_TRUE((*conn)->writeBinary(bytes("on time")));
  (void)(*conn)->close();
}

// A relay that takes the token frame and then reads nothing until the test
// ends: a writer fills the loopback buffers and sticks.
class StuckRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = dial(srv_.url());
    ASSERT_TRUE(c) << c.error().message();
    conn_ = *c;
  }
  ~StuckRelay() override { release_.set_value(); }

  // Writes big frames until a write fails (bounded: 6.5 GB would have gone).
  Error writeUntilError() {
    const std::vector<uint8_t> big(65536, 0x5a);
    for (int i = 0; i < 100000; ++i)
      if (auto st = conn_->writeBinary(big); !st) return st.error();
    return Error("never failed");
  }

  std::promise<void> release_;
  RawServer srv_{[f = release_.get_future().share()](RawPeer& p) {
    p.send(RawPeer::accept101(p.readRequest()));
    (void)p.readClientFrame();
    f.wait_for(20s);
  }};
  std::shared_ptr<Conn> conn_;
};

// Closing a connection must not hang behind a writer stuck on a relay that
// stopped reading; the stuck writer is released with an error.
TEST_F(StuckRelay, CloseReleasesAStuckWriter) {
  conn_->setWriteStallLimit(60s);  // this test is about close, not the stall limit
  auto writer = std::async(std::launch::async, [&] { return writeUntilError(); });
  // Loopback buffers fill in far less than this; the writer is then stuck.
  ASSERT_EQ(writer.wait_for(3s), std::future_status::timeout);
  auto st = conn_->close();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  auto err = writer.get();
  EXPECT_TRUE(err.is(ErrorKind::Closed)) << err.message();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Deadline));
}

// The write that cannot finish within the stall limit closes the
// connection, a second writer waiting behind it is released too, and the
// reader ends.
TEST_F(StuckRelay, StalledWriteClosesTheConnection) {
  conn_->setWriteStallLimit(500ms);
  auto first = std::async(std::launch::async, [&] { return writeUntilError(); });
  auto second = std::async(std::launch::async, [&] { return writeUntilError(); });
  auto reader = std::async(std::launch::async, [&] { return conn_->readBinary(); });
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto a = first.get(), b = second.get();
  // One of them stalled (a time-out); the other found the connection closed
  // or timed out waiting behind it. The stall's line tells the limit.
  for (const Error* e : {&a, &b}) EXPECT_TRUE(e->is(ErrorKind::Deadline) || e->is(ErrorKind::Closed)) << e->message();
  EXPECT_TRUE(a.is(ErrorKind::Deadline) || b.is(ErrorKind::Deadline));
  const std::string kStalled = "wsrelay: write stalled for 500ms, connection closed";
  EXPECT_TRUE(a.message() == kStalled || b.message() == kStalled) << a.message() << " / " << b.message();
  EXPECT_TRUE(conn_->isClosed());
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Closed)) << r.error().message();
  auto after = conn_->writeBinary(bytes("after"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrorKind::Closed));
}
