/*
 * Implements the primitives declared in crypto.h. Hashing, MAC and HMAC run on the local BLAKE2s,
 * and the kdf chain is built on hmac. ChaCha20-Poly1305, XChaCha20-Poly1305, X25519, randomness,
 * comparison and wiping go to libsodium. Intermediate secrets held on the stack, such as the HMAC
 * pads and kdf's t0, are zeroed before return. cryptoInit must succeed before the libsodium-backed
 * calls.
 */
#include "wg/noise/crypto.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "base/encoding.h"
#include "base/sodium.h"
#include "wg/noise/blake2s.h"

namespace nolvane::wg {

void cryptoInit() {
  // A constructor has no other way to fail; the message is the one every caller gets.
  if (auto st = sodiumReady(); !st) throw std::runtime_error(st.error().message());
}

Key hash(std::initializer_list<Bytes> parts) {
  Blake2s s(32);
  for (auto p : parts) s.update(p);
  Key out;
  s.final(out.data());
  return out;
}

Mac mac(Bytes key, std::initializer_list<Bytes> parts) {
  Blake2s s(kMacSize, key);
  for (auto p : parts) s.update(p);
  Mac out;
  s.final(out.data());
  return out;
}

Key hmac(Bytes key, std::initializer_list<Bytes> parts) {
  uint8_t block[64] = {};
  // A key longer than one 64-byte block is first hashed to 32 bytes; a shorter key is copied into
  // the zero-filled block, as HMAC requires.
  if (key.size() > 64) {
    Key k = hash({key});
    std::memcpy(block, k.data(), k.size());
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x36;
  Key inner;
  {
    Blake2s s(32);
    s.update(pad);
    for (auto p : parts) s.update(p);
    s.final(inner.data());
  }
  for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x5c;
  Key out;
  {
    Blake2s s(32);
    s.update(pad);
    s.update(inner);
    s.final(out.data());
  }
  sodium_memzero(block, sizeof block);
  sodium_memzero(pad, sizeof pad);
  sodium_memzero(inner.data(), inner.size());
  return out;
}

namespace {
const uint8_t kOne[1] = {1}, kTwo[1] = {2}, kThree[1] = {3};
}

void kdf3(Key& t1, Key& t2, Key& t3, const Key& chain, Bytes input) {
  // t0 is computed before any output is written, so a caller may pass the same Key as chain and
  // t1, as the handshake does with kdf1(chain, chain, x). Each later output chains the previous
  // one with a counter byte: t2 = HMAC(t0, t1 || 0x02).
  Key t0 = hmac(chain, {input});
  t1 = hmac(t0, {kOne});
  t2 = hmac(t0, {t1, kTwo});
  t3 = hmac(t0, {t2, kThree});
  wipe(t0);
}

void kdf2(Key& t1, Key& t2, const Key& chain, Bytes input) {
  Key t0 = hmac(chain, {input});
  t1 = hmac(t0, {kOne});
  t2 = hmac(t0, {t1, kTwo});
  wipe(t0);
}

void kdf1(Key& t1, const Key& chain, Bytes input) {
  Key t0 = hmac(chain, {input});
  t1 = hmac(t0, {kOne});
  wipe(t0);
}

static void nonceFor(uint8_t nonce[12], uint64_t counter) {
  // Example: counter 1 gives the nonce 00 00 00 00 01 00 00 00 00 00 00 00.
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void aeadSeal(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  uint8_t nonce[12];
  nonceFor(nonce, counter);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, in.data(), in.size(), ad.data(), ad.size(), nullptr,
                                            nonce, key.data());
}

bool aeadOpen(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  if (in.size() < kTagSize) return false;
  uint8_t nonce[12];
  nonceFor(nonce, counter);
  unsigned long long mlen = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &mlen, nullptr, in.data(), in.size(), ad.data(), ad.size(),
                                                   nonce, key.data()) == 0;
}

void xaeadSeal(uint8_t* out, const Key& key, const uint8_t nonce[24], Bytes in, Bytes ad) {
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, in.data(), in.size(), ad.data(), ad.size(), nullptr,
                                             nonce, key.data());
}

bool xaeadOpen(uint8_t* out, const Key& key, const uint8_t nonce[24], Bytes in, Bytes ad) {
  if (in.size() < kTagSize) return false;
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, in.data(), in.size(), ad.data(), ad.size(),
                                                    nonce, key.data()) == 0;
}

std::optional<Key> dh(const Key& priv, const Key& pub) {
  Key out;
  // libsodium returns nonzero when the shared point is all zero, which a low-order public key
  // produces.
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) != 0) return std::nullopt;
  return out;
}

Key publicKey(const Key& priv) {
  Key out;
  crypto_scalarmult_curve25519_base(out.data(), priv.data());
  return out;
}

void clamp(Key& k) {
  // Clears the three low bits and the top bit and sets bit 254, the usual X25519 scalar form.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

Key generatePrivateKey() {
  Key k;
  randombytes_buf(k.data(), k.size());
  clamp(k);
  return k;
}

void randomBytes(std::span<uint8_t> out) { randombytes_buf(out.data(), out.size()); }

// Uniform in [0, upper) without modulo bias.
uint32_t randomUniform(uint32_t upper) { return randombytes_uniform(upper); }

bool constantTimeEqual(Bytes a, Bytes b) {
  // The lengths are compared first; only the comparison of contents runs in constant time.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isZero(Bytes b) { return sodium_is_zero(b.data(), b.size()) == 1; }

void wipe(void* p, size_t n) { sodium_memzero(p, n); }

std::string toHex(Bytes b) { return encodeHex(b); }

std::optional<Key> keyFromHex(std::string_view hex) {
  // 64 hex digits make exactly one 32-byte key. Other lengths fail before decoding, and the
  // decoded copy is wiped once it is copied into the key.
  if (hex.size() != 64) return std::nullopt;
  auto raw = decodeHex(hex);
  if (!raw) return std::nullopt;
  Key k;
  std::memcpy(k.data(), raw->data(), k.size());
  wipe(raw->data(), raw->size());
  return k;
}

}  // namespace nolvane::wg
