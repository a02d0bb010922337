#include <gtest/gtest.h>

#include <cstring>

#include "base/encoding.h"

using namespace nolvane;
using namespace std::literals;

// RFC 4648's test vectors, plus every byte value once so each alphabet entry is used.
TEST(Encoding, Base64KnownAnswersRoundTrip) {
  struct { std::string bytes, text; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}, {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.bytes), c.text) << c.text;
    auto back = decodeBase64(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto back = decodeBase64(encodeBase64(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(Encoding, Base64RefusesWhatIsNotStandardPaddedBase64) {
  struct { std::string_view text; const char* err; } cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},       // padding missing
      {"Zg=", "illegal base64 data at input byte 2"},      // padding cut short
      {"Z===", "illegal base64 data at input byte 1"},     // three pad characters
      {"Zg=a", "illegal base64 data at input byte 2"},     // "=x" is not padding
      {"Zg==Zm8=", "illegal base64 data at input byte 2"}, // padding inside the text
      {"Zm-_", "illegal base64 data at input byte 2"},     // the URL alphabet
      {" Zm9v", "illegal base64 data at input byte 0"},    // no white space anywhere
      {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Zm9\0"sv, "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.err) << c.text;
  }
  // Unused low bits of the last character are not checked, as a lenient
  // reader of keys would (the key written by anyone else still loads).
  auto loose = decodeBase64("Zh==");
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, "f");
}

TEST(Encoding, HexKnownAnswersAndErrors) {
  EXPECT_EQ(encodeHex(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(encodeHex(std::string()), "");
  struct { const char* text; const char* bytes; const char* err; } cases[] = {
      {"", "", nullptr},
      {"00ff7F80", "\x00\xff\x7f\x80", nullptr},
      {"ABcd", "\xab\xcd", nullptr},
      {"abc", nullptr, "odd length hex data (3 characters)"},
      {"0g", nullptr, "invalid hex data at input byte 1"},
      {"x0", nullptr, "invalid hex data at input byte 0"},
      {"00 1", nullptr, "invalid hex data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto got = decodeHex(c.text);
    if (c.err) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.err) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, std::string(c.bytes, std::strlen(c.text) / 2)) << c.text;
    }
  }
}
