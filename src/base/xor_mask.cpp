/*
 * Applies a repeating 4-byte XOR key to a buffer in three passes over one shared index: 64-byte
 * AVX2 blocks when the CPU has them, then 8-byte words, then single bytes for the rest.
 */
#include "base/xor_mask.h"

#include <cstring>

#include "base/cpu.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NOLVANE_MASK_AVX2 1
#endif

namespace nolvane {

namespace {

// Eight bytes a step from i; the key word holds the key twice.
void xorWords(uint8_t* out, const uint8_t* in, size_t& i, size_t n, uint64_t key8) {
  // memcpy allows unaligned buffers, and each word is read before it is written, so out may equal
  // in.
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    v ^= key8;
    std::memcpy(out + i, &v, 8);
  }
}

#ifdef NOLVANE_MASK_AVX2
__attribute__((target("avx2"))) void xorBlocksAvx2(uint8_t* out, const uint8_t* in, size_t& i, size_t n,
                                                   uint64_t key8) {
  __m256i k = _mm256_set1_epi64x(static_cast<long long>(key8));
  for (; i + 64 <= n; i += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(a, k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32), _mm256_xor_si256(b, k));
  }
}
#endif

}  // namespace

void xorMask(uint8_t* out, const uint8_t* in, size_t n, const uint8_t key[4]) {
  uint8_t k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  uint64_t key8;
  std::memcpy(&key8, k8, 8);
  size_t i = 0;
#ifdef NOLVANE_MASK_AVX2
  // Whole steps keep the key's phase: 64 and 8 are multiples of 4.
  if (n >= 64 && cpuHasAvx2()) xorBlocksAvx2(out, in, i, n, key8);
#endif
  xorWords(out, in, i, n, key8);
  // The tail starts at a multiple of 8, so i % 4 picks up the key in phase: for n = 70, bytes 64
  // to 69 take key[0], key[1], key[2], key[3], key[0], key[1].
  for (; i < n; ++i) out[i] = in[i] ^ key[i % 4];
}

}  // namespace nolvane
