#pragma once
// Byte strings as text: standard base64 (with padding, as keys and
// signatures are written) and lower-case hex. Decoded bytes come back in a
// std::string, which holds any byte.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvane {

std::string encodeBase64(std::span<const uint8_t> bytes);
inline std::string encodeBase64(std::string_view bytes) {
  return encodeBase64(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Standard alphabet, padding required, no white space; unused low bits of
// the last character are ignored. Errors name the first bad byte.
Result<std::string> decodeBase64(std::string_view text);

std::string encodeHex(std::span<const uint8_t> bytes);
inline std::string encodeHex(std::string_view bytes) {
  return encodeHex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Either case; an odd length or a non-hex character is an error.
Result<std::string> decodeHex(std::string_view text);

}  // namespace nolvane
