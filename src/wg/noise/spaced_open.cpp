#include "wg/noise/spaced_open.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace nolvane::wg {
namespace {

// One per thread: a ChaCha20 context that keeps the last key (a session's
// packets share it) and a Poly1305 context.
struct Opener {
  EVP_CIPHER_CTX* chacha = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* poly = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  Key key{};
  bool keyed = false;
  Opener() {
    if (!chacha || !poly) throw std::runtime_error("OpenSSL has no usable ChaCha20 and Poly1305");
  }
  ~Opener() {
    EVP_MAC_CTX_free(poly);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(chacha);
    wipe(key);
  }
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
};

}  // namespace

bool transportOpenSpaced(uint8_t* out, const Key& key, uint64_t counter, Bytes in) {
  if (in.size() < kTagSize || in.size() > 65535 + kTagSize) return false;
  thread_local Opener o;
  size_t len = in.size() - kTagSize;
  const uint8_t* ct = in.data();
  // Block counter 0, then the nonce 0^4 || LE64(counter).
  uint8_t iv[16] = {};
  for (int i = 0; i < 8; i++) iv[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
  bool same = o.keyed && constantTimeEqual(o.key, key);
  if (!same) {
    o.key = key;
    o.keyed = false;
  }
  size_t rounded = (len + 63) / 64 * 64;
  int n = 0;
  if (EVP_CipherInit_ex(o.chacha, same ? nullptr : EVP_chacha20(), nullptr, same ? nullptr : key.data(), iv, 1) != 1 ||
      EVP_CipherUpdate(o.chacha, out - kOpenRoom, &n, ct - kOpenRoom, static_cast<int>(kOpenRoom + rounded)) != 1) {
    std::memset(out, 0, len);
    return false;
  }
  o.keyed = true;
  // The first block's key stream is the Poly1305 key.
  std::array<uint8_t, 32> pk;
  for (size_t i = 0; i < pk.size(); i++) pk[i] = out[i - kOpenRoom] ^ ct[i - kOpenRoom];
  static const uint8_t zero[16] = {};
  uint8_t lengths[16] = {};  // no additional data; the ciphertext's length
  for (int i = 0; i < 8; i++) lengths[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (8 * i));
  uint8_t tag[kTagSize];
  size_t tagLen = 0;
  bool ok = EVP_MAC_init(o.poly, pk.data(), pk.size(), nullptr) == 1 && EVP_MAC_update(o.poly, ct, len) == 1 &&
            (len % 16 == 0 || EVP_MAC_update(o.poly, zero, 16 - len % 16) == 1) &&
            EVP_MAC_update(o.poly, lengths, sizeof lengths) == 1 &&
            EVP_MAC_final(o.poly, tag, &tagLen, sizeof tag) == 1 && tagLen == kTagSize &&
            constantTimeEqual(Bytes(tag, kTagSize), in.subspan(len));
  wipe(pk);
  // The key stream went over the room too: leave neither it nor forged plaintext.
  std::memset(out - kOpenRoom, 0, kOpenRoom);
  if (!ok) std::memset(out, 0, len);
  return ok;
}

}  // namespace nolvane::wg
