// Known answers for the engine's primitives (RFC 7693, RFC 8439, the
// XChaCha draft, RFC 7748) and for the derived constructions.
#include <gtest/gtest.h>

#include "wg/noise/blake2s.h"
#include "wg/noise/crypto.h"
#include "wg/noise/messages.h"
#include "wg/noise/noise.h"
#include "wg/noise/tai64n.h"

using namespace nolvane::wg;

namespace {

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped, and std::stoi
// throws on a pair that is not hex.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// n bytes counting up from `from`, wrapping through the cast, e.g. range(0xa0, 16) gives a0 … af.
std::vector<uint8_t> range(int from, int n) {
  std::vector<uint8_t> v;
  for (int i = 0; i < n; i++) v.push_back(static_cast<uint8_t>(from + i));
  return v;
}

// Takes the first 32 bytes; the span must hold at least 32.
Key key(std::span<const uint8_t> b) {
  Key k;
  std::copy_n(b.begin(), 32, k.begin());
  return k;
}

// Shared plaintext for both AEAD tests.
const std::string kLadies =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

}  // namespace

TEST(WgCrypto, Blake2sHashMacHmac) {
  cryptoInit();
  EXPECT_EQ(toHex(hash({asBytes("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(toHex(hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Split input hashes the same as whole input.
  EXPECT_EQ(toHex(hash({asBytes("a"), asBytes("bc")})), toHex(hash({asBytes("abc")})));
  // mac returns 16 bytes (32 hex digits) and takes keys of 32 or 16 bytes.
  EXPECT_EQ(toHex(mac(range(0, 32), {asBytes("hello")})), "1f946dc212a39570bc06fd378517a91e");
  EXPECT_EQ(toHex(mac(range(0xa0, 16), {asBytes("hello world")})), "fdbdb731e08b07e354176f5ae6094955");
  // hmac returns 32 bytes; the second case uses a 32-byte message.
  EXPECT_EQ(toHex(hmac(range(0, 32), {asBytes("hello")})),
            "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa");
  EXPECT_EQ(toHex(hmac(range(0, 32), {range(0x20, 32)})),
            "db2309055c2dd6fc95adae6006df9ceee6fdc4906548445a73c8ae80a607c535");
}

// RFC 7693 Appendix E: every digest length and key use over inputs around
// the block size, folded into one hash of hashes.
TEST(WgCrypto, Blake2sRfc7693SelfTest) {
  // Fibonacci-like generator: each byte is the top byte of the sum of the previous two words, and
  // the seed sets the first word.
  auto seq = [](uint8_t* out, size_t len, uint32_t seed) {
    uint32_t a = 0xDEAD4BAD * seed, b = 1;
    for (size_t i = 0; i < len; i++) {
      uint32_t t = a + b;
      a = b;
      b = t;
      out[i] = static_cast<uint8_t>(t >> 24);
    }
  };
  uint8_t in[1024], md[32], key[32];
  // Every digest is folded into grand, so any of the 48 cases that goes wrong changes the one
  // final value.
  Blake2s grand(32);
  // Four digest lengths by six input lengths, each hashed plain and keyed: 48 digests.
  for (size_t outLen : {16, 20, 28, 32}) {
    for (size_t inLen : {0, 3, 64, 65, 255, 1024}) {
      seq(in, inLen, static_cast<uint32_t>(inLen));
      Blake2s plain(outLen);
      plain.update({in, inLen});
      plain.final(md);
      grand.update({md, outLen});
      // The key length equals the digest length of the case.
      seq(key, outLen, static_cast<uint32_t>(outLen));
      Blake2s keyed(outLen, {key, outLen});
      keyed.update({in, inLen});
      keyed.final(md);
      grand.update({md, outLen});
    }
  }
  grand.final(md);
  EXPECT_EQ(toHex(std::span<const uint8_t>(md, 32)),
            "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

// Block boundaries fall anywhere in a stream of updates.
TEST(WgCrypto, Blake2sChunkedInput) {
  // 1000 bytes: 0 … 199, then 800 bytes of 0x5a.
  auto data = range(0, 200);
  data.resize(1000, 0x5a);
  uint8_t whole[32];
  Blake2s one(32, range(7, 32));
  one.update(data);
  one.final(whole);
  // Chunks of 63, 64 and 65 put block boundaries before, on and after 64; 999 leaves a last piece
  // of one byte.
  for (size_t chunk : {1, 63, 64, 65, 999}) {
    Blake2s s(32, range(7, 32));
    for (size_t off = 0; off < data.size(); off += chunk)
      s.update(std::span(data).subspan(off, std::min(chunk, data.size() - off)));
    uint8_t got[32];
    s.final(got);
    EXPECT_EQ(toHex(std::span<const uint8_t>(got, 32)), toHex(std::span<const uint8_t>(whole, 32))) << chunk;
  }
}

TEST(WgCrypto, Kdf) {
  Key chain = key(range(0, 32)), t1, t2, t3;
  // Derives three keys from the chain key and the 32-byte input.
  kdf3(t1, t2, t3, chain, range(0x20, 32));
  EXPECT_EQ(toHex(t1), "6a96444e20e8d4c1cee974416acae1c10b3c92886010e54ed94dafb2c3b80ea0");
  EXPECT_EQ(toHex(t2), "57af120b0de7acbe7907ec149c5ae870a2dbb74232b65777ba4123f1f7f888f5");
  EXPECT_EQ(toHex(t3), "0926c7caabb6e8d73beda759e6f4f0d324ce5b5000bcf8cd784b26db3049faa9");
  Key a, b;
  kdf2(a, b, chain, range(0x20, 32));
  // kdf2 gives the same first two outputs as kdf3 for the same inputs.
  EXPECT_EQ(a, t1);
  EXPECT_EQ(b, t2);
  // An empty input still derives two keys.
  kdf2(a, b, chain, {});
  EXPECT_EQ(toHex(a), "7a38c34bf2b8738d7374ca77c44ecb309a11d2b2528304fa86052c365e722624");
  EXPECT_EQ(toHex(b), "1a17621f346abdc520746a9fb64d8eb03231d674fc15687537b0780fd9c060fd");
}

TEST(WgCrypto, ChaCha20Poly1305) {
  cryptoInit();
  // The WireGuard nonce (four zero bytes, then the counter): zero key,
  // counter 0, empty message.
  Key zero{};
  uint8_t tag[16];
  // With an empty message only the 16-byte tag is written.
  aeadSeal(tag, zero, 0, {}, {});
  EXPECT_EQ(toHex(tag), "4eb972c9a8fb3a1b382bb4d36f5ffad1");

  Key k = key(range(0x80, 32));
  auto pt = asBytes(kLadies);
  // Room for the ciphertext plus its 16-byte tag.
  std::vector<uint8_t> ct(pt.size() + 16);
  aeadSeal(ct.data(), k, 42, pt, asBytes("ad"));
  std::vector<uint8_t> back(pt.size());
  ASSERT_TRUE(aeadOpen(back.data(), k, 42, ct, asBytes("ad")));
  EXPECT_EQ(std::string(back.begin(), back.end()), kLadies);
  EXPECT_FALSE(aeadOpen(back.data(), k, 43, ct, asBytes("ad")));  // wrong counter
  EXPECT_FALSE(aeadOpen(back.data(), k, 42, ct, asBytes("AD")));  // wrong AD
  // Flipping one ciphertext bit makes the tag check fail.
  ct[5] ^= 1;
  EXPECT_FALSE(aeadOpen(back.data(), k, 42, ct, asBytes("ad")));
  // Fifteen bytes cannot hold a tag and are rejected.
  EXPECT_FALSE(aeadOpen(back.data(), k, 42, std::span(ct).first(15), {}));  // shorter than a tag
}

TEST(WgCrypto, XChaCha20Poly1305DraftVector) {
  cryptoInit();
  Key k = key(range(0x80, 32));
  // XChaCha takes a 24-byte nonce, unlike the counter nonce above.
  auto nonce = range(0x40, 24);
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto pt = asBytes(kLadies);
  std::vector<uint8_t> ct(pt.size() + 16);
  xaeadSeal(ct.data(), k, nonce.data(), pt, ad);
  // Checks the first 16 ciphertext bytes and the 16-byte tag at the end.
  EXPECT_EQ(toHex(std::span(ct).first(16)), "bd6d179d3e83d43b9576579493c0e939");
  EXPECT_EQ(toHex(std::span(ct).last(16)), "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> back(pt.size());
  EXPECT_TRUE(xaeadOpen(back.data(), k, nonce.data(), ct, ad));
  // Flips one bit of the tag.
  ct.back() ^= 0x80;
  EXPECT_FALSE(xaeadOpen(back.data(), k, nonce.data(), ct, ad));
}

TEST(WgCrypto, X25519) {
  cryptoInit();
  Key alice = key(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  Key bobPub = key(unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  EXPECT_EQ(toHex(publicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = dh(alice, bobPub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(toHex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(dh(alice, Key{}));  // low-order point: all-zero secret refused
  Key ff;
  ff.fill(0xff);
  // Clamping all-ones bytes clears the low three bits of the first byte (ff to f8) and the top bit
  // of the last (ff to 7f).
  clamp(ff);
  EXPECT_EQ(toHex(ff), "f8ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
}

TEST(WgCrypto, ConstantsAndTimestamp) {
  cryptoInit();
  EXPECT_EQ(toHex(initialChainKey()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(toHex(initialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  // 1700000000 seconds plus 123456789 nanoseconds after the system clock's epoch.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  EXPECT_EQ(toHex(tai64n(t)), "400000006553f10a07000000");
  EXPECT_TRUE(tai64nAfter(tai64n(t + std::chrono::milliseconds(20)), tai64n(t)));
  EXPECT_FALSE(tai64nAfter(tai64n(t + std::chrono::milliseconds(1)), tai64n(t)));  // whitened to the same value
}

TEST(WgCrypto, HexKeys) {
  // Upper- and lower-case digits are both accepted; toHex writes lower case.
  auto k = keyFromHex("000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f");
  ASSERT_TRUE(k);
  EXPECT_EQ(toHex(*k), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Only exactly 64 hex digits parse: empty, 62 and 66 digits fail, as does 64 with a non-hex
  // digit.
  EXPECT_FALSE(keyFromHex(""));
  EXPECT_FALSE(keyFromHex(std::string(62, 'a')));
  EXPECT_FALSE(keyFromHex(std::string(66, 'a')));
  EXPECT_FALSE(keyFromHex(std::string(63, 'a') + "g"));
}
