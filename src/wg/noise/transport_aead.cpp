#include "wg/noise/transport_aead.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <strings.h>

#include <climits>
#include <cstring>
#include <stdexcept>

namespace nolvane::wg {
namespace {

// The ChaCha20-Poly1305 implementation EVP would use, called through its
// provider's function table: EVP's own layer costs little per byte but a
// lot per packet in OpenSSL 3.0 (each init looks the IV and key lengths up
// as named parameters, each tag ctrl too). Found once, through the same
// fetch EVP does, so configuration and provider choice still apply.
struct Cipher {
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;
  void* provider = nullptr;
  // The same provider's plain ChaCha20 and Poly1305, for
  // transportSealAfterRoom; absent (null) where it has none.
  struct {
    OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
    OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn* init = nullptr;
    OSSL_FUNC_cipher_update_fn* update = nullptr;
  } stream;
  struct {
    OSSL_FUNC_mac_newctx_fn* newctx = nullptr;
    OSSL_FUNC_mac_freectx_fn* freectx = nullptr;
    OSSL_FUNC_mac_init_fn* init = nullptr;
    OSSL_FUNC_mac_update_fn* update = nullptr;
    OSSL_FUNC_mac_final_fn* final = nullptr;
  } mac;
  // Holds the provider loaded while the table is in use.
  EVP_CIPHER* fetched = nullptr;

  Cipher() = default;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() { EVP_CIPHER_free(fetched); }

  bool complete() const {
    return newctx && freectx && encryptInit && decryptInit && update && final && getParams && setParams && provider;
  }
  bool oneStream() const {
    return stream.newctx && stream.freectx && stream.init && stream.update && mac.newctx && mac.freectx && mac.init &&
           mac.update && mac.final;
  }
};

bool namesInclude(const char* names, const char* name) {
  // algorithm_names is "NAME1:NAME2:..."
  size_t len = std::strlen(name);
  for (const char* p = names; p && *p;) {
    const char* end = std::strchr(p, ':');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n == len && strncasecmp(p, name, len) == 0) return true;
    p = end ? end + 1 : nullptr;
  }
  return false;
}

void findCipher(Cipher& c) {
  EVP_CIPHER* fetched = c.fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  const OSSL_PROVIDER* prov = fetched ? EVP_CIPHER_get0_provider(fetched) : nullptr;
  if (!prov) return;
  int noCache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
  for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names; a++) {
    if (namesInclude(a->algorithm_names, EVP_CIPHER_get0_name(fetched))) {
      for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; d++) {
        switch (d->function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX: c.newctx = OSSL_FUNC_cipher_newctx(d); break;
          case OSSL_FUNC_CIPHER_FREECTX: c.freectx = OSSL_FUNC_cipher_freectx(d); break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT: c.encryptInit = OSSL_FUNC_cipher_encrypt_init(d); break;
          case OSSL_FUNC_CIPHER_DECRYPT_INIT: c.decryptInit = OSSL_FUNC_cipher_decrypt_init(d); break;
          case OSSL_FUNC_CIPHER_UPDATE: c.update = OSSL_FUNC_cipher_update(d); break;
          case OSSL_FUNC_CIPHER_FINAL: c.final = OSSL_FUNC_cipher_final(d); break;
          case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: c.getParams = OSSL_FUNC_cipher_get_ctx_params(d); break;
          case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: c.setParams = OSSL_FUNC_cipher_set_ctx_params(d); break;
          default: break;
        }
      }
    } else if (namesInclude(a->algorithm_names, "ChaCha20")) {
      for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; d++) {
        switch (d->function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX: c.stream.newctx = OSSL_FUNC_cipher_newctx(d); break;
          case OSSL_FUNC_CIPHER_FREECTX: c.stream.freectx = OSSL_FUNC_cipher_freectx(d); break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT: c.stream.init = OSSL_FUNC_cipher_encrypt_init(d); break;
          case OSSL_FUNC_CIPHER_UPDATE: c.stream.update = OSSL_FUNC_cipher_update(d); break;
          default: break;
        }
      }
    }
  }
  OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_MAC, &noCache);
  for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names; a++) {
    if (!namesInclude(a->algorithm_names, "POLY1305")) continue;
    for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; d++) {
      switch (d->function_id) {
        case OSSL_FUNC_MAC_NEWCTX: c.mac.newctx = OSSL_FUNC_mac_newctx(d); break;
        case OSSL_FUNC_MAC_FREECTX: c.mac.freectx = OSSL_FUNC_mac_freectx(d); break;
        case OSSL_FUNC_MAC_INIT: c.mac.init = OSSL_FUNC_mac_init(d); break;
        case OSSL_FUNC_MAC_UPDATE: c.mac.update = OSSL_FUNC_mac_update(d); break;
        case OSSL_FUNC_MAC_FINAL: c.mac.final = OSSL_FUNC_mac_final(d); break;
        default: break;
      }
    }
    break;
  }
  OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_MAC, algs);
  c.provider = OSSL_PROVIDER_get0_provider_ctx(prov);
}

const Cipher& cipher() {
  static const Cipher& c = *[] {
    static Cipher found;
    findCipher(found);
    return &found;
  }();
  if (!c.complete()) throw std::runtime_error("OpenSSL has no usable ChaCha20-Poly1305");
  return c;
}

// The last key a context was given: the key is set only when it differs
// (a session's packets share it), the nonce for every packet.
struct KeyCache {
  Key key{};
  bool keyed = false;

  ~KeyCache() { wipe(key); }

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

// One AEAD context per thread and direction.
struct CipherContext : KeyCache {
  const Cipher& fns = cipher();
  void* ctx = fns.newctx(fns.provider);
  CipherContext() {
    if (!ctx) throw std::runtime_error("OpenSSL has no usable ChaCha20-Poly1305");
  }
  ~CipherContext() { fns.freectx(ctx); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
};

// Plain ChaCha20 and Poly1305 contexts, one pair per thread and direction,
// for the calls with room.
struct StreamContext : KeyCache {
  const Cipher& fns = cipher();
  void* stream = fns.stream.newctx(fns.provider);
  void* mac = fns.mac.newctx(fns.provider);
  StreamContext() {
    if (!stream || !mac) throw std::runtime_error("OpenSSL has no usable ChaCha20 or Poly1305");
  }
  ~StreamContext() {
    fns.stream.freectx(stream);
    fns.mac.freectx(mac);
  }
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;
};

enum class Direction { kSeal, kOpen };

// Each thread keeps one context of each kind per direction: the two
// directions' keys differ, and each context keeps its last key.
template <class Context, Direction>
Context& threadContext() {
  thread_local Context c;
  return c;
}

void nonceFor(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// Spelled out rather than built by OpenSSL's constructor: one call less per
// packet, and the agent forwards only the functions it lists.
OSSL_PARAM tagParam(uint8_t* tag) {
  return {OSSL_CIPHER_PARAM_AEAD_TAG, OSSL_PARAM_OCTET_STRING, tag, kTagSize, OSSL_PARAM_UNMODIFIED};
}

// The ChaCha20 key stream from block 0 over n bytes, from in to out (the
// same or apart). Block 0 lands on the room; its first 32 bytes are the
// Poly1305 key, which comes back as polyKey.
bool keyStream(StreamContext& s, const Key& key, uint64_t counter, const uint8_t* in, uint8_t* out, size_t n,
               uint8_t polyKey[32]) {
  uint8_t held[32];
  std::memcpy(held, in, sizeof held);
  uint8_t iv[16] = {};  // block counter (little-endian 32 bits), then the nonce
  nonceFor(iv + 4, counter);
  const uint8_t* k = s.keyFor(key);
  size_t done = 0;
  const Cipher& f = s.fns;
  bool ok = f.stream.init(s.stream, k, k ? sizeof(Key) : 0, iv, sizeof iv, nullptr) == 1 &&
            f.stream.update(s.stream, out, &done, n, in, n) == 1 && done == n;
  if (!ok) s.keyed = false;
  for (size_t i = 0; i < 32; i++) polyKey[i] = out[i] ^ held[i];
  wipe(held, sizeof held);
  // Neither the key block nor what it can be recovered from stays behind.
  std::memset(out, 0, kKeyBlockRoom);
  return ok;
}

// Poly1305 over the ciphertext padded to 16 bytes, then the lengths of the
// (empty) additional data and of the ciphertext.
bool poly1305Tag(StreamContext& s, uint8_t polyKey[32], const uint8_t* ct, size_t len, uint8_t tag[kTagSize]) {
  static const uint8_t kZeros[16] = {};
  uint8_t lengths[16];
  for (int i = 0; i < 8; i++) {
    lengths[i] = 0;
    lengths[8 + i] = static_cast<uint8_t>(uint64_t(len) >> (8 * i));
  }
  const Cipher& f = s.fns;
  size_t tagLen = 0;
  bool ok = f.mac.init(s.mac, polyKey, 32, nullptr) == 1 && f.mac.update(s.mac, ct, len) == 1 &&
            (len % 16 == 0 || f.mac.update(s.mac, kZeros, 16 - len % 16) == 1) &&
            f.mac.update(s.mac, lengths, sizeof lengths) == 1 && f.mac.final(s.mac, tag, &tagLen, kTagSize) == 1 &&
            tagLen == kTagSize;
  wipe(polyKey, 32);
  return ok;
}

// Two word compares without a branch on the contents: constant time, and
// sodium_memcmp's byte loop showed in profiles of the receiving end.
bool sameTag(const uint8_t* a, const uint8_t* b) {
  static_assert(kTagSize == 16);
  uint64_t x[2], y[2];
  std::memcpy(x, a, 16);
  std::memcpy(y, b, 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

}  // namespace

void transportSealAfterRoom(uint8_t* data, size_t len, const Key& key, uint64_t counter) {
  if (!cipher().oneStream()) return transportSeal(data, key, counter, {data, len});
  if (len > INT_MAX) throw std::length_error("AEAD input too large");
  StreamContext& s = threadContext<StreamContext, Direction::kSeal>();
  uint8_t* room = data - kKeyBlockRoom;
  uint8_t polyKey[32];
  bool ok = keyStream(s, key, counter, room, room, kKeyBlockRoom + len, polyKey);
  ok = poly1305Tag(s, polyKey, data, len, data + len) && ok;
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 seal failed");
}

bool transportOpenAfterRoom(uint8_t* out, const Key& key, uint64_t counter, Bytes in) {
  if (in.size() < kTagSize || in.size() > INT_MAX) return false;
  if (!cipher().oneStream()) return transportOpen(out, key, counter, in);
  StreamContext& s = threadContext<StreamContext, Direction::kOpen>();
  size_t len = in.size() - kTagSize;
  // Whole blocks: one ChaCha20 call with no partial tail, which OpenSSL
  // would otherwise finish in a call of its own.
  size_t run = kKeyBlockRoom + (len + 63) / 64 * 64;
  uint8_t polyKey[32], tag[kTagSize];
  bool ok = keyStream(s, key, counter, in.data() - kKeyBlockRoom, out - kKeyBlockRoom, run, polyKey);
  ok = poly1305Tag(s, polyKey, in.data(), len, tag) && ok && sameTag(tag, in.data() + len);
  if (!ok) std::memset(out, 0, len);  // leave no forged plaintext
  return ok;
}

void transportSeal(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  if (in.size() > INT_MAX || ad.size() > INT_MAX) throw std::length_error("AEAD input too large");
  CipherContext& c = threadContext<CipherContext, Direction::kSeal>();
  const Cipher& f = c.fns;
  uint8_t nonce[12];
  nonceFor(nonce, counter);
  const uint8_t* k = c.keyFor(key);
  size_t n = 0, m = 0;
  OSSL_PARAM tag[2] = {tagParam(out + in.size()), {}};
  // Additional data goes in as an update without output.
  bool ok = f.encryptInit(c.ctx, k, k ? sizeof(Key) : 0, nonce, sizeof nonce, nullptr) == 1 &&
            (ad.empty() || f.update(c.ctx, nullptr, &n, ad.size(), ad.data(), ad.size()) == 1) &&
            f.update(c.ctx, out, &n, in.size(), in.data(), in.size()) == 1 &&
            f.final(c.ctx, out + n, &m, in.size() - n) == 1 && f.getParams(c.ctx, tag) == 1;
  // Cannot fail with a bound cipher and valid lengths; never send unsealed bytes.
  if (!ok) {
    c.keyed = false;
    throw std::runtime_error("ChaCha20-Poly1305 seal failed");
  }
}

bool transportOpen(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  if (in.size() < kTagSize || in.size() > INT_MAX || ad.size() > INT_MAX) return false;
  CipherContext& c = threadContext<CipherContext, Direction::kOpen>();
  const Cipher& f = c.fns;
  uint8_t nonce[12];
  nonceFor(nonce, counter);
  size_t len = in.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + len, kTagSize);  // out may overwrite in
  OSSL_PARAM expected[2] = {tagParam(tag), {}};
  const uint8_t* k = c.keyFor(key);
  size_t n = 0, m = 0;
  bool ok = f.decryptInit(c.ctx, k, k ? sizeof(Key) : 0, nonce, sizeof nonce, nullptr) == 1 &&
            (ad.empty() || f.update(c.ctx, nullptr, &n, ad.size(), ad.data(), ad.size()) == 1) &&
            f.update(c.ctx, out, &n, len, in.data(), len) == 1 && f.setParams(c.ctx, expected) == 1 &&
            f.final(c.ctx, out + n, &m, len - n) == 1;
  // OpenSSL decrypts before it checks the tag: leave no forged plaintext.
  if (!ok) std::memset(out, 0, len);
  return ok;
}

}  // namespace nolvane::wg
