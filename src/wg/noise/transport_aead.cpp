#include "wg/noise/transport_aead.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <stdexcept>

namespace nolvane::wg {
namespace {

// One context per thread and direction: the cipher is bound once; the key
// is set only when it differs from the last one (a session's packets share
// it), the nonce for every packet.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Key key{};
  bool keyed = false;
  explicit CipherContext(bool encrypt) {
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1)
      throw std::runtime_error("OpenSSL has no usable ChaCha20-Poly1305");
  }
  ~CipherContext() {
    EVP_CIPHER_CTX_free(ctx);
    wipe(key);
  }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

  // Four word compares without a branch: CRYPTO_memcmp's byte loop showed
  // in profiles, and both keys are ours (nothing to hide by timing).
  bool sameKey(const Key& k) const {
    static_assert(sizeof(Key) == 32);
    uint64_t a[4], b[4];
    std::memcpy(a, key.data(), 32);
    std::memcpy(b, k.data(), 32);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
  }

  // The key argument for the next init: null when the context holds it already.
  const uint8_t* keyFor(const Key& k) {
    if (keyed && sameKey(k)) return nullptr;
    key = k;
    keyed = true;
    return key.data();
  }
};

CipherContext& sealContext() {
  thread_local CipherContext c(true);
  return c;
}

CipherContext& openContext() {
  thread_local CipherContext c(false);
  return c;
}

void nonceFor(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

void transportSeal(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  if (in.size() > INT_MAX || ad.size() > INT_MAX) throw std::length_error("AEAD input too large");
  CipherContext& c = sealContext();
  EVP_CIPHER_CTX* ctx = c.ctx;
  uint8_t nonce[12];
  nonceFor(nonce, counter);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, c.keyFor(key), nonce) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) == 1;
  // Cannot fail with a bound cipher and valid lengths; never send unsealed bytes.
  if (!ok) {
    c.keyed = false;
    throw std::runtime_error("ChaCha20-Poly1305 seal failed");
  }
}

bool transportOpen(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  if (in.size() < kTagSize || in.size() > INT_MAX || ad.size() > INT_MAX) return false;
  CipherContext& c = openContext();
  EVP_CIPHER_CTX* ctx = c.ctx;
  uint8_t nonce[12];
  nonceFor(nonce, counter);
  size_t len = in.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + len, kTagSize);  // out may overwrite in
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, c.keyFor(key), nonce) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(ctx, out, &n, in.data(), static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + n, &n) == 1;
  // OpenSSL decrypts before it checks the tag: leave no forged plaintext.
  if (!ok) std::memset(out, 0, len);
  return ok;
}

}  // namespace nolvane::wg
