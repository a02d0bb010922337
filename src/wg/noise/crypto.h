#pragma once
// The primitives of the handshake and the data path: BLAKE2s hash, MAC and
// HMAC, the HKDF chain, ChaCha20-Poly1305 (plain and X) and X25519.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nolvane::wg {

constexpr size_t kKeySize = 32;
constexpr size_t kTagSize = 16;
constexpr size_t kMacSize = 16;

using Key = std::array<uint8_t, kKeySize>;
using Mac = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

// Call once before any other function here (idempotent, thread-safe).
void cryptoInit();

Key hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte digest length in the parameter block.
Mac mac(Bytes key, std::initializer_list<Bytes> parts);
// RFC 2104 HMAC over BLAKE2s-256.
Key hmac(Bytes key, std::initializer_list<Bytes> parts);
void kdf1(Key& t1, const Key& chain, Bytes input);
void kdf2(Key& t1, Key& t2, const Key& chain, Bytes input);
void kdf3(Key& t1, Key& t2, Key& t3, const Key& chain, Bytes input);

// ChaCha20-Poly1305 with nonce 0^4 || LE64(counter). out may equal in
// (in-place); out holds in.size() + 16 bytes.
void aeadSeal(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad);
// False on a bad tag. out holds in.size() - 16 bytes; may equal in.
bool aeadOpen(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad);
void xaeadSeal(uint8_t* out, const Key& key, const uint8_t nonce[24], Bytes in, Bytes ad);
bool xaeadOpen(uint8_t* out, const Key& key, const uint8_t nonce[24], Bytes in, Bytes ad);

// X25519. Empty result for an all-zero shared secret (low-order point).
std::optional<Key> dh(const Key& priv, const Key& pub);
Key publicKey(const Key& priv);
void clamp(Key& k);
Key generatePrivateKey();
void randomBytes(std::span<uint8_t> out);
uint32_t randomUniform(uint32_t upper);

bool constantTimeEqual(Bytes a, Bytes b);
bool isZero(Bytes b);
void wipe(void* p, size_t n);
template <class T>
void wipe(T& v) { wipe(v.data(), v.size() * sizeof(v[0])); }

std::string toHex(Bytes b);
// Exactly 64 hex digits of either case.
std::optional<Key> keyFromHex(std::string_view hex);

inline Bytes asBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace nolvane::wg
