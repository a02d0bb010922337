#pragma once
// Opening transport data with room around it: one ChaCha20 run covers the
// Poly1305 key block (over the 64 bytes before the ciphertext, whatever
// they hold) and the ciphertext rounded up to whole blocks, out of place.
// Through the AEAD, OpenSSL makes two more short ChaCha20 calls per packet
// (key block, last partial block) that cost as much as the bulk of a
// 1.4 KB packet. Same nonce and result as transportOpen without
// additional data.
#include "wg/noise/crypto.h"

namespace nolvane::wg {

// Room needed before, and at most after, the ciphertext and the plaintext.
constexpr size_t kOpenRoom = 64;

// in is ciphertext and tag; kOpenRoom bytes before in.data() and the bytes
// up to the ciphertext's length rounded up to 64 must be readable (they are
// not changed). out gets in.size() - 16 bytes; the kOpenRoom bytes before
// it and up to the rounded length are overwritten. out must not overlap in
// or its room. False on a bad tag (out zeroed).
bool transportOpenSpaced(uint8_t* out, const Key& key, uint64_t counter, Bytes in);

}  // namespace nolvane::wg
