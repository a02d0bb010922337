#pragma once
// ChaCha20-Poly1305 for transport data through OpenSSL's EVP interface,
// which is several times faster per core than the portable code behind
// aeadSeal/aeadOpen. Same nonce and in/out contract as those; each thread
// keeps one cipher context per direction, reused across packets.
#include "wg/noise/crypto.h"

namespace nolvane::wg {

void transportSeal(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad = {});

// Bytes a caller of transportSealAfterRoom leaves writable before the data.
constexpr size_t kSealRoom = 64;

// transportSeal(data, key, counter, {data, len}) without additional data,
// for a packet with kSealRoom bytes of room before it (their contents are
// lost): one ChaCha20 pass over room and packet makes the Poly1305 key and
// the ciphertext together, where the AEAD needs a separate pass for the key.
void transportSealAfterRoom(uint8_t* data, size_t len, const Key& key, uint64_t counter);
bool transportOpen(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad = {});

}  // namespace nolvane::wg
