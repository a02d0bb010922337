#pragma once
// ChaCha20-Poly1305 for transport data through OpenSSL's EVP interface,
// which is several times faster per core than the portable code behind
// aeadSeal/aeadOpen. Same nonce and in/out contract as those; each thread
// keeps one cipher context per direction, reused across packets.
#include "wg/noise/crypto.h"

namespace nolvane::wg {

void transportSeal(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad = {});
bool transportOpen(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad = {});

}  // namespace nolvane::wg
