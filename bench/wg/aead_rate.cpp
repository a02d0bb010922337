// Single-core ChaCha20-Poly1305 rate of the two implementations the engine
// has: libsodium's (handshake) and OpenSSL's (transport data), sealing and
// opening in place at transport packet sizes, in one run; and OpenSSL's
// sealing after room (one ChaCha20 pass, as the send path seals).
//
//   wg_aead_bench [milliseconds per case = 500]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wg/noise/crypto.h"
#include "wg/noise/transport_aead.h"

using namespace nolvane::wg;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double gbps(size_t size, int ms, F&& f) {
  uint64_t n = 0;
  auto start = Clock::now(), end = start + std::chrono::milliseconds(ms);
  for (; (n & 255) || Clock::now() < end; n++) f(n);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return n * size * 8 / s / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int ms = argc > 1 ? std::atoi(argv[1]) : 500;
  cryptoInit();
  Key k;
  randomBytes(k);
  for (size_t size : {64, 1420, 8192}) {
    std::vector<uint8_t> buf(size + kTagSize);
    randomBytes(buf);
    double sodiumSeal = gbps(size, ms, [&](uint64_t c) { aeadSeal(buf.data(), k, c, {buf.data(), size}, {}); });
    double opensslSeal = gbps(size, ms, [&](uint64_t c) { transportSeal(buf.data(), k, c, {buf.data(), size}); });
    std::vector<uint8_t> roomy(kKeyBlockRoom + size + kTagSize);
    double roomSeal = gbps(size, ms, [&](uint64_t c) { transportSealAfterRoom(roomy.data() + kKeyBlockRoom, size, k, c); });
    transportSeal(buf.data(), k, 1, {buf.data(), size});
    std::vector<uint8_t> sealed(buf), work(buf.size());
    // Open a valid packet each time (the copy is counted for both).
    double sodiumOpen = gbps(size, ms, [&](uint64_t) {
      work = sealed;
      if (!aeadOpen(work.data(), k, 1, work, {})) std::abort();
    });
    double opensslOpen = gbps(size, ms, [&](uint64_t) {
      work = sealed;
      if (!transportOpen(work.data(), k, 1, work)) std::abort();
    });
    std::printf(
        "%5zu bytes: seal libsodium %5.2f  OpenSSL %5.2f  after room %5.2f Gbit/s | open libsodium %5.2f  OpenSSL %5.2f "
        "Gbit/s\n",
        size, sodiumSeal, opensslSeal, roomSeal, sodiumOpen, opensslOpen);
  }
}
