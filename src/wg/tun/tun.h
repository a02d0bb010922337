#pragma once
// The TUN side of a device: where plaintext IP packets come from and go to.
// LinuxTun is the real interface (/dev/net/tun, IFF_TUN | IFF_NO_PI).
#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace nolvane::wg {

// The largest packet one TUN read can deliver (the IP length field's limit),
// whatever MTU the interface has.
constexpr size_t kMaxTunPacketSize = 65535;

class Tun {
 public:
  virtual ~Tun() = default;
  // Blocks until at least one packet is read; fills packets[i] from byte
  // `offset` on and sets sizes[i] (the packet's length, without offset).
  // After close: closedError().
  virtual Result<size_t> read(std::span<std::span<uint8_t>> packets, std::span<size_t> sizes, size_t offset) = 0;
  // Writes each packet; a packet the system refuses is skipped.
  virtual Status write(std::span<const std::span<const uint8_t>> packets) = 0;
  virtual Result<std::string> name() const = 0;
  virtual int mtu() const = 0;
  // Re-reads the MTU from the system (it can be changed from outside).
  virtual void refreshMtu() {}
  virtual size_t batchSize() const = 0;
  // Idempotent; wakes a blocked read.
  virtual void close() = 0;
};

// Creates the interface (the name may contain one "%d") and sets its MTU.
Result<std::unique_ptr<Tun>> createTun(const std::string& name, int mtu);

}  // namespace nolvane::wg
