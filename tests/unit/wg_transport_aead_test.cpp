// The OpenSSL transport AEAD against a known answer and against libsodium's
// (aeadSeal/aeadOpen) on random inputs: same bytes out, each opens the
// other's, in place or not, and both reject what the other rejects.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "wg/noise/crypto.h"
#include "wg/noise/transport_aead.h"

using namespace nolvane::wg;

namespace {

std::vector<uint8_t> random(size_t n) {
  std::vector<uint8_t> v(n);
  randomBytes(v);
  return v;
}

}  // namespace

TEST(WgTransportAead, KnownAnswerAndRejections) {
  cryptoInit();
  Key zero{};
  uint8_t tag[16];
  transportSeal(tag, zero, 0, {});
  EXPECT_EQ(toHex(tag), "4eb972c9a8fb3a1b382bb4d36f5ffad1");
  uint8_t none[1];
  EXPECT_TRUE(transportOpen(none, zero, 0, tag));

  Key k;
  randomBytes(k);
  auto pt = asBytes("a transport packet");
  std::vector<uint8_t> ct(pt.size() + kTagSize), back(pt.size());
  transportSeal(ct.data(), k, 7, pt, asBytes("ad"));
  ASSERT_TRUE(transportOpen(back.data(), k, 7, ct, asBytes("ad")));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), pt.begin()));
  EXPECT_FALSE(transportOpen(back.data(), k, 8, ct, asBytes("ad")));  // wrong counter
  EXPECT_FALSE(transportOpen(back.data(), k, 7, ct, asBytes("AD")));  // wrong AD
  EXPECT_FALSE(transportOpen(back.data(), k, 7, ct, {}));             // missing AD
  EXPECT_FALSE(transportOpen(back.data(), k, 7, std::span(ct).first(15), {}));  // shorter than a tag
  ct[ct.size() - 1] ^= 0x80;
  EXPECT_FALSE(transportOpen(back.data(), k, 7, ct, asBytes("ad")));
  // A forged packet leaves no decrypted bytes behind.
  EXPECT_TRUE(isZero(back));
  // After the rejections the same key still opens the genuine packet.
  ct[ct.size() - 1] ^= 0x80;
  ASSERT_TRUE(transportOpen(back.data(), k, 7, ct, asBytes("ad")));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), pt.begin()));
}

TEST(WgTransportAead, MatchesLibsodiumOnRandomInputs) {
  cryptoInit();
  for (size_t size : {0, 1, 15, 16, 17, 1420, 65535}) {
    for (uint64_t counter : {uint64_t{0}, uint64_t{1} + randomUniform(1u << 31), ~uint64_t{0} - 1}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " counter " << counter);
      Key k;
      randomBytes(k);
      auto pt = random(size);
      auto ad = random(size % 2 ? 32 : 0);
      std::vector<uint8_t> ours(size + kTagSize), theirs(size + kTagSize);
      transportSeal(ours.data(), k, counter, pt, ad);
      aeadSeal(theirs.data(), k, counter, pt, ad);
      ASSERT_EQ(ours, theirs);

      std::vector<uint8_t> back(size + 1);
      ASSERT_TRUE(transportOpen(back.data(), k, counter, theirs, ad));
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), back.begin()));
      ASSERT_TRUE(aeadOpen(back.data(), k, counter, ours, ad));
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), back.begin()));

      // In place, as the engine does it.
      std::vector<uint8_t> buf(pt);
      buf.resize(size + kTagSize);
      transportSeal(buf.data(), k, counter, {buf.data(), size}, ad);
      ASSERT_EQ(buf, theirs);
      ASSERT_TRUE(transportOpen(buf.data(), k, counter, buf, ad));
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));

      // After room, as the send path does it: same bytes as libsodium's
      // without additional data, nothing written outside room and packet.
      std::vector<uint8_t> plain(size + kTagSize), roomy = random(8 + kKeyBlockRoom + size + kTagSize + 8);
      aeadSeal(plain.data(), k, counter, pt, {});
      std::copy(pt.begin(), pt.end(), roomy.begin() + 8 + kKeyBlockRoom);
      std::vector<uint8_t> guard(roomy);
      transportSealAfterRoom(roomy.data() + 8 + kKeyBlockRoom, size, k, counter);
      ASSERT_TRUE(std::equal(plain.begin(), plain.end(), roomy.begin() + 8 + kKeyBlockRoom));
      EXPECT_TRUE(std::equal(guard.begin(), guard.begin() + 8, roomy.begin()));
      EXPECT_TRUE(std::equal(guard.end() - 8, guard.end(), roomy.end() - 8));

      ours[randomUniform(static_cast<uint32_t>(ours.size()))] ^= 1 << randomUniform(8);
      EXPECT_FALSE(transportOpen(back.data(), k, counter, ours, ad));
      EXPECT_FALSE(aeadOpen(back.data(), k, counter, ours, ad));
    }
  }
}

// Each thread has its own cipher contexts: concurrent use with different
// keys gives each the right bytes.
TEST(WgTransportAead, ThreadsKeepTheirOwnContext) {
  cryptoInit();
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      Key k;
      randomBytes(k);
      auto pt = random(1420);
      std::vector<uint8_t> ours(pt.size() + kTagSize), theirs(pt.size() + kTagSize), back(pt.size());
      std::vector<uint8_t> roomy(kKeyBlockRoom + pt.size() + kTagSize);
      for (uint64_t c = 0; c < 200; c++) {
        transportSeal(ours.data(), k, c, pt);
        aeadSeal(theirs.data(), k, c, pt, {});
        if (ours != theirs || !transportOpen(back.data(), k, c, ours) || back != pt) mismatches++;
        std::copy(pt.begin(), pt.end(), roomy.begin() + kKeyBlockRoom);
        transportSealAfterRoom(roomy.data() + kKeyBlockRoom, pt.size(), k, c);
        if (!std::equal(theirs.begin(), theirs.end(), roomy.begin() + kKeyBlockRoom)) mismatches++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Opening with room around the ciphertext: every length class (empty, under
// a block, whole blocks, a partial last block), keys changing and
// repeating, junk in the room that must not matter, and rejections that
// leave no plaintext.
TEST(WgTransportAead, OpensAfterRoomWhatLibsodiumSealsWhateverLiesAround) {
  cryptoInit();
  Key keys[2];
  randomBytes(keys[0]);
  randomBytes(keys[1]);
  size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 1404, 1408, 1420, 1440, 8191, 65535 - 32};
  for (size_t round = 0; round < 2; round++) {
    for (size_t len : lengths) {
      SCOPED_TRACE(::testing::Message() << "length " << len << " round " << round);
      const Key& key = keys[(len + round) % 2];  // the key changes and repeats
      uint64_t counter = len * 1000003 + round;
      std::vector<uint8_t> pt(len);
      randomBytes(pt);
      // Ciphertext with junk room around it, as in a coalesced read buffer.
      std::vector<uint8_t> in(kKeyBlockRoom + len + kTagSize + kKeyBlockRoom);
      randomBytes(in);
      uint8_t* ct = in.data() + kKeyBlockRoom;
      aeadSeal(ct, key, counter, pt, {});
      std::vector<uint8_t> junk(in);
      std::vector<uint8_t> out(kKeyBlockRoom + len + kKeyBlockRoom, 0xaa);
      ASSERT_TRUE(transportOpenAfterRoom(out.data() + kKeyBlockRoom, key, counter, {ct, len + kTagSize}));
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), out.begin() + kKeyBlockRoom));
      EXPECT_EQ(in, junk);  // read only

      // A flipped bit anywhere, a wrong counter or key: rejected, nothing left readable.
      size_t flip = (len * 7 + round) % (len + kTagSize);
      ct[flip] ^= 1;
      EXPECT_FALSE(transportOpenAfterRoom(out.data() + kKeyBlockRoom, key, counter, {ct, len + kTagSize}));
      EXPECT_TRUE(std::all_of(out.begin() + kKeyBlockRoom, out.begin() + kKeyBlockRoom + len, [](uint8_t b) { return b == 0; }));
      ct[flip] ^= 1;
      EXPECT_FALSE(transportOpenAfterRoom(out.data() + kKeyBlockRoom, key, counter + 1, {ct, len + kTagSize}));
      EXPECT_FALSE(transportOpenAfterRoom(out.data() + kKeyBlockRoom, keys[(len + round + 1) % 2], counter, {ct, len + kTagSize}));
      EXPECT_TRUE(transportOpenAfterRoom(out.data() + kKeyBlockRoom, key, counter, {ct, len + kTagSize}));
    }
  }
  uint8_t out[kKeyBlockRoom + 16];
  uint8_t shortIn[kKeyBlockRoom + 15] = {};
  EXPECT_FALSE(transportOpenAfterRoom(out + kKeyBlockRoom, keys[0], 0, {shortIn + kKeyBlockRoom, 15}));  // shorter than a tag
}
