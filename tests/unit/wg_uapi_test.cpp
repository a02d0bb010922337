// The configuration protocol: exact get answers, set semantics, errno
// answers for bad lines, and the socket framing.
#include <algorithm>
#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wg/uapi/uapi_socket.h"
#include "wg_pair.h"

using namespace nolvane::wg;
using namespace nolvane::wg::testing;

namespace {

// Test device running over an in-memory TUN and bind with a silent logger. The shared net is held
// here so it outlives nothing the device still uses while the test runs.
struct Dev {
  std::shared_ptr<MemoryNet> net = std::make_shared<MemoryNet>();
  std::unique_ptr<Device> dev;
  Dev() {
    cryptoInit();
    dev = std::make_unique<Device>(std::make_unique<MemoryTun>(std::make_shared<MemoryTun::Shared>()),
                                   std::make_unique<MemoryBind>(net, 1), Logger(LogLevel::Silent));
  }
  // Dereferences the get result directly, so each test expects get to succeed. set turns success
  // into 0 and failure into the error's code, so cases compare directly with errno constants such
  // as EINVAL.
  std::string get() { return *dev->ipcGet(); }
  int set(const std::string& text) {
    auto r = dev->ipcSet(text);
    return r ? 0 : r.error().code();
  }
};

// Each key is 64 hex digits, the hex form of a 32-byte key. kZero is what get prints for a peer
// whose preshared key was never set.
const std::string kPriv = "d8775ac0c12f677284c2940ef0e12163974335202c767a5dbdc662dd2ff7a27f";
const std::string kPeer1 = "06be54f0176bb2561543b77e15878a9c06a50f875186a88171edbadfe9e7987c";
const std::string kPeer2 = std::string(64, '1');
const std::string kZero = std::string(64, '0');

}  // namespace

TEST(WgUapi, GetAnswerMatchesTheReferenceLayout) {
  Dev d;
  EXPECT_EQ(d.get(), "");  // nothing configured, nothing bound
  ASSERT_EQ(d.set("private_key=" + kPriv + "\nlisten_port=51820\nfwmark=7\n" + "public_key=" + kPeer1 +
                  "\nendpoint=127.0.0.1:40000\nallowed_ip=10.9.0.2/32\nallowed_ip=FD00:9::2/128\n" +
                  "public_key=" + kPeer2 + "\nendpoint=[::1]:5555\nallowed_ip=10.9.0.77/24\n"),
            0);
  EXPECT_EQ(d.get(),
            "private_key=" + kPriv +
                "\nlisten_port=51820\nfwmark=7\n"
                "public_key=" + kPeer1 + "\npreshared_key=" + kZero +
                "\nprotocol_version=1\nendpoint=127.0.0.1:40000\nlast_handshake_time_sec=0\n"
                "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                "allowed_ip=10.9.0.2/32\nallowed_ip=fd00:9::2/128\n"
                "public_key=" + kPeer2 + "\npreshared_key=" + kZero +
                "\nprotocol_version=1\nendpoint=[::1]:5555\nlast_handshake_time_sec=0\n"
                "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                "allowed_ip=10.9.0.0/24\n");
}

namespace {

// A get answer with the peer keys named P1, P2, P3 and the lines that only
// restate a default or an untouched counter left out, so that a whole
// configuration is one short text.
std::string configured(const std::string& get) {
  // Lines are dropped only on an exact match, so a nonzero counter or a preshared key that was set
  // still shows.
  static const std::string kUnset[] = {"protocol_version=1", "last_handshake_time_sec=0",
                                       "last_handshake_time_nsec=0", "tx_bytes=0", "rx_bytes=0",
                                       "persistent_keepalive_interval=0", "preshared_key=" + kZero};
  // Only the three known keys are renamed; any other public key stays in hex.
  const std::pair<std::string, std::string> names[] = {
      {kPeer1, "P1"}, {kPeer2, "P2"}, {std::string(64, '3'), "P3"}};
  std::string out, line;
  std::istringstream in(get);
  // getline strips each '\n' and the loop puts it back, so the result is empty or ends in a
  // newline, like the wanted texts.
  while (std::getline(in, line)) {
    if (std::find(std::begin(kUnset), std::end(kUnset), line) != std::end(kUnset)) continue;
    for (const auto& [hex, name] : names)
      if (line == "public_key=" + hex) line = "public_key=" + name;
    out += line + "\n";
  }
  return out;
}

}  // namespace

// Each set, in order, answers 0 and leaves exactly the configuration shown.
TEST(WgUapi, SetSemantics) {
  // p1 and p2 carry their own newline so further peer lines can be appended. ownKey is the public
  // key of kPriv, used to name ourselves as a peer.
  const std::string p1 = "public_key=" + kPeer1 + "\n", p2 = "public_key=" + kPeer2 + "\n";
  const std::string ownKey = "public_key=" + toHex(publicKey(*keyFromHex(kPriv))) + "\n";
  // The sets of each case are applied in order, each must answer 0, and the result is compared
  // after configured(). In the clamping case the first byte becomes 0xff & 0xf8 = f8 and the last
  // byte (0xff & 0x7f) | 0x40 = 7f.
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    std::string want;
  } cases[] = {
      {"a private key is clamped", {"private_key=" + std::string(64, 'f')},
       "private_key=f8" + std::string(60, 'f') + "7f\n"},
      {"an all-zero private key removes it", {"private_key=" + std::string(64, 'f'), "private_key=" + kZero}, ""},
      {"an allowed IP moves to the peer that names it last",
       {p1 + "allowed_ip=10.0.0.0/8\nallowed_ip=10.1.0.0/16\n" + p2 + "allowed_ip=10.1.0.0/16\n"},
       "public_key=P1\nallowed_ip=10.0.0.0/8\npublic_key=P2\nallowed_ip=10.1.0.0/16\n"},
      {"a '-' allowed IP removes it",
       {p1 + "allowed_ip=10.0.0.0/8\nallowed_ip=10.1.0.0/16\n", p1 + "allowed_ip=-10.0.0.0/8\n"},
       "public_key=P1\nallowed_ip=10.1.0.0/16\n"},
      {"replace_allowed_ips clears them first",
       {p2 + "allowed_ip=10.1.0.0/16\n", p2 + "replace_allowed_ips=true\nallowed_ip=192.168.1.1/32\n"},
       "public_key=P2\nallowed_ip=192.168.1.1/32\n"},
      {"update_only creates no peer", {"public_key=" + std::string(64, '3') + "\nupdate_only=true\nendpoint=1.2.3.4:5\n"},
       ""},
      {"update_only changes a peer that exists",
       {p1, p1 + "update_only=true\nendpoint=1.2.3.4:5\npersistent_keepalive_interval=25\n"},
       "public_key=P1\nendpoint=1.2.3.4:5\npersistent_keepalive_interval=25\n"},
      {"remove drops the peer and ignores its later lines", {p1 + p2, p1 + "remove=true\nendpoint=9.9.9.9:9\n"},
       "public_key=P2\n"},
      {"replace_peers drops the others", {p1 + p2, "replace_peers=true\n" + p1}, "public_key=P1\n"},
      {"a peer with our own public key is ignored with its lines",
       {"private_key=" + kPriv, ownKey + "allowed_ip=1.1.1.1/32\n"}, "private_key=" + kPriv + "\n"},
      {"the text ends at a blank line; a preshared key reads back in hex",
       {p1 + "preshared_key=" + std::string(64, 'A') + "\n\nlisten_port=99\n"},
       "public_key=P1\npreshared_key=" + std::string(64, 'a') + "\n"},
  };
  // A fresh device per case, so no case sees another's peers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dev d;
    // ASSERT ends the case at the first rejected set and prints the text that failed.
    for (const auto& text : c.sets) ASSERT_EQ(d.set(text), 0) << text;
    EXPECT_EQ(configured(d.get()), c.want);
  }
}

// The typed methods and the text protocol are two doors to one
// configuration: the same changes read back as the same text, moves and
// removals of allowed IPs, update_only and our own key included.
TEST(WgUapi, TypedMethodsMatchTheText) {
  // One device is configured by a single text, the other by typed calls, and their get answers
  // must come out identical.
  Dev text, typed;
  ASSERT_EQ(text.set("private_key=" + std::string(64, 'f') + "\nlisten_port=51820\nfwmark=7\n" +
                     "public_key=" + kPeer1 + "\nendpoint=127.0.0.1:40000\npersistent_keepalive_interval=25\n" +
                     "allowed_ip=10.0.0.0/8\nallowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\n" +
                     "public_key=" + kPeer2 + "\npreshared_key=" + std::string(64, 'a') +
                     "\nallowed_ip=10.1.0.0/16\n" +
                     "public_key=" + kPeer1 + "\nallowed_ip=-fd00::/64\n" +
                     "public_key=" + std::string(64, '3') + "\nupdate_only=true\nendpoint=1.2.3.4:5\n"),
            0);

  typed.dev->setPrivateKey(*keyFromHex(std::string(64, 'f')));  // clamped like the text's
  ASSERT_TRUE(typed.dev->setListenPort(51820));
  ASSERT_TRUE(typed.dev->setFwmark(7));
  PeerConfig one;
  one.publicKey = *keyFromHex(kPeer1);
  one.endpoint = *typed.dev->parseEndpoint("127.0.0.1:40000");
  one.persistentKeepalive = 25;
  // The false flag adds a prefix. The true flag at the removal below is the typed form of the
  // text's "allowed_ip=-fd00::/64".
  for (const char* p : {"10.0.0.0/8", "10.1.0.0/16", "fd00::/64"}) one.allowedIps.push_back({*parsePrefix(p), false});
  ASSERT_TRUE(typed.dev->setPeer(one));
  PeerConfig two;
  two.publicKey = *keyFromHex(kPeer2);
  two.presharedKey = *keyFromHex(std::string(64, 'a'));
  two.allowedIps.push_back({*parsePrefix("10.1.0.0/16"), false});
  ASSERT_TRUE(typed.dev->setPeer(two));
  PeerConfig removal;
  removal.publicKey = *keyFromHex(kPeer1);
  removal.allowedIps.push_back({*parsePrefix("fd00::/64"), true});
  ASSERT_TRUE(typed.dev->setPeer(removal));
  PeerConfig absent;
  absent.publicKey = *keyFromHex(std::string(64, '3'));
  absent.updateOnly = true;
  absent.endpoint = *typed.dev->parseEndpoint("1.2.3.4:5");
  // Like update_only in the text, this succeeds but creates no peer, which the find for the '3'
  // key confirms.
  ASSERT_TRUE(typed.dev->setPeer(absent));
  EXPECT_EQ(typed.get(), text.get());
  EXPECT_EQ(typed.get().find(std::string(64, '3')), std::string::npos);

  // Our own key is ignored, and removing peers reads back as in the text.
  PeerConfig self;
  // Derives our public key from the clamped private key as get reports it, so setPeer is handed
  // exactly the key it must ignore.
  self.publicKey = publicKey(*keyFromHex(field(typed.get(), "private_key")));
  ASSERT_TRUE(typed.dev->setPeer(self));
  typed.dev->removePeer(*keyFromHex(kPeer2));
  ASSERT_EQ(text.set("public_key=" + kPeer2 + "\nremove=true\n"), 0);
  EXPECT_EQ(typed.get(), text.get());
  typed.dev->removeAllPeers();
  EXPECT_EQ(typed.get().find("public_key="), std::string::npos);
}

TEST(WgUapi, BadLinesGiveErrnoAndKeepEarlierLines) {
  struct Case {
    std::string text;
    int code;
  };
  // Peer-level keys need a public_key line before them to be read in peer context.
  const std::string peer = "public_key=" + kPeer1 + "\n";
  // Only a line with no '=' gives EPROTO; bad values, unknown keys, and device keys after a peer
  // give EINVAL.
  const Case cases[] = {
      {"noequals", EPROTO},
      {"private_key=zz", EINVAL},
      {"private_key=" + kPriv.substr(2), EINVAL},
      {"listen_port=65536", EINVAL},
      {"listen_port=-1", EINVAL},
      {"fwmark=4294967296", EINVAL},
      {"replace_peers=false", EINVAL},
      {"bogus=1", EINVAL},
      {"public_key=" + kPeer1.substr(1), EINVAL},
      {peer + "endpoint=example.org:51820", EINVAL},
      {peer + "endpoint=1.2.3.4", EINVAL},
      {peer + "endpoint=[::1:5", EINVAL},
      {peer + "endpoint=::1:5", EINVAL},
      {peer + "persistent_keepalive_interval=65536", EINVAL},
      {peer + "allowed_ip=10.0.0.0/33", EINVAL},
      {peer + "allowed_ip=10.0.0.0", EINVAL},
      {peer + "allowed_ip=::/129", EINVAL},
      {peer + "protocol_version=2", EINVAL},
      {peer + "remove=1", EINVAL},
      {peer + "preshared_key=00", EINVAL},
      {peer + "listen_port=1", EINVAL},  // device keys end at the first peer
      {peer + "frobnicate=true", EINVAL},
  };
  for (auto& c : cases) {
    Dev d;
    // The appended listen_port line falls after the bad one, so it shows whether processing
    // stopped at the error.
    EXPECT_EQ(d.set(c.text + "\nlisten_port=77\n"), c.code) << c.text;
    // field gives "" when get has no listen_port line, meaning the port was never set.
    EXPECT_EQ(field(d.get(), "listen_port"), "") << "line after the error was applied: " << c.text;
  }
  Dev d;
  // The first line is applied before the bad one is reached and stays applied afterwards.
  EXPECT_EQ(d.set("listen_port=5\nbogus=1\nlisten_port=6\n"), EINVAL);
  EXPECT_EQ(field(d.get(), "listen_port"), "5");  // no rollback
}

TEST(WgUapi, SocketFraming) {
  Dev d;
  ASSERT_EQ(d.set("listen_port=4242"), 0);
  // Sends the request into one end of a socketpair and serves the other end on this thread. It
  // then reads the reply until end of stream.
  auto talk = [&](const std::string& request) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(write(sv[1], request.data(), request.size()), ssize_t(request.size()));
    // Closing the write side lets the server reach end of input after the request instead of
    // waiting for more bytes on this same thread.
    shutdown(sv[1], SHUT_WR);
    serveUapiConnection(sv[0], *d.dev);
    // Closing the served end is what ends the read loop below.
    close(sv[0]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) out.append(buf, n);
    close(sv[1]);
    return out;
  };
  // Each reply ends with errno=<negated code> and a blank line; -22 and -71 are Linux's EINVAL and
  // EPROTO.
  EXPECT_EQ(talk("get=1\n\n"), "listen_port=4242\nerrno=0\n\n");
  // The get request must end at a blank line; the stray "x" line is refused.
  EXPECT_EQ(talk("get=1\nx\n"), "errno=-22\n\n");
  // Several requests on one connection are answered in order.
  EXPECT_EQ(talk("set=1\nlisten_port=4343\n\nget=1\n\n"), "errno=0\n\nlisten_port=4343\nerrno=0\n\n");
  EXPECT_EQ(talk("set=1\nnoequals\n\n"), "errno=-71\n\n");
  EXPECT_EQ(talk("set=1\nprivate_key=zz\n\nget=1\n\n"), "errno=-22\n\n");  // the rest is not read
  EXPECT_EQ(talk("hello=1\n\n"), "");  // unknown operation: closed without a reply
  // The request ends before its blank line, and the answer is -5, Linux's EIO.
  EXPECT_EQ(talk("set=1\nlisten_port=1\n"), "errno=-5\n\n");  // request cut short
  // The set in the third exchange persisted; the later sets were refused or cut short and changed
  // nothing.
  EXPECT_EQ(field(*d.dev->ipcGet(), "listen_port"), "4343");
  // A 10000-byte line with no newline after the get request is refused rather than answered.
  EXPECT_EQ(talk("get=1\n" + std::string(10000, 'x')), "errno=-22\n\n");
}
