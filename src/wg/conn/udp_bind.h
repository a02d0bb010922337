#pragma once
// The standard transport: one IPv4 and one IPv6 UDP socket on the same
// port, read and written in batches (recvmmsg/sendmmsg).
#include <memory>
#include <mutex>

#include "wg/conn/bind.h"

namespace nolvane::wg {

class UdpBind : public Bind {
 public:
  static constexpr size_t kBatchSize = 256;

  UdpBind() = default;
  ~UdpBind() override;
  Result<BindOpen> open(uint16_t port) override;
  Status close() override;
  Status setMark(uint32_t mark) override;
  Status send(std::span<const std::span<const uint8_t>> packets, const Endpoint& endpoint) override;
  Result<Endpoint> parseEndpoint(std::string_view text) override;
  size_t batchSize() const override { return kBatchSize; }

  struct Socket;

 private:
  std::mutex mu_;
  std::shared_ptr<Socket> v4_, v6_;
  uint32_t mark_ = 0;
};

std::unique_ptr<Bind> makeUdpBind();

}  // namespace nolvane::wg
