#include "wg/tun/tun.h"

#include "wg/tun/tun_offload.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/fd.h"

namespace nolvane::wg {

namespace {

class LinuxTun : public Tun {
 public:
  LinuxTun(UniqueFd fd, UniqueFd wake, std::string name, int mtu, bool vnet)
      : fd_(std::move(fd)), wake_(std::move(wake)), name_(std::move(name)), mtu_(mtu), vnet_(vnet) {
    if (vnet_) scratch_.reset(new uint8_t[kScratch]);
  }
  ~LinuxTun() override { close(); }

  Result<size_t> read(std::span<std::span<uint8_t>> packets, std::span<size_t> sizes, size_t offset) override {
    size_t n = std::min(packets.size(), sizes.size()), got = 0;
    while (got < n) {
      if (closed_.load()) return std::unexpected(closedError());
      if (vnet_) {
        // Hand out what is left of the last (possibly TSO) packet first.
        size_t len;
        while (got < n && (len = splitter_.next(packets[got].data() + offset, packets[got].size() - offset)) > 0)
          sizes[got++] = len;
        if (got == n) break;
      }
      ssize_t r = vnet_ ? ::read(fd_.get(), scratch_.get(), kScratch)
                        : ::read(fd_.get(), packets[got].data() + offset, packets[got].size() - offset);
      if (r >= 0) {
        if (vnet_)
          splitter_.load(scratch_.get(), static_cast<size_t>(r));
        else
          sizes[got++] = static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        if (errno == EBADFD) return std::unexpected(closedError());
        return std::unexpected(sysError("read tun", errno));
      }
      if (got > 0) break;
      pollfd pfds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0 && errno != EINTR) return std::unexpected(sysError("poll tun", errno));
    }
    return got;
  }

  Status write(std::span<const std::span<const uint8_t>> packets) override {
    if (!vnet_) {
      for (auto p : packets)
        if (auto r = writeOne(p.data(), p.size()); !r) return r;
      return {};
    }
    // Runs of one TCP flow go down as one large packet, gathered from
    // where the packets lie (no copy of their payload).
    std::lock_guard lock(writeMu_);
    for (size_t i = 0; i < packets.size();) {
      size_t headLen = 0;
      size_t used = coalescer_.gather(packets, i, head_, headLen, parts_);
      iov_[0] = {head_, headLen};
      for (size_t k = 0; k < used; k++) iov_[1 + k] = {const_cast<uint8_t*>(parts_[k].data()), parts_[k].size()};
      if (auto r = writeVec(iov_, 1 + used); !r) return r;
      i += used;
    }
    return {};
  }

  Status writeOne(const uint8_t* data, size_t len) {
    iovec iov{const_cast<uint8_t*>(data), len};
    return writeVec(&iov, 1);
  }

  Status writeVec(const iovec* iov, size_t count) {
    for (;;) {
      ssize_t r = ::writev(fd_.get(), iov, static_cast<int>(count));
      if (r >= 0 || errno == EINVAL) return {};  // EINVAL: not a packet the system takes
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{fd_.get(), POLLOUT, 0};
        ::poll(&pfd, 1, 100);
        if (closed_.load()) return std::unexpected(closedError());
        continue;
      }
      if (errno == EBADFD || errno == EIO) return std::unexpected(closedError());
      return std::unexpected(sysError("write tun", errno));
    }
  }

  Result<std::string> name() const override {
    ifreq ifr{};
    if (::ioctl(fd_.get(), TUNGETIFF, &ifr) != 0) return std::unexpected(sysError("tun name", errno));
    return std::string(ifr.ifr_name);
  }

  int mtu() const override { return mtu_.load(); }

  void refreshMtu() override {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(s.get(), SIOCGIFMTU, &ifr) == 0) mtu_ = ifr.ifr_mtu;
  }

  size_t batchSize() const override { return 128; }

  void close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  static constexpr size_t kScratch = kVnetHeaderSize + 65535;
  UniqueFd fd_, wake_;
  std::string name_;
  std::atomic<int> mtu_;
  std::atomic<bool> closed_{false};
  bool vnet_;
  std::unique_ptr<uint8_t[]> scratch_;
  OffloadSplitter splitter_;
  // Most packets one write gathers (the writev limit is far above).
  static constexpr size_t kMaxParts = 256;
  std::mutex writeMu_;
  OffloadCoalescer coalescer_;
  uint8_t head_[OffloadCoalescer::kMaxHead];
  std::span<const uint8_t> parts_[kMaxParts];
  iovec iov_[1 + kMaxParts];
};

}  // namespace

Result<std::unique_ptr<Tun>> createTun(const std::string& name, int mtu) {
  if (name.size() >= IFNAMSIZ) return fail(fmt::format("interface name too long: {:?}", name));
  UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!tun) {
    if (errno == ENOENT) return fail("/dev/net/tun does not exist", ErrorKind::Other, ENOENT);
    return std::unexpected(sysError("open /dev/net/tun", errno));
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // With a virtio-net header the kernel may pass TCP packets of up to 64 KiB
  // (fewer reads, much less work in its stack); they are cut up in read().
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  bool vnet = true;
  int fd = tun.get();
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    vnet = false;
    if (errno != EINVAL || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int e = errno;
      return std::unexpected(sysError(fmt::format("create interface {}", name), e));
    }
  }
  if (vnet) {
    int hdr = kVnetHeaderSize;
    unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 || ::ioctl(fd, TUNSETOFFLOAD, offloads) != 0)
      ::ioctl(fd, TUNSETOFFLOAD, 0u);  // header kept, no offloads: plain packets
  }
  std::string real(ifr.ifr_name);
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(sysError("socket", errno));
  ifreq mreq{};
  std::strncpy(mreq.ifr_name, real.c_str(), IFNAMSIZ - 1);
  mreq.ifr_mtu = mtu;
  if (::ioctl(s.get(), SIOCSIFMTU, &mreq) != 0) {
    int e = errno;
    return std::unexpected(sysError(fmt::format("failed to set MTU of TUN device {}", real), e));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(sysError("eventfd", errno));
  return std::unique_ptr<Tun>(new LinuxTun(std::move(tun), std::move(wake), real, mtu, vnet));
}

}  // namespace nolvane::wg
