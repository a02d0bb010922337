/*
 * NullTun::read parks its caller on the condition variable until close sets closed_ under the
 * mutex, then returns the closed error, so any reader waits without spinning and ends once the TUN
 * is closed; writes report success and drop their packets. nullDevice puts a NullTun and a
 * NullBind in one Device with a silent logger and the timer thread off.
 */
#pragma once
// A TUN device and bind that go nowhere, for fuzzing a device in-process.
#include <condition_variable>
#include <mutex>

#include "wg/device/device.h"

namespace nolvane::wg::fuzz {

class NullTun : public Tun {
 public:
  Result<size_t> read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_; });
    return std::unexpected(closedError());
  }
  Status write(std::span<const std::span<const uint8_t>>) override { return {}; }
  Result<std::string> name() const override { return std::string("fuzz0"); }
  int mtu() const override { return 1420; }
  size_t batchSize() const override { return 1; }
  void close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class NullBind : public Bind {
 public:
  // A requested port of 0 is reported back as 1, so the device always sees a nonzero bound port.
  Result<BindOpen> open(uint16_t port) override { return BindOpen{{}, port ? port : uint16_t(1)}; }
  Status close() override { return {}; }
  Status setMark(uint32_t) override { return {}; }
  Status send(std::span<const std::span<const uint8_t>>, const Endpoint&) override { return {}; }
  Result<Endpoint> parseEndpoint(std::string_view text) override {
    auto ep = parseIpEndpoint(text);
    if (!ep) return fail("bad endpoint");
    return *ep;
  }
  size_t batchSize() const override { return 1; }
};

inline std::unique_ptr<Device> nullDevice() {
  DeviceOptions o;
  o.timerThread = false;
  return std::make_unique<Device>(std::make_unique<NullTun>(), std::make_unique<NullBind>(), Logger(LogLevel::Silent), o);
}

}  // namespace nolvane::wg::fuzz
