// Opening with room around the ciphertext against libsodium's sealing
// (aeadSeal): every length class (empty, under a block, whole blocks, a
// partial last block), keys changing and repeating, the room before and
// after filled with junk that must not matter, and rejections that leave
// no plaintext.
#include <gtest/gtest.h>

#include "wg/noise/crypto.h"
#include "wg/noise/spaced_open.h"

using namespace nolvane::wg;

TEST(WgSpacedOpen, OpensWhatLibsodiumSealsWhateverLiesAround) {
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
      std::vector<uint8_t> in(kOpenRoom + len + kTagSize + kOpenRoom);
      randomBytes(in);
      uint8_t* ct = in.data() + kOpenRoom;
      aeadSeal(ct, key, counter, pt, {});
      std::vector<uint8_t> junk(in);
      std::vector<uint8_t> out(kOpenRoom + len + kOpenRoom, 0xaa);
      ASSERT_TRUE(transportOpenSpaced(out.data() + kOpenRoom, key, counter, {ct, len + kTagSize}));
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), out.begin() + kOpenRoom));
      EXPECT_EQ(in, junk);  // read only

      // A flipped bit anywhere, a wrong counter or key: rejected, nothing left readable.
      size_t flip = (len * 7 + round) % (len + kTagSize);
      ct[flip] ^= 1;
      EXPECT_FALSE(transportOpenSpaced(out.data() + kOpenRoom, key, counter, {ct, len + kTagSize}));
      EXPECT_TRUE(std::all_of(out.begin() + kOpenRoom, out.begin() + kOpenRoom + len, [](uint8_t b) { return b == 0; }));
      ct[flip] ^= 1;
      EXPECT_FALSE(transportOpenSpaced(out.data() + kOpenRoom, key, counter + 1, {ct, len + kTagSize}));
      EXPECT_FALSE(transportOpenSpaced(out.data() + kOpenRoom, keys[(len + round + 1) % 2], counter, {ct, len + kTagSize}));
      EXPECT_TRUE(transportOpenSpaced(out.data() + kOpenRoom, key, counter, {ct, len + kTagSize}));
    }
  }
  uint8_t out[kOpenRoom + 16];
  uint8_t shortIn[kOpenRoom + 15] = {};
  EXPECT_FALSE(transportOpenSpaced(out + kOpenRoom, keys[0], 0, {shortIn + kOpenRoom, 15}));  // shorter than a tag
}
