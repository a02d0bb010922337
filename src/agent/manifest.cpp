/*
 * Release-manifest checks and the hashing and base64 they rely on, all through libsodium. Each
 * entry point first calls sodiumInit, so no caller has to initialise the library. A manifest is
 * trusted only after verifyManifestSignature accepts it against the base64 public key.
 * findManifestSHA256 then yields the expected digest for assetName(). That digest is compared with
 * fileSHA256 or bytesSHA256 output, which is lowercase hex, through sameHex.
 */
#include "agent/manifest.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "build_settings.h"

namespace nolvane::agent {

namespace {

// sodium_init returns a negative value only when the library cannot start, and no hash, base64 or
// verify call here may run then, so the process aborts rather than continue.
void sodiumInit() {
  // Idempotent and thread-safe; picks the fastest implementations.
  if (sodium_init() < 0) std::abort();
}

// Two lowercase digits per byte, high nibble first: byte 0xA3 gives "a3", so a 32-byte digest
// becomes 64 characters.
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// A field that is absent or null reads as empty; any other non-text makes
// the entry unreadable.
bool textField(const Json& entry, std::string_view key, std::string& out) {
  const Json* v = findKey(entry, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

// Built only from the build settings' OS and architecture, so it names the release file for the
// platform this binary was compiled for.
std::string assetName() { return fmt::format("nolvane-{}-{}{}", build::kOS, build::kArch, ""); }

std::string encodeBase64(std::span<const unsigned char> bytes) {
  sodiumInit();
  // ENCODED_LEN counts the terminating NUL, so the string starts one byte too long and is cut back
  // to the text length below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> decodeBase64(std::string_view text) {
  sodiumInit();
  // At most 3 bytes per 4 input characters, plus 3 for a trailing partial group: 8 characters give
  // room for 9 bytes, and the real length comes back in len.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // With no characters to ignore, libsodium stops at the first byte it cannot take, so any space,
  // newline or stray byte leaves end short of the input and the whole text is refused with that
  // position.
  if (rc != 0 || end != text.data() + text.size()) {
    size_t at = end ? static_cast<size_t>(end - text.data()) : 0;
    return failf("illegal base64 data at input byte {}", at);
  }
  out.resize(len);
  return out;
}

Status verifyManifestSignature(std::string_view manifest, std::string_view signature,
                               std::string_view pubKeyBase64) {
  sodiumInit();
  // Whitespace around the key is trimmed before decoding, since a stray space or newline would
  // otherwise be rejected as illegal base64.
  auto key = decodeBase64(trimSpace(pubKeyBase64));
  if (!key) return wrapErr("decode baked-in pubkey", key.error());
  // crypto_sign_PUBLICKEYBYTES is 32 for Ed25519; a key of any other length is refused before it
  // reaches verification.
  if (key->size() != crypto_sign_PUBLICKEYBYTES)
    return failf("baked-in pubkey is {} bytes, expected {}", key->size(), crypto_sign_PUBLICKEYBYTES);
  // The length test comes first and short-circuits, so crypto_sign_verify_detached is only ever
  // given a signature of exactly crypto_sign_BYTES (64) bytes.
  if (signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                  reinterpret_cast<const unsigned char*>(key->data())) != 0)
    return failf("ed25519.Verify rejected");
  return {};
}

// Accepts 64 hex digits in either letter case, so both "ab…" and "AB…" pass.
bool isSHA256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Compares character by character after lowercasing both sides, so a manifest digest in capitals
// still matches fileSHA256's lowercase output; different lengths never match.
bool sameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string findManifestSHA256(std::string_view manifest, std::string_view asset) {
  // Parsing without exceptions: text that does not parse yields a value that is not an array, so
  // it falls into the empty result below.
  Json doc = Json::parse(manifest, nullptr, false);
  if (!doc.is_array()) return "";
  // Read every entry first: one malformed entry makes the manifest unreadable.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const Json& e : doc) {
    // An entry that is not an object, or a name or sha256 that is neither text nor null, empties
    // the result even when the asset's own entry is well formed.
    if (!e.is_object()) return "";
    std::string name, sha;
    if (!textField(e, "name", name) || !textField(e, "sha256", sha)) return "";
    entries.emplace_back(std::move(name), std::move(sha));
  }
  for (const auto& [name, sha] : entries) {
    if (name != asset) continue;
    // The first entry counts; a value that is no SHA-256 can never verify
    // a download and would build a broken address.
    return isSHA256Hex(sha) ? sha : "";
  }
  return "";
}

Result<std::string> fileSHA256(const std::string& path) {
  sodiumInit();
  // O_CLOEXEC keeps the descriptor out of any program started while the file is being hashed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which could overwrite it, so the error reports the read
      // failure itself.
      int e = errno;
      ::close(fd);
      return fail(sysError("read " + path, e));
    }
    if (n == 0) break;
    // The file is hashed in 64 KiB chunks, so memory use does not grow with file size.
    crypto_hash_sha256_update(&st, buf, static_cast<unsigned long long>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return hex(digest, sizeof digest);
}

std::string bytesSHA256(std::string_view data) {
  sodiumInit();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex(digest, sizeof digest);
}

}  // namespace nolvane::agent
