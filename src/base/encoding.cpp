/*
 * Converts bytes to and from standard padded base64 and hex. Encoders never fail; decoders return
 * an error naming the offset of the first rejected character. Base64 works on 24-bit groups: three
 * bytes become four six-bit digits, and decoding reverses that one four-character group at a time.
 */
#include "base/encoding.h"

namespace nolvane {

namespace {

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encodeBase64(std::span<const uint8_t> bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes give 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kBase64Digits[(v >> shift) & 63]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // One leftover byte fills only the top eight bits: 0x4D makes v = 0x4D0000 and the output
    // "TQ==".
    uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    out.push_back(kBase64Digits[(v >> 18) & 63]);
    out.push_back(kBase64Digits[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Digits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> decodeBase64(std::string_view s) {
  auto illegal = [](size_t at) { return failf("illegal base64 data at input byte {}", at); };
  std::string out;
  // An estimate; padding makes the real output up to two bytes shorter.
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t acc = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      // A length that is not a multiple of four fails at the first missing position: "QQ" fails at
      // byte 2.
      if (i + j >= s.size()) return illegal(i + j);
      char c = s[i + j];
      if (c == '=') {
        // Padding only in the last two places of the last group, and "=x" is not padding.
        if (j < 2 || i + 4 != s.size() || (j == 2 && s[i + 3] != '=')) return illegal(i + j);
        ++pad;
        // Padding still shifts, so the decoded bytes stay in the top bits of the 24-bit
        // accumulator.
        acc <<= 6;
        continue;
      }
      int v = base64Value(c);
      if (v < 0) return illegal(i + j);
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    // Two pads keep one byte, one pad two; the low bits of the last real character are dropped,
    // not checked.
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<char>(acc));
  }
  return out;
}

std::string encodeHex(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return out;
}

Result<std::string> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return failf("odd length hex data ({} characters)", s.size());
  std::string out(s.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    // Both nibbles are read before either is checked; the error names the first bad one.
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    if (hi < 0) return failf("invalid hex data at input byte {}", 2 * i);
    if (lo < 0) return failf("invalid hex data at input byte {}", 2 * i + 1);
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace nolvane
