// The handshake against fixed vectors (both roles, with and without a
// preshared key), transport messages and a cookie reply from a reference
// peer.
#include <gtest/gtest.h>

#include <cstring>

#include "wg/noise/cookie.h"
#include "wg/noise/messages.h"
#include "wg/noise/noise.h"

using namespace nolvane::wg;

namespace {

// Turns pairs of hex digits into bytes, skipping single spaces. On a space, i steps back one so
// the loop's += 2 lands just past it: "ab cd" reads "ab" at 0, skips the space at 2, and reads
// "cd" at 3. A trailing odd digit is dropped.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      i--;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
Key hexKey(std::string_view h) { return *keyFromHex(h); }

// siPriv/siPub and srPriv/srPub are the two static key pairs, and eiPriv and erPriv are the
// ephemeral private keys the tests pass to createInitiation and createResponse. Because every
// input is fixed, every output is fixed too.
struct Vector : ::testing::Test {
  void SetUp() override { cryptoInit(); }
  Key siPriv = hexKey("208a9bba15d89e93d83caa021adf91993bb86657eaeacdec67b736f929cc487e");
  Key siPub = hexKey("6e3572505d22342ee583f61cf03fca0d479b2df856f0ae16faa401dd61e9055e");
  Key srPriv = hexKey("b876d1de3773261789d46ef1859065771e3e401129afa5f848dda06fad376d49");
  Key srPub = hexKey("ee2997551dd81ea5ce3e34e6d78aebf1f0af22b170a8bf8c8ca47012f2ff4145");
  Key eiPriv = hexKey("402af4c9f0596f629b3966f808773dee5ac87aa82b041e823ee310aec1a3fc6d");
  Key erPriv = hexKey("4081aa7e65683d095e7515bf33046a872ffa0edd4d6831b31e351cf109ca1d5c");
  // The 12-byte timestamp placed in the initiation.
  Tai64n ts = [] {
    Tai64n t;
    auto b = unhex("400000006553f10a00000000");
    std::copy(b.begin(), b.end(), t.begin());
    return t;
  }();
  // The expected initiation with both macs added. It is built with sender index 0x12345678, which
  // appears little-endian after the type. Its last 16 bytes, mac2, are zero because no cookie is
  // held.
  std::string initiationHex =
      "0100000078563412"
      "49c6340391bc22507de5cd8ed76e5684452523301a027025399ec16303a7aa3f"
      "b5bdbdc33180ae5dc49c3d274f489d2a60ecd8e0fd7da510de51fa44ea2add908243bc313711d82cbb869d3b7f1c2a77"
      "6058efb4f6fdfa884fabcb73223e18f331ad9411af89c9d68b72ec47"
      "802c732257a7059c0f02ebe573b21888"
      "00000000000000000000000000000000";
  std::string responseHex =
      "02000000f0debc9a78563412"
      "0d05cb8239bdae6014296c9045a0f63cf762ec06eec06477a0c313be0df3f13f"
      "dbcc60f5d0c448aab01ff448f10e20dc"
      "22f068f73b149f29fb12271b5c76c1b8"
      "00000000000000000000000000000000";

  // The static-static shared secret, computed from the initiator's side and passed to
  // createInitiation.
  Key ss() { return *dh(siPriv, srPub); }
};

}  // namespace

TEST_F(Vector, FullHandshakeBothRoles) {
  EXPECT_EQ(toHex(ss()), "63eadf4be73c98fee41ea62285d2dc36a9a48a61e3facdf1af6c51717cae244e");
  // Initiator.
  Handshake init;
  uint8_t msg[kInitiationSize] = {};
  ASSERT_TRUE(createInitiation(init, msg, siPub, srPub, ss(), eiPriv, ts, 0x12345678));
  CookieGenerator toResponder;
  toResponder.init(srPub);
  // The expected bytes include mac1, so the macs are added before comparing.
  toResponder.addMacs(msg, TimePoint{});
  EXPECT_EQ(toHex(msg), initiationHex);
  EXPECT_EQ(toHex(init.chain), "c34e941c7ae3d49ad7ddcbf43c6645f666eb5a7c7f83c21f39ba1b1e0138b13b");
  EXPECT_EQ(toHex(init.hash), "1fb004589b317a86813a07c182320c4afcf9267d292b5d5bd354a88d903da51c");

  // Responder.
  CookieChecker responderMacs;
  responderMacs.init(srPub);
  EXPECT_TRUE(responderMacs.checkMac1(msg));
  auto opened = openInitiation(msg, srPriv, srPub);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->remoteStatic, siPub);
  EXPECT_EQ(opened->senderIndex, 0x12345678u);
  // The timestamp opens with the same shared secret, computed from the responder's keys.
  auto got = openInitiationTimestamp(*opened, msg, *dh(srPriv, siPub));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ts);
  Handshake resp;
  commitInitiation(resp, *opened);
  uint8_t rmsg[kResponseSize] = {};
  // An all-zero Key here means no preshared key, in contrast to the next test.
  ASSERT_TRUE(createResponse(resp, rmsg, siPub, Key{}, erPriv, 0x9abcdef0));
  CookieGenerator toInitiator;
  toInitiator.init(siPub);
  toInitiator.addMacs(rmsg, TimePoint{});
  EXPECT_EQ(toHex(rmsg), responseHex);
  EXPECT_EQ(toHex(resp.chain), "42a78745bd547c787573782acda37badbb339eed436cdd1b748b24fea054c5c5");

  // Initiator consumes the response; both ends derive matching keys.
  CookieChecker initiatorMacs;
  initiatorMacs.init(siPub);
  EXPECT_TRUE(initiatorMacs.checkMac1(rmsg));
  ASSERT_TRUE(consumeResponse(init, rmsg, siPriv, Key{}));
  EXPECT_EQ(init.remoteIndex, 0x9abcdef0u);
  Key iSend, iRecv, rSend, rRecv;
  // The flag picks the initiator role. The responder's send key must equal the initiator's receive
  // key, and the other way round.
  deriveTransportKeys(init, true, iSend, iRecv);
  deriveTransportKeys(resp, false, rSend, rRecv);
  EXPECT_EQ(toHex(iSend), "990b0be0e9bfeb41cc0fd78d70fe4f9b2295f7092951b9c445d1ac4687529474");
  EXPECT_EQ(toHex(iRecv), "8f3ee2eff696828ea15acf1066bdb2fb3e7248d87a6920f2f364f797d9728fd2");
  EXPECT_EQ(iSend, rRecv);
  EXPECT_EQ(iRecv, rSend);
  EXPECT_TRUE(isZero(init.chain));  // handshake secrets are gone

  // Transport vector: initiator keepalive with counter 0.
  uint8_t ka[32];
  writeLe32(ka, kTransport);
  writeLe32(ka + 4, 0x9abcdef0);
  writeLe64(ka + 8, 0);
  aeadSeal(ka + 16, iSend, 0, {}, {});
  EXPECT_EQ(toHex(ka), "04000000f0debc9a0000000000000000dfe0435aafd43b018e69dc0dcd00ab2c");
}

TEST_F(Vector, PresharedKeyChangesOnlyTheResponse) {
  Key psk = hexKey("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  Handshake init, resp;
  uint8_t msg[kInitiationSize] = {}, rmsg[kResponseSize] = {};
  ASSERT_TRUE(createInitiation(init, msg, siPub, srPub, ss(), eiPriv, ts, 0x12345678));
  auto opened = openInitiation(msg, srPriv, srPub);
  ASSERT_TRUE(opened && openInitiationTimestamp(*opened, msg, ss()));
  commitInitiation(resp, *opened);
  ASSERT_TRUE(createResponse(resp, rmsg, siPub, psk, erPriv, 0x9abcdef0));
  CookieGenerator g;
  g.init(siPub);
  g.addMacs(rmsg, TimePoint{});
  // The first 44 bytes match responseHex; only the empty encrypted part and the macs change.
  EXPECT_EQ(toHex(rmsg),
            "02000000f0debc9a785634120d05cb8239bdae6014296c9045a0f63cf762ec06eec06477a0c313be0df3f13f89c85df95e0d3044"
            "f04dd751067507494b645457618f387ca82260bd541192e300000000000000000000000000000000");
  // A wrong preshared key fails the response.
  Handshake copy;
  // A fresh handshake from the same initiation, used to show that Key{} cannot open a response
  // made with psk.
  ASSERT_TRUE(createInitiation(copy, msg, siPub, srPub, ss(), eiPriv, ts, 0x12345678));
  EXPECT_FALSE(consumeResponse(copy, rmsg, siPriv, Key{}));
  ASSERT_TRUE(consumeResponse(init, rmsg, siPriv, psk));
  Key send, recv;
  deriveTransportKeys(init, true, send, recv);
  EXPECT_EQ(toHex(send), "dd0f81218993ad574a38a0b38126b556c033275e67c4b8c95a8aa1977ac2f301");
  EXPECT_EQ(toHex(recv), "a35f4f11ffb4a4be68ec56d333bbae1bf979d40f83e09f8d203578f0867b80e9");
}

TEST_F(Vector, TamperedInitiationIsRefused) {
  auto good = unhex(initiationHex);
  // Any flipped bit in the encrypted parts fails authentication.
  for (size_t off : {initiation::ephemeral, initiation::encryptedStatic + 3, initiation::encryptedTimestamp + 27}) {
    auto m = good;
    m[off] ^= 1;
    auto opened = openInitiation(m.data(), srPriv, srPub);
    // Both steps must succeed for the message to count as accepted.
    bool ok = opened && openInitiationTimestamp(*opened, m.data(), ss());
    EXPECT_FALSE(ok) << "offset " << off;
  }
  // Sent to someone else: the static key does not open.
  Key other = generatePrivateKey();
  // A freshly generated key pair acts as a different responder.
  EXPECT_FALSE(openInitiation(good.data(), other, publicKey(other)));
  // A response to no pending initiation is refused.
  Handshake idle;
  // A handshake that never sent an initiation has nothing to match the response against.
  EXPECT_FALSE(consumeResponse(idle, unhex(responseHex).data(), siPriv, Key{}));
}

TEST_F(Vector, CookieReplyFromReference) {
  auto msg = unhex(initiationHex);
  CookieGenerator g;
  g.init(srPub);
  TimePoint now{};
  g.addMacs(msg, now);  // remembers mac1
  auto reply = unhex(
      "0300000078563412404142434445464748494a4b4c4d4e4f505152535455565788f7c8c3d951f96d0a181d66469d514cfbaa74c55fa06c"
      "e62b8e213962ab05cd");
  // The reply is decrypted using the mac1 remembered from the last addMacs.
  ASSERT_TRUE(g.consumeReply(reply.data(), now));
  g.addMacs(msg, now + std::chrono::seconds(1));
  // With a cookie held, mac2 is no longer zero.
  EXPECT_EQ(toHex(std::span(msg).last(16)), "6d3bdd06d473665ff941613a68c54db1");
  // The cookie expires after two minutes: mac2 is zero again.
  g.addMacs(msg, now + std::chrono::seconds(121));
  EXPECT_TRUE(isZero(std::span(msg).last(16)));
  // Byte 40 lies in the encrypted cookie, so the reply fails authentication.
  reply[40] ^= 1;
  EXPECT_FALSE(g.consumeReply(reply.data(), now));
}

TEST_F(Vector, CookieCheckerRoundTrip) {
  // Our own responder side: a reply opens at the initiator, and the cookie
  // then makes mac2 valid for that source only.
  CookieChecker checker;
  checker.init(srPub);
  CookieGenerator gen;
  gen.init(srPub);
  auto msg = unhex(initiationHex);
  TimePoint now{};
  gen.addMacs(msg, now);
  // Two six-byte source identifiers that differ only in their fourth byte.
  uint8_t src[] = {192, 0, 2, 1, 0x39, 0x30}, other[] = {192, 0, 2, 9, 0x39, 0x30};
  // No cookie has been given yet, so mac2 is still zero and fails.
  EXPECT_FALSE(checker.checkMac2(msg, src, now));
  uint8_t reply[kCookieReplySize];
  checker.createReply(reply, msg, src, now);
  // The reply carries the sender index from the initiation it answers.
  EXPECT_EQ(readLe32(reply + 4), 0x12345678u);
  ASSERT_TRUE(gen.consumeReply(reply, now));
  gen.addMacs(msg, now);
  EXPECT_TRUE(checker.checkMac1(msg));
  EXPECT_TRUE(checker.checkMac2(msg, src, now));
  // The cookie is bound to src, so another source fails.
  EXPECT_FALSE(checker.checkMac2(msg, other, now));
  EXPECT_FALSE(checker.checkMac2(msg, src, now + std::chrono::seconds(121)));  // secret too old
}
