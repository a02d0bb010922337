#pragma once
// The signed release manifest: a JSON array of {"name", "sha256"} entries,
// signed with Ed25519 over its exact bytes; the signature is served as
// standard base64 next to it.
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvane::agent {

// "nolvane-<os>-<arch>": the release file for this build.
std::string assetName();

// Refused unless the key is 32 bytes and the signature verifies over the
// manifest's exact bytes with plain Ed25519.
Status verifyManifestSignature(std::string_view manifest, std::string_view signature,
                               std::string_view pubKeyBase64);

// The "sha256" of the first entry named `asset`; empty when there is no
// such entry, the manifest cannot be read, or the value is not 64 hex digits.
std::string findManifestSHA256(std::string_view manifest, std::string_view asset);

// The SHA-256 of a file's contents, 64 lowercase hex digits.
Result<std::string> fileSHA256(const std::string& path);
// The same for bytes in memory.
std::string bytesSHA256(std::string_view data);

bool isSHA256Hex(std::string_view text);
// Letter case of hex digits is not significant.
bool sameHex(std::string_view a, std::string_view b);

// Standard base64 with padding.
std::string encodeBase64(std::span<const unsigned char> bytes);
Result<std::string> decodeBase64(std::string_view text);

}  // namespace nolvane::agent
