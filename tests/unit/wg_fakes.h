/*
 * Lets whole devices run in one process with no kernel interfaces. Queue is the blocking channel
 * under everything else. MemoryTun exposes two shared queues as the system side of a TUN.
 * MemoryNet switches datagrams between MemoryBind instances, keyed by the text form of the
 * destination. A bind registers a fresh inbox in the net on open, and on close it removes that
 * inbox and closes it. Each send copies its packets into Datagrams, and MemoryNet logs them before
 * looking up the inbox, so the log also holds dropped and undeliverable traffic. Receivers and TUN
 * reads poll in 50 ms steps and return the closed error once their queue is closed.
 */
#pragma once
// In-memory TUN devices and binds for running whole devices in one process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "wg/conn/bind.h"
#include "wg/tun/tun.h"

namespace nolvane::wg::testing {

using Packet = std::vector<uint8_t>;

// Blocking queue with a close flag.
template <class T>
class Queue {
 public:
  // Push does not check the close flag, so items added after close are still queued. The notify
  // comes after the lock is released.
  void push(T v) {
    {
      std::lock_guard l(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // Waits for an item; empty on timeout or close.
  std::optional<T> pop(std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    // A closed queue still hands out what it holds: the predicate is true on close, and only an
    // empty queue yields nullopt. A zero timeout makes this a non-blocking poll.
    if (!cv_.wait_for(l, timeout, [&] { return !items_.empty() || closed_; }) || items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Only clears the flag; items left from before stay queued.
  void reopen() {
    std::lock_guard l(mu_);
    closed_ = false;
  }
  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  size_t size() {
    std::lock_guard l(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A TUN device whose "system side" is two queues the test drives.
class MemoryTun : public Tun {
 public:
  // The test pushes packets into toDevice for the device to read, and collects what the device
  // writes from fromDevice. mtu is atomic so a test can change it while the device runs.
  struct Shared {
    Queue<Packet> toDevice, fromDevice;
    std::atomic<int> mtu{1420};
  };
  // A read waits for one packet and takes up to `batch` of those queued.
  explicit MemoryTun(std::shared_ptr<Shared> s, size_t batch = 1) : s_(std::move(s)), batch_(batch) {}
  Result<size_t> read(std::span<std::span<uint8_t>> packets, std::span<size_t> sizes, size_t offset) override {
    for (;;) {
      // Checked before every pop, so after close the read fails even if packets are still queued.
      if (s_->toDevice.closed()) return std::unexpected(closedError());
      auto p = s_->toDevice.pop(std::chrono::milliseconds(50));
      if (!p) continue;
      size_t count = 0;
      // After the first packet, more are taken without waiting until the queue is empty or every
      // slot in packets is filled. For example, four slots and six queued packets return 4 and
      // leave 2 queued.
      for (; p; p = count < packets.size() ? s_->toDevice.pop(std::chrono::milliseconds(0)) : std::nullopt) {
        // A packet longer than the slot space after offset is cut short, and sizes records the cut
        // length.
        size_t n = std::min(p->size(), packets[count].size() - offset);
        std::copy_n(p->begin(), n, packets[count].begin() + offset);
        sizes[count++] = n;
      }
      return count;
    }
  }
  Status write(std::span<const std::span<const uint8_t>> packets) override {
    for (auto p : packets) s_->fromDevice.push(Packet(p.begin(), p.end()));
    return {};
  }
  Result<std::string> name() const override { return std::string("mem0"); }
  int mtu() const override { return s_->mtu; }
  size_t batchSize() const override { return batch_; }
  // Closes only toDevice, which ends pending reads; fromDevice stays usable.
  void close() override { s_->toDevice.close(); }

 private:
  std::shared_ptr<Shared> s_;
  size_t batch_;
};

struct Datagram {
  Packet data;
  Endpoint from, to;
};

// A switch between memory binds addressed 10.0.0.<n>:<port>. Every datagram
// is recorded; `blackhole` drops them instead of delivering.
class MemoryNet {
 public:
  std::mutex mu;
  // Shared, so a datagram in flight keeps its inbox alive while the
  // receiving bind closes (or goes away) on another thread.
  std::map<std::string, std::shared_ptr<Queue<Datagram>>> inboxes;
  std::vector<Datagram> log;
  bool blackhole = false;

  // Logs first, so blackholed and unaddressed datagrams are counted too. The push happens after
  // the net lock is released, and a destination with no inbox is simply dropped.
  void deliver(Datagram d) {
    std::shared_ptr<Queue<Datagram>> inbox;
    {
      std::lock_guard l(mu);
      log.push_back(d);
      if (blackhole) return;
      auto it = inboxes.find(d.to.dstToString());
      if (it != inboxes.end()) inbox = it->second;
    }
    if (inbox) inbox->push(std::move(d));
  }
  // Datagrams of a message type sent from `from`.
  size_t count(uint8_t type, const Endpoint& from) {
    std::lock_guard l(mu);
    size_t n = 0;
    for (auto& d : log)
      if (!d.data.empty() && d.data[0] == type && d.from == from) n++;
    return n;
  }
  std::vector<Datagram> sent(uint8_t type, const Endpoint& from) {
    std::lock_guard l(mu);
    std::vector<Datagram> out;
    for (auto& d : log)
      if (!d.data.empty() && d.data[0] == type && d.from == from) out.push_back(d);
    return out;
  }
};

inline Endpoint memAddr(int host, uint16_t port) { return *parseIpEndpoint(fmt::format("10.0.0.{}:{}", host, port)); }

class MemoryBind : public Bind {
 public:
  MemoryBind(std::shared_ptr<MemoryNet> net, int host) : net_(std::move(net)), host_(host) {}
  ~MemoryBind() override { close(); }
  // Lock order is the bind's mutex first, then the net's; deliver takes only the net's.
  Result<BindOpen> open(uint16_t port) override {
    std::lock_guard l(mu_);
    if (open_) return std::unexpected(alreadyOpenError());
    // With port 0 the port is derived from the host, so host 2 listens on 40002.
    if (port == 0) port = 40000 + host_;
    self_ = memAddr(host_, port);
    inbox_ = std::make_shared<Queue<Datagram>>();
    {
      std::lock_guard nl(net_->mu);
      // Replaces any inbox already registered under this address.
      net_->inboxes[self_.dstToString()] = inbox_;
    }
    open_ = true;
    opens++;
    // The receive function holds its own reference to the inbox, not to the bind, so it stays
    // callable after the bind closes or is destroyed.
    auto inbox = inbox_;
    ReceiveFunc fn = [inbox](std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                             std::span<Endpoint> eps) -> Result<size_t> {
      for (;;) {
        if (inbox->closed()) return std::unexpected(closedError());
        auto d = inbox->pop(std::chrono::milliseconds(50));
        if (!d) continue;
        // Returns one datagram per call, always in slot 0 whatever packets.size() is, cut to that
        // slot's size.
        size_t n = std::min(d->data.size(), packets[0].size());
        std::copy_n(d->data.begin(), n, packets[0].begin());
        sizes[0] = n;
        eps[0] = d->from;
        return 1;
      }
    };
    return BindOpen{{fn}, port};
  }
  Status close() override {
    std::lock_guard l(mu_);
    // A second close is a no-op that succeeds.
    if (!open_) return {};
    open_ = false;
    // Wakes sends waiting on a stall so they see open_ false and fail with the closed error.
    cv_.notify_all();
    {
      std::lock_guard nl(net_->mu);
      net_->inboxes.erase(self_.dstToString());
    }
    // Wakes any receiver waiting in pop; its next loop turn returns the closed error.
    inbox_->close();
    return {};
  }
  Status setMark(uint32_t) override { return {}; }
  // While stalled, sends block (as on a relay that stopped reading) until
  // released, closed, or 30 s pass.
  void stall(bool on) {
    {
      std::lock_guard l(mu_);
      stalled_ = on;
    }
    // Notifying lets a release take effect on sends that are already waiting.
    cv_.notify_all();
  }
  Status send(std::span<const std::span<const uint8_t>> packets, const Endpoint& to) override {
    Endpoint from;
    {
      std::unique_lock l(mu_);
      if (stalled_) {
        // Counted before the wait, so a test can poll it to know a sender is actually held. If 30
        // s pass while still stalled and open, the send goes ahead.
        blockedSends++;
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return !stalled_ || !open_; });
      }
      if (!open_) return std::unexpected(closedError());
      // The address is copied under the lock, and delivery happens outside it.
      from = self_;
    }
    for (auto p : packets) net_->deliver(Datagram{Packet(p.begin(), p.end()), from, to});
    return {};
  }
  Result<Endpoint> parseEndpoint(std::string_view text) override {
    auto ep = parseIpEndpoint(text);
    if (!ep) return fail("bad endpoint");
    return *ep;
  }
  // Matches the receive function, which returns one datagram per call.
  size_t batchSize() const override { return 1; }

  int opens = 0;
  std::atomic<int> blockedSends{0};

 private:
  std::shared_ptr<MemoryNet> net_;
  int host_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool stalled_ = false;
  Endpoint self_;
  std::shared_ptr<Queue<Datagram>> inbox_;
};

// A minimal IPv4 packet (UDP-less payload, protocol 253) from src to dst.
inline Packet ipv4Packet(const std::string& src, const std::string& dst, size_t payload) {
  // The whole packet starts as 0xab, so payload bytes and every header field not set below keep
  // that value. 0x45 is IPv4 with a 20-byte header.
  Packet p(20 + payload, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  // Total length in network order: a payload of 100 gives 120, stored as bytes 0x00 0x78.
  p[2] = static_cast<uint8_t>((20 + payload) >> 8);
  p[3] = static_cast<uint8_t>(20 + payload);
  p[8] = 64;
  p[9] = 253;
  auto s = parseIp(src), d = parseIp(dst);
  // Source and destination go to bytes 12 and 16; the parse results are dereferenced without a
  // check.
  std::copy_n(s->bytes.begin(), 4, p.begin() + 12);
  std::copy_n(d->bytes.begin(), 4, p.begin() + 16);
  return p;
}

}  // namespace nolvane::wg::testing
