#pragma once
// ChaCha20-Poly1305 for transport data through OpenSSL's EVP interface,
// which is several times faster per core than the portable code behind
// aeadSeal/aeadOpen. Same nonce and in/out contract as those; each thread
// keeps one cipher context per direction, reused across packets.
#include "wg/noise/crypto.h"

namespace nolvane::wg {

void transportSeal(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad = {});

// The calls with room run one ChaCha20 pass over a block of room before
// the data and the data together: the AEAD's Poly1305 key is that first
// block, which OpenSSL's AEAD makes in a short call of its own per packet.
// The room's contents are lost; it ends zeroed.
constexpr size_t kKeyBlockRoom = 64;

// transportSeal(data, key, counter, {data, len}) without additional data,
// for data with kKeyBlockRoom writable bytes before it.
void transportSealAfterRoom(uint8_t* data, size_t len, const Key& key, uint64_t counter);

bool transportOpen(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad = {});

// transportOpen(out, key, counter, in) out of place, without additional
// data. kKeyBlockRoom bytes before in.data(), and the bytes up to the
// ciphertext's length rounded up to 64, are read (not changed); the same
// span around out is written. out must not overlap in or its room. False
// on a bad tag (out zeroed).
bool transportOpenAfterRoom(uint8_t* out, const Key& key, uint64_t counter, Bytes in);

}  // namespace nolvane::wg
