// The crypto workers: the pool's contract, and two devices over loopback
// UDP pushing numbered bursts larger than a batch through several workers,
// with every datagram delivered twice.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wg/conn/udp_bind.h"
#include "wg/device/crypto_pool.h"
#include "wg_pair.h"

using namespace nolvane;
using namespace nolvane::wg;
using namespace nolvane::wg::testing;

TEST(WgCryptoPool, EveryIndexRunsOnceWhoeverCalls) {
  struct Case {
    size_t workers, n, chunk;
  } cases[] = {{0, 100, 4}, {3, 0, 4}, {3, 4, 4}, {3, 5, 4}, {3, 1000, 1}, {1, 257, 16}, {15, 64, 3}};
  for (auto c : cases) {
    CryptoPool pool(c.workers);
    EXPECT_EQ(pool.workers(), c.workers);
    std::vector<std::atomic<int>> hits(c.n);
    pool.run(c.n, c.chunk, [&](size_t b, size_t e) {
      EXPECT_LE(e - b, std::max<size_t>(c.chunk, 1) * (c.workers ? 1 : c.n));
      for (size_t i = b; i < e; i++) hits[i]++;
    });
    for (size_t i = 0; i < c.n; i++) ASSERT_EQ(hits[i], 1) << c.workers << "/" << c.n << "/" << c.chunk << " at " << i;
  }
  // More callers at once than the pool has job slots: the extra ones run
  // their batch alone, every batch still complete when run() returns.
  CryptoPool pool(2);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 7; t++)
    callers.emplace_back([&] {
      for (int round = 0; round < 200; round++) {
        std::vector<int> hits(97);
        pool.run(hits.size(), 5, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; i++) hits[i]++;
        });
        for (int h : hits) wrong += h != 1;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong, 0);
}

namespace {
// The real UDP bind, sending every datagram twice in a row: the copies
// reach the receiver in one batch, are opened side by side, and the second
// must fail the replay check.
class DuplicatingBind : public Bind {
 public:
  Result<BindOpen> open(uint16_t port) override { return inner_->open(port); }
  Status close() override { return inner_->close(); }
  Status setMark(uint32_t mark) override { return inner_->setMark(mark); }
  Status send(std::span<const std::span<const uint8_t>> packets, const Endpoint& to) override {
    std::vector<std::span<const uint8_t>> twice;
    for (auto p : packets) twice.insert(twice.end(), {p, p});
    for (size_t i = 0; i < twice.size(); i += inner_->batchSize()) {
      auto part = std::span(twice).subspan(i, std::min(inner_->batchSize(), twice.size() - i));
      if (auto r = inner_->send(part, to); !r) return r;
    }
    return {};
  }
  Result<Endpoint> parseEndpoint(std::string_view text) override { return inner_->parseEndpoint(text); }
  size_t batchSize() const override { return inner_->batchSize(); }

 private:
  std::unique_ptr<Bind> inner_ = makeUdpBind();
};

// A packet numbered `seq` in its payload, its size varying with the number.
Packet numbered(const char* src, const char* dst, uint32_t seq) {
  auto p = ipv4Packet(src, dst, 8 + seq * 37 % 1300);
  std::memcpy(p.data() + 20, &seq, sizeof seq);
  return p;
}

size_t datagramSize(const Packet& p) { return 32 + (p.size() + 15) / 16 * 16; }
}  // namespace

TEST(WgWorkers, BurstsKeepTheirOrderCountersAndReplayWindow) {
  cryptoInit();
  auto tunA = std::make_shared<MemoryTun::Shared>(), tunB = std::make_shared<MemoryTun::Shared>();
  DeviceOptions opts;
  opts.cryptoWorkers = 3;
  opts.cryptoChunkBytes = 512;  // every batch of two packets or more shared, most packets a chunk of their own
  Logger quiet(LogLevel::Silent);
  Device a(std::make_unique<MemoryTun>(tunA, 128), std::make_unique<DuplicatingBind>(), quiet, opts);
  Device b(std::make_unique<MemoryTun>(tunB, 128), std::make_unique<DuplicatingBind>(), quiet, opts);
  Key privA = generatePrivateKey(), privB = generatePrivateKey();
  ASSERT_TRUE(b.ipcSet(fmt::format("private_key={}\nlisten_port=0\npublic_key={}\nallowed_ip=10.9.0.1/32\n",
                                   toHex(privB), toHex(publicKey(privA)))));
  ASSERT_TRUE(b.up());
  auto portB = field(*b.ipcGet(), "listen_port");
  ASSERT_TRUE(a.ipcSet(fmt::format("private_key={}\nlisten_port=0\npublic_key={}\nendpoint=127.0.0.1:{}\n"
                                   "allowed_ip=10.9.0.2/32\n",
                                   toHex(privA), toHex(publicKey(privB)), portB)));
  ASSERT_TRUE(a.up());
  ASSERT_TRUE(DevicePair::carry(*tunA, *tunB, ipv4Packet("10.9.0.1", "10.9.0.2", 10)));
  ASSERT_TRUE(DevicePair::carry(*tunB, *tunA, ipv4Packet("10.9.0.2", "10.9.0.1", 10)));
  auto settled = [&] {
    auto sa = a.peerStats()[0], sb = b.peerStats()[0];
    return sa.txBytes == sb.rxBytes && sb.txBytes == sa.rxBytes;
  };
  ASSERT_TRUE(eventually(settled));
  auto a0 = a.peerStats()[0];

  // Rounds of 300 each way at once: several TUN batches and receive
  // batches per round, each cut into chunks for the workers of both ends.
  uint32_t seq = 0;
  size_t bytesAB = 0, bytesBA = 0;
  for (int round = 0; round < 4; round++) {
    std::vector<Packet> ab, ba;
    for (int i = 0; i < 300; i++, seq++) {
      ab.push_back(numbered("10.9.0.1", "10.9.0.2", seq));
      ba.push_back(numbered("10.9.0.2", "10.9.0.1", seq));
      bytesAB += datagramSize(ab.back());
      bytesBA += datagramSize(ba.back());
    }
    for (size_t i = 0; i < ab.size(); i++) {
      tunA->toDevice.push(ab[i]);
      tunB->toDevice.push(ba[i]);
    }
    for (auto [want, tun] : {std::pair{&ab, tunB.get()}, std::pair{&ba, tunA.get()}})
      for (auto& p : *want) {
        auto got = tun->fromDevice.pop(std::chrono::seconds(10));
        ASSERT_TRUE(got) << "round " << round;
        uint32_t wantSeq, gotSeq;
        std::memcpy(&wantSeq, p.data() + 20, 4);
        std::memcpy(&gotSeq, got->data() + 20, 4);
        ASSERT_EQ(gotSeq, wantSeq) << "round " << round;
        ASSERT_EQ(*got, p);
      }
  }
  // Not one copy got through the replay window.
  EXPECT_FALSE(tunA->fromDevice.pop(std::chrono::milliseconds(300)));
  EXPECT_FALSE(tunB->fromDevice.pop(std::chrono::milliseconds(0)));
  // Sent and received bytes count each datagram once: copies are not received.
  ASSERT_TRUE(eventually(settled));
  auto a1 = a.peerStats()[0];
  EXPECT_EQ(a1.txBytes - a0.txBytes, bytesAB);
  EXPECT_EQ(a1.rxBytes - a0.rxBytes, bytesBA);
  a.close();
  b.close();
}
