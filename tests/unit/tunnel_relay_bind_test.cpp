// The relay bind as the WireGuard engine drives it, against a raw loopback
// relay: open, send, receive, close and re-open.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "tunnel/relay_bind.h"
#include "wsrelay_rawserver.h"

using namespace nolvane;
using namespace nolvane::wsrelay;
using namespace nolvane::tunnel;
using nolvane::wsrelay::testing::RawPeer;
using nolvane::wsrelay::testing::RawServer;
using namespace std::chrono_literals;

namespace {

// Copies a frame payload into a string byte for byte, so the checks below can compare it with
// plain text.
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
// Views the string's characters as bytes without copying; the span is valid only while the string
// lives, which is why the tests keep their strings in named variables until send returns.
std::span<const uint8_t> bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// What one relay connection saw from the bind, frame by frame, until the end.
struct Seen {
  // The server script fills conns apart from the test, so every add takes the lock; the test reads
  // conns only after srv.join().
  std::mutex mu;
  // One vector per accepted connection, numbered 0, 1, … in the order the script ran; each holds
  // that connection's client frames in arrival order.
  std::vector<std::vector<Frame>> conns;
  void add(size_t conn, Frame f) {
    std::lock_guard lk(mu);
    // Grows the outer vector on demand, e.g. recording connection 1 while only connection 0 exists
    // resizes from 1 to 2.
    if (conns.size() <= conn) conns.resize(conn + 1);
    conns[conn].push_back(std::move(f));
  }
};

// Accepts the upgrade, runs `serve`, then records every frame until the end.
RawServer::Script recording(Seen& seen, std::function<void(RawPeer&)> serve = {}) {
  // Shared so every copy of the returned script uses one count: the first connection gets id 0,
  // the re-open in CloseAndReopen gets id 1.
  auto counter = std::make_shared<size_t>(0);
  // seen is captured by reference, so it must outlive the server.
  return [&seen, serve, counter](RawPeer& p) {
    size_t id = (*counter)++;
    // Answers the upgrade, then records the first client frame (the token) before serve runs, so
    // the token is always frame 0 of a connection.
    p.send(RawPeer::accept101(p.readRequest()));
    // An empty result (connection already ended) records nothing, and the loop below then ends at
    // once.
    if (auto token = p.readClientFrame()) seen.add(id, *token);
    // serve only writes in these tests, so frames the bind sends meanwhile stay unread until the
    // loop below records them.
    if (serve) serve(p);
    while (auto f = p.readClientFrame()) seen.add(id, *f);
  };
}

// Calls a receive function with one buffer of the given size.
struct Received {
  // Number of packets the receive function filled, or its error.
  Result<size_t> n;
  std::string data;
  wg::Endpoint from;
};
// Passes one buffer, one size and one endpoint slot; data is filled only when exactly one packet
// came up, so on an error data stays empty and callers check n first.
Received receiveOne(const wg::ReceiveFunc& fn, size_t bufSize = 2048) {
  std::vector<uint8_t> buf(bufSize);
  std::span<uint8_t> packets[1] = {buf};
  size_t sizes[1] = {0};
  wg::Endpoint eps[1];
  auto n = fn(packets, sizes, eps);
  Received r{n, {}, eps[0]};
  // sizes[0] is the length the receive function wrote into buf, at most bufSize.
  if (n && *n == 1) r.data.assign(buf.begin(), buf.begin() + static_cast<long>(sizes[0]));
  return r;
}

// Every bind here authenticates with the same token, which recording expects as the first frame of
// each connection.
WsRelayConfig config(const RawServer& srv) { return {.url = srv.url(), .token = "device-token"}; }

}  // namespace

TEST(WsrelayBind, OpenSendReceive) {
  Seen seen;
  // After the token the relay sends three frames: one returned as-is, one of 300 bytes for a
  // 100-byte buffer, and one that must survive the empty-buffers call.
  RawServer srv(recording(seen, [](RawPeer& p) {
    p.sendFrame(kOpcodeBinary, "handshake response");
    p.sendFrame(kOpcodeBinary, std::string(300, 'L'));
    p.sendFrame(kOpcodeBinary, "kept");
  }));
  auto bind = makeWsRelayBind(config(srv));
  // Only the call's success is checked; nothing below depends on the mark.
  EXPECT_TRUE(bind->setMark(0x1234));

  // The requested port is not used: open reports port 0 and a single receive function.
  auto opened = bind->open(51820);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->port, 0);
  ASSERT_EQ(opened->receivers.size(), 1u);
  auto& recv = opened->receivers[0];

  auto r1 = receiveOne(recv);
  ASSERT_TRUE(r1.n) << r1.n.error().message();
  EXPECT_EQ(*r1.n, 1u);
  EXPECT_EQ(r1.data, "handshake response");
  // Every packet from the relay is reported as coming from the hub endpoint, whose text is
  // "wsrelay".
  EXPECT_EQ(r1.from.dstToString(), "wsrelay");
  EXPECT_EQ(r1.from, kHubEndpoint);

  // Longer than the engine's buffer: cut to the buffer.
  auto r2 = receiveOne(recv, 100);
  ASSERT_TRUE(r2.n);
  // Only the first 100 bytes come up; the other 200 are not handed out later, since the next
  // message read is "kept".
  EXPECT_EQ(r2.data, std::string(100, 'L'));

  // No buffers: an error, and no message is lost.
  auto empty = recv({}, {}, {});
  ASSERT_FALSE(empty);
  // The error leaves the queued message in place: the next call below still gets "kept".
  EXPECT_EQ(empty.error().message(), "wsrelay bind: caller buffers empty");
  EXPECT_EQ(receiveOne(recv).data, "kept");

  // c is 1400 bytes; all three packets go out in one send call.
  std::string a = "initiation", b = "keepalive", c(1400, 'd');
  std::span<const uint8_t> batch[] = {bytes(a), bytes(b), bytes(c)};
  // The endpoint passed to send has no effect: every packet goes to the relay connection.
  ASSERT_TRUE(bind->send(batch, wg::Endpoint::named("ignored")));
  // The script's read loop ends only when the bind closes the connection, so close must come
  // before join.
  ASSERT_TRUE(bind->close());
  srv.join();

  ASSERT_EQ(seen.conns.size(), 1u);
  auto& frames = seen.conns[0];
  // Token, one binary frame per datagram in send order, then one close frame: five in all.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(text(frames[0].payload), "device-token");
  EXPECT_EQ(text(frames[1].payload), a);
  EXPECT_EQ(text(frames[2].payload), b);
  EXPECT_EQ(text(frames[3].payload), c);
  EXPECT_EQ(frames[4].opcode, kOpcodeClose);
  // The two-byte close payload is compared as raw bytes.
  EXPECT_EQ(text(frames[4].payload), std::string("\x03\xe8", 2));
}

TEST(WsrelayBind, BufferedMessagesComeUpTogether) {
  // Three whole frames and the start of a fourth arrive in one write: one
  // receive hands up the three (the second cut to its buffer) without
  // waiting for the fourth, which the next receive returns whole.
  std::promise<void> firstRead;
  // 700 bytes so that the last 300 bytes of the encoded stream lie inside the fourth frame's
  // payload and the split never cuts one of the first three.
  std::string fourth(700, 'q');
  // The future is shared so the copied lambda can wait on it; the script holds back the tail until
  // the test sets firstRead.
  RawServer srv([&, f = firstRead.get_future().share()](RawPeer& p) {
    p.send(RawPeer::accept101(p.readRequest()));
    (void)p.readClientFrame();  // token
    // The four frames are encoded into memory first so they can be written as one stream and split
    // at a byte offset.
    MemoryWriter w;
    for (std::string_view m : std::initializer_list<std::string_view>{"one", "a message longer than its buffer", "three", fourth})
      (void)writeFrame(w, kOpcodeBinary, bytes(m), false);
    // With 300 bytes held back, the first write ends inside the fourth frame's payload.
    size_t split = w.bytes.size() - 300;
    p.send(std::vector<uint8_t>(w.bytes.begin(), w.bytes.begin() + static_cast<long>(split)));
    // Blocks until the test has taken the three whole frames, which shows receive never waited for
    // the partial fourth.
    f.wait();
    p.send(std::vector<uint8_t>(w.bytes.begin() + static_cast<long>(split), w.bytes.end()));
    (void)p.seesEnd();
  });
  auto bind = makeWsRelayBind(config(srv));
  auto opened = bind->open(0);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& recv = opened->receivers[0];
  // The 9-byte second buffer cuts "a message longer than its buffer" to its first nine characters,
  // "a message".
  std::vector<std::vector<uint8_t>> bufs = {std::vector<uint8_t>(2048), std::vector<uint8_t>(9),
                                            std::vector<uint8_t>(2048), std::vector<uint8_t>(2048)};
  std::vector<std::span<uint8_t>> packets(bufs.begin(), bufs.end());
  size_t sizes[4] = {};
  wg::Endpoint eps[4];
  // The three whole frames may take more than one read to arrive; all come
  // up, in order, and never the partial fourth.
  std::vector<std::string> got;
  // At most three receives; each must bring up at least one packet, and the packets are copied out
  // before the next call reuses the buffers.
  for (int i = 0; i < 3 && got.size() < 3; i++) {
    auto n = recv(packets, sizes, eps);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GE(*n, 1u);
    for (size_t k = 0; k < *n; k++) {
      got.emplace_back(bufs[k].begin(), bufs[k].begin() + static_cast<long>(sizes[k]));
      EXPECT_EQ(eps[k], kHubEndpoint);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "a message", "three"}));
  // Releases the held-back 300 bytes so the fourth frame can complete.
  firstRead.set_value();
  auto r = receiveOne(recv);
  ASSERT_TRUE(r.n) << r.n.error().message();
  // The fourth frame comes up whole, joined from the two separate writes.
  EXPECT_EQ(r.data, fourth);
  ASSERT_TRUE(bind->close());
  srv.join();
}

TEST(WsrelayBind, OpenTwiceKeepsTheFirstConnection) {
  Seen seen;
  RawServer srv(recording(seen));
  auto bind = makeWsRelayBind(config(srv));
  // A second open on an open bind fails with AlreadyOpen and must not disturb the connection made
  // by the first.
  ASSERT_TRUE(bind->open(0));
  auto again = bind->open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "bind is already open");
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyOpen);
  std::span<const uint8_t> one[] = {bytes("still here")};
  EXPECT_TRUE(bind->send(one, kHubEndpoint));
  ASSERT_TRUE(bind->close());
  srv.join();
  ASSERT_EQ(seen.conns.size(), 1u);
  // Frame 1, because frame 0 is the token; only one connection was recorded, so the send used the
  // first connection.
  EXPECT_EQ(text(seen.conns[0][1].payload), "still here");
}

// Every re-open dials and authenticates again; a second close sends nothing.
TEST(WsrelayBind, CloseAndReopen) {
  Seen seen;
  RawServer srv(recording(seen), 2);
  auto bind = makeWsRelayBind(config(srv));

  std::span<const uint8_t> one[] = {bytes("x")};
  // A send on a bind that was never opened fails with its own message, not Closed.
  auto early = bind->send(one, kHubEndpoint);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "wsrelay bind: send before open");

  auto first = bind->open(0);
  ASSERT_TRUE(first);
  // The engine's receive task is blocked in a read when the bind closes.
  auto blocked = std::async(std::launch::async, [&] { return receiveOne(first->receivers[0]); });
  ASSERT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(bind->close());
  // The second close also reports success; conns[0] below holds only one close frame.
  ASSERT_TRUE(bind->close());
  // Closing must wake the blocked receive, which then reports Closed.
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r.n);
  EXPECT_TRUE(r.n.error().is(ErrorKind::Closed)) << r.n.error().message();

  // After close a send fails with Closed, unlike the never-opened case above.
  auto after = bind->send(one, kHubEndpoint);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrorKind::Closed));

  // Re-opening dials and sends the token again, which becomes connection 1 in seen.
  auto second = bind->open(0);
  ASSERT_TRUE(second) << second.error().message();
  // The first receive function stays finished; the new one is live.
  EXPECT_TRUE(receiveOne(first->receivers[0]).n.error().is(ErrorKind::Closed));
  std::span<const uint8_t> two[] = {bytes("over the new connection")};
  ASSERT_TRUE(bind->send(two, kHubEndpoint));
  ASSERT_TRUE(bind->close());
  srv.join();

  ASSERT_EQ(seen.conns.size(), 2u);
  ASSERT_EQ(seen.conns[0].size(), 2u);  // token, one close
  EXPECT_EQ(text(seen.conns[0][0].payload), "device-token");
  EXPECT_EQ(seen.conns[0][1].opcode, kOpcodeClose);
  ASSERT_EQ(seen.conns[1].size(), 3u);  // token again, datagram, close
  EXPECT_EQ(text(seen.conns[1][0].payload), "device-token");
  EXPECT_EQ(text(seen.conns[1][1].payload), "over the new connection");
  EXPECT_EQ(seen.conns[1][2].opcode, kOpcodeClose);
}

// When the relay ends the connection, the receive fails with "EOF", not Closed, so it can be told
// apart from the bind's own close.
TEST(WsrelayBind, RelayEndingTheConnection) {
  RawServer srv([](RawPeer& p) {
    p.send(RawPeer::accept101(p.readRequest()));
    (void)p.readClientFrame();
    p.sendFrame(kOpcodeClose, std::string("\x03\xe8", 2) + "hub restarting");
    (void)p.seesEnd();
  });
  auto bind = makeWsRelayBind(config(srv));
  auto opened = bind->open(0);
  ASSERT_TRUE(opened);
  auto r = receiveOne(opened->receivers[0]);
  ASSERT_FALSE(r.n);
  EXPECT_FALSE(r.n.error().is(ErrorKind::Closed));
  EXPECT_EQ(r.n.error().message(), "EOF");
  // close still succeeds on a connection the relay already ended.
  EXPECT_TRUE(bind->close());
}

TEST(WsrelayBind, FailedOpenLeavesTheBindAsItWas) {
  // Nothing listens on port 1 of loopback, so the dial is refused.
  auto bind = makeWsRelayBind({.url = "ws://127.0.0.1:1/relay", .token = "t"});
  auto opened = bind->open(0);
  ASSERT_FALSE(opened);
  // The open error carries the whole dial error text, prefixed with "wsrelay dial: ".
  EXPECT_EQ(opened.error().message(), "wsrelay dial: wsrelay: tcp dial 127.0.0.1:1: connect: connection refused");
  std::span<const uint8_t> one[] = {bytes("x")};
  // A failed open leaves the bind unopened: send reports "send before open", not Closed.
  EXPECT_EQ(bind->send(one, kHubEndpoint).error().message(), "wsrelay bind: send before open");

  // The server answers with a non-upgrade status line and closes; open fails and quotes that line.
  RawServer srv([](RawPeer& p) { p.send("HTTP/1.1 403 Forbidden\r\n\r\n"); });
  auto refused = makeWsRelayBind(config(srv))->open(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "wsrelay dial: wsrelay: expected 101, got \"HTTP/1.1 403 Forbidden\"");
}

TEST(WsrelayBind, EveryEndpointTextIsTheHub) {
  // Nothing is dialed: constructing the bind and parsing endpoints never connect to this URL.
  WsRelayBind bind({.url = "ws://unused.example/", .token = "t"});
  for (std::string_view text : {"", "198.51.100.7:51820", "[2001:db8::1]:443", "not an endpoint"}) {
    // Any text, including an empty string and one that is not an address, parses to the hub
    // endpoint.
    auto ep = bind.parseEndpoint(text);
    ASSERT_TRUE(ep) << text;
    EXPECT_EQ(*ep, kHubEndpoint);
  }
  EXPECT_EQ(kHubEndpoint.dstToString(), "wsrelay");
  uint8_t out[32];
  // dstToBytes writes the seven bytes of "wsrelay" into the 32-byte buffer and returns 7.
  ASSERT_EQ(kHubEndpoint.dstToBytes(out), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 7), "wsrelay");
  // The hub endpoint carries no IP address.
  EXPECT_FALSE(kHubEndpoint.dstIp().valid());
}
