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

#include <algorithm>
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
      ssize_t r;
      if (vnet_) {
        // Hand out what is left of a packet that was not read in place first.
        size_t len;
        while (got < n && (len = splitter_.next(packets[got].data() + offset, packets[got].size() - offset)) > 0)
          sizes[got++] = len;
        if (got == n) break;
        // Another read only while the slots left can take the largest
        // packet in place; the rest waits for the next call.
        if (got > 0 && n - got < slotsForLargest()) break;
        r = readScattered(packets.subspan(got, n - got), offset);
        if (r >= 0) {
          got += placePacket(packets.subspan(got, n - got), sizes.subspan(got), offset, static_cast<size_t>(r));
          continue;
        }
      } else {
        r = ::read(fd_.get(), packets[got].data() + offset, packets[got].size() - offset);
        if (r >= 0) {
          sizes[got++] = static_cast<size_t>(r);
          continue;
        }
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

  // How many slots a packet of the largest size takes when its segments
  // have the expected layout.
  size_t slotsForLargest() const {
    if (seg_ == 0) return 1;
    return (kMaxTunPacketSize - std::min(hdr_, kMaxTunPacketSize) + seg_ - 1) / seg_;
  }

  // Reads one packet straight into the slots, laid out as a TSO packet of
  // the last seen shape would be cut: its first segment (with the headers)
  // in slot 0, every later segment's payload behind `hdr_` bytes of room in
  // the next slot, where the headers are copied afterwards. The last slot
  // takes whatever remains, so every packet fits.
  ssize_t readScattered(std::span<std::span<uint8_t>> slots, size_t offset) {
    size_t count = seg_ == 0 ? 1 : std::min({slots.size(), slotsForLargest(), kMaxScatter});
    readIov_[0] = {vnetHead_, kVnetHeaderSize};
    for (size_t i = 0; i < count; i++) {
      size_t skip = i == 0 ? 0 : hdr_;
      size_t room = slots[i].size() - offset - skip;
      size_t len = i + 1 == count ? room : std::min(room, (i == 0 ? hdr_ : 0) + seg_);
      readIov_[1 + i] = {slots[i].data() + offset + skip, len};
    }
    iovCount_ = 1 + count;
    return ::readv(fd_.get(), readIov_, static_cast<int>(iovCount_));
  }

  // Completes the packet readScattered got (r bytes) where it lies, or,
  // when it does not have the expected shape, gathers it into the scratch
  // buffer for the splitter to copy out. Returns the slots filled.
  size_t placePacket(std::span<std::span<uint8_t>> slots, std::span<size_t> sizes, size_t offset, size_t r) {
    if (r < kVnetHeaderSize) return 0;
    size_t len = r - kVnetHeaderSize;
    size_t head = std::min(len, readIov_[1].iov_len);
    uint8_t* first = slots[0].data() + offset;
    if (splitter_.load(vnetHead_, first, head, len)) {
      size_t count = splitter_.count();
      bool inPlace = splitter_.segmented()
                         ? splitter_.headerLength() == hdr_ && splitter_.segmentSize() == seg_ && count <= iovCount_ - 1
                         : len <= head;
      if (inPlace) {
        for (size_t i = 0; i < count; i++) segments_[i] = slots[i].data() + offset;
        splitter_.completeInPlace(std::span(segments_, count), sizes);
        return count;
      }
      if (splitter_.segmented()) {
        // The next packets of this flow will likely look the same.
        hdr_ = splitter_.headerLength();
        seg_ = splitter_.segmentSize();
      }
    } else if (len <= head) {
      return 0;  // all of it was there to look at: not a packet we can complete
    }
    // One copy into the scratch buffer, in read order, then the splitter's.
    uint8_t* to = scratch_.get();
    for (size_t i = 0, left = r; i < iovCount_ && left > 0; i++) {
      size_t part = std::min(left, readIov_[i].iov_len);
      std::memcpy(to, readIov_[i].iov_base, part);
      to += part;
      left -= part;
    }
    splitter_.load(scratch_.get(), r);
    return 0;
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

  // Room for four TSO packets read in place (48 segments each at a
  // 1420-byte MTU): fewer, larger sends than 128.
  size_t batchSize() const override { return 192; }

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
  // The shape expected of the next TSO packet (the last one's): its
  // headers' length and segment size; none yet while seg_ is 0.
  size_t hdr_ = 0, seg_ = 0;
  // Most slots one read spreads over (the readv limit is far above).
  static constexpr size_t kMaxScatter = 256;
  uint8_t vnetHead_[kVnetHeaderSize];
  iovec readIov_[1 + kMaxScatter];
  size_t iovCount_ = 0;
  uint8_t* segments_[kMaxScatter];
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
