// Sealing rate of one thread's batches with 0..N crypto workers sharing
// them, and the time of a batch: what the workers give when cores are free,
// and what the hand-off costs when they are not (run it beside a load to
// see the second). Batches as a TUN read delivers them: 128 packets.
//
//   wg_crypto_pool_bench [packet bytes = 1420] [max workers = cores] [milliseconds per case = 1000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "wg/device/crypto_pool.h"
#include "wg/noise/transport_aead.h"

using namespace nolvane::wg;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1420;
  size_t maxWorkers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : std::thread::hardware_concurrency();
  int ms = argc > 3 ? std::atoi(argv[3]) : 1000;
  constexpr size_t kBatch = 128;
  cryptoInit();
  Key k;
  randomBytes(k);
  std::vector<uint8_t> storage(kBatch * (size + kTagSize));
  randomBytes(storage);
  // Chunks of about 24 KiB, as the engine cuts them.
  size_t chunk = std::max<size_t>(1, (24 << 10) / size);
  for (size_t workers = 0; workers <= maxWorkers; workers++) {
    CryptoPool pool(workers);
    uint64_t counter = 0, batches = 0;
    auto start = Clock::now(), end = start + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      pool.run(kBatch, chunk, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; i++) {
          uint8_t* p = storage.data() + i * (size + kTagSize);
          transportSeal(p, k, counter + i, {p, size});
        }
      });
      counter += kBatch;
      batches++;
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%zu workers: %6.2f Gbit/s, %7.1f us per batch of %zu x %zu bytes\n", workers,
                batches * kBatch * size * 8 / s / 1e9, s / batches * 1e6, kBatch, size);
  }
}
