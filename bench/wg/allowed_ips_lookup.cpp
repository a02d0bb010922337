// Cost of one cryptokey-routing lookup (what the data path pays per packet,
// both ways) as the table grows to the largest device: one /32 and one /128
// per peer, plus the 0.0.0.0/0 and ::/0 a client tunnel has. Addresses are
// drawn across the whole table in a shuffled order, so neither the table's
// order nor the cache flatters the result.
//
//   wg_allowed_ips_bench [peers...]   (default: 1 16 256 4096 65536)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "wg/device/allowed_ips.h"
#include "wg/device/peer.h"

using namespace nolvane::wg;
using SteadyClock = std::chrono::steady_clock;

namespace {

IpAddr v4(uint32_t n) {
  IpAddr a;
  a.family = AF_INET;
  a.bytes[0] = 10;
  a.bytes[1] = static_cast<uint8_t>(n >> 16);
  a.bytes[2] = static_cast<uint8_t>(n >> 8);
  a.bytes[3] = static_cast<uint8_t>(n);
  return a;
}

IpAddr v6(uint32_t n) {
  IpAddr a;
  a.family = AF_INET6;
  a.bytes[0] = 0xfd;
  a.bytes[13] = static_cast<uint8_t>(n >> 16);
  a.bytes[14] = static_cast<uint8_t>(n >> 8);
  a.bytes[15] = static_cast<uint8_t>(n);
  return a;
}

void run(size_t peers) {
  std::vector<std::unique_ptr<Peer>> owners;
  AllowedIps table;
  Key k{};
  owners.push_back(std::make_unique<Peer>(k));
  table.insert(Prefix{IpAddr{AF_INET, {}, 0}, 0}, owners[0].get());
  table.insert(Prefix{IpAddr{AF_INET6, {}, 0}, 0}, owners[0].get());
  for (size_t i = 0; i < peers; i++) {
    owners.push_back(std::make_unique<Peer>(k));
    table.insert(Prefix{v4(i), 32}, owners.back().get());
    table.insert(Prefix{v6(i), 128}, owners.back().get());
  }
  // Peers drawn across the whole table; one past the last falls to /0.
  std::mt19937 rng(1);
  std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(peers));
  std::vector<IpAddr> probes;
  for (size_t i = 0; i < 4096; i++) {
    probes.push_back(v4(pick(rng)));
    probes.push_back(v6(pick(rng)));
  }
  std::shuffle(probes.begin(), probes.end(), rng);
  size_t found = 0, n = 0;
  auto start = SteadyClock::now(), end = start + std::chrono::milliseconds(500);
  do {
    for (auto& ip : probes) found += table.lookup(ip) != nullptr;
    n += probes.size();
  } while (SteadyClock::now() < end);
  double ns = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / double(n);
  std::printf("%7zu peers  %10.1f ns/lookup  (%zu found)\n", peers, ns, found);
}

}  // namespace

int main(int argc, char** argv) {
  cryptoInit();
  std::vector<size_t> sizes = {1, 16, 256, 4096, 65536};
  if (argc > 1) sizes.clear();
  for (int i = 1; i < argc; i++) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  for (size_t s : sizes) run(s);
}
