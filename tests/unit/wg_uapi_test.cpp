// The configuration protocol: exact get answers, set semantics, errno
// answers for bad lines, and the socket framing.
#include <cerrno>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wg/uapi/uapi_socket.h"
#include "wg_pair.h"

using namespace nolvane::wg;
using namespace nolvane::wg::testing;

namespace {

struct Dev {
  std::shared_ptr<MemoryNet> net = std::make_shared<MemoryNet>();
  std::unique_ptr<Device> dev;
  Dev() {
    cryptoInit();
    dev = std::make_unique<Device>(std::make_unique<MemoryTun>(std::make_shared<MemoryTun::Shared>()),
                                   std::make_unique<MemoryBind>(net, 1), Logger(LogLevel::Silent));
  }
  std::string get() { return *dev->ipcGet(); }
  int set(const std::string& text) {
    auto r = dev->ipcSet(text);
    return r ? 0 : r.error().code();
  }
};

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

TEST(WgUapi, SetSemantics) {
  Dev d;
  // Private keys are clamped; all zeros removes the key.
  ASSERT_EQ(d.set("private_key=" + std::string(64, 'f')), 0);
  EXPECT_EQ(field(d.get(), "private_key"), "f8" + std::string(60, 'f') + "7f");
  ASSERT_EQ(d.set("private_key=" + kZero), 0);
  EXPECT_EQ(field(d.get(), "private_key"), "");

  // An allowed IP moves between peers; replace_allowed_ips clears; "-" removes.
  ASSERT_EQ(d.set("public_key=" + kPeer1 + "\nallowed_ip=10.0.0.0/8\nallowed_ip=10.1.0.0/16\npublic_key=" + kPeer2 +
                  "\nallowed_ip=10.1.0.0/16\n"),
            0);
  std::string g = d.get();
  EXPECT_EQ(g.find("allowed_ip=10.1.0.0/16"), g.rfind("allowed_ip=10.1.0.0/16"));
  EXPECT_GT(g.find("allowed_ip=10.1.0.0/16"), g.find("public_key=" + kPeer2));
  ASSERT_EQ(d.set("public_key=" + kPeer1 + "\nallowed_ip=-10.0.0.0/8\n"), 0);
  EXPECT_EQ(d.get().find("10.0.0.0/8"), std::string::npos);
  ASSERT_EQ(d.set("public_key=" + kPeer2 + "\nreplace_allowed_ips=true\nallowed_ip=192.168.1.1/32\n"), 0);
  EXPECT_EQ(d.get().find("10.1.0.0/16"), std::string::npos);

  // update_only does not create a peer, but updates an existing one.
  std::string p3 = std::string(64, '3');
  ASSERT_EQ(d.set("public_key=" + p3 + "\nupdate_only=true\nendpoint=1.2.3.4:5\n"), 0);
  EXPECT_EQ(d.get().find(p3), std::string::npos);
  ASSERT_EQ(d.set("public_key=" + kPeer1 + "\nupdate_only=true\nendpoint=1.2.3.4:5\npersistent_keepalive_interval=25\n"), 0);
  EXPECT_NE(d.get().find("endpoint=1.2.3.4:5"), std::string::npos);

  // remove, then replace_peers.
  ASSERT_EQ(d.set("public_key=" + kPeer1 + "\nremove=true\nendpoint=9.9.9.9:9\n"), 0);
  EXPECT_EQ(d.get().find(kPeer1), std::string::npos);
  ASSERT_EQ(d.set("replace_peers=true\npublic_key=" + kPeer1 + "\n"), 0);
  EXPECT_EQ(d.get().find(kPeer2), std::string::npos);
  EXPECT_NE(d.get().find(kPeer1), std::string::npos);

  // A peer with our own public key is ignored along with its lines.
  ASSERT_EQ(d.set("private_key=" + kPriv), 0);
  Key priv = *keyFromHex(kPriv);
  ASSERT_EQ(d.set("public_key=" + toHex(publicKey(priv)) + "\nallowed_ip=1.1.1.1/32\n"), 0);
  EXPECT_EQ(d.get().find(toHex(publicKey(priv))), std::string::npos);

  // The text stops at a blank line; a preshared key reads back in hex.
  ASSERT_EQ(d.set("public_key=" + kPeer1 + "\npreshared_key=" + std::string(64, 'A') + "\n\nlisten_port=99\n"), 0);
  EXPECT_EQ(field(d.get(), "preshared_key"), std::string(64, 'a'));
  EXPECT_EQ(field(d.get(), "listen_port"), "");
}

// The typed methods and the text protocol are two doors to one
// configuration: the same changes read back as the same text, moves and
// removals of allowed IPs, update_only and our own key included.
TEST(WgUapi, TypedMethodsMatchTheText) {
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
  ASSERT_TRUE(typed.dev->setPeer(absent));
  EXPECT_EQ(typed.get(), text.get());
  EXPECT_EQ(typed.get().find(std::string(64, '3')), std::string::npos);

  // Our own key is ignored, and removing peers reads back as in the text.
  PeerConfig self;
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
  const std::string peer = "public_key=" + kPeer1 + "\n";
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
    EXPECT_EQ(d.set(c.text + "\nlisten_port=77\n"), c.code) << c.text;
    EXPECT_EQ(field(d.get(), "listen_port"), "") << "line after the error was applied: " << c.text;
  }
  Dev d;
  EXPECT_EQ(d.set("listen_port=5\nbogus=1\nlisten_port=6\n"), EINVAL);
  EXPECT_EQ(field(d.get(), "listen_port"), "5");  // no rollback
}

TEST(WgUapi, SocketFraming) {
  Dev d;
  ASSERT_EQ(d.set("listen_port=4242"), 0);
  auto talk = [&](const std::string& request) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(write(sv[1], request.data(), request.size()), ssize_t(request.size()));
    shutdown(sv[1], SHUT_WR);
    serveUapiConnection(sv[0], *d.dev);
    close(sv[0]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) out.append(buf, n);
    close(sv[1]);
    return out;
  };
  EXPECT_EQ(talk("get=1\n\n"), "listen_port=4242\nerrno=0\n\n");
  EXPECT_EQ(talk("get=1\nx\n"), "errno=-22\n\n");
  EXPECT_EQ(talk("set=1\nlisten_port=4343\n\nget=1\n\n"), "errno=0\n\nlisten_port=4343\nerrno=0\n\n");
  EXPECT_EQ(talk("set=1\nnoequals\n\n"), "errno=-71\n\n");
  EXPECT_EQ(talk("set=1\nprivate_key=zz\n\nget=1\n\n"), "errno=-22\n\n");  // the rest is not read
  EXPECT_EQ(talk("hello=1\n\n"), "");  // unknown operation: closed without a reply
  EXPECT_EQ(talk("set=1\nlisten_port=1\n"), "errno=-5\n\n");  // request cut short
  EXPECT_EQ(field(*d.dev->ipcGet(), "listen_port"), "4343");
  EXPECT_EQ(talk("get=1\n" + std::string(10000, 'x')), "errno=-22\n\n");
}
