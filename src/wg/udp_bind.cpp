/*
 * Binds one UDP socket per address family on a shared port and exposes each as a receive function
 * that takes batches with recvmmsg, while send writes batches with sendmmsg through the socket of
 * the destination's family. Each Socket sits in a shared_ptr held by the bind and by its receiver
 * closure. close marks a socket closed and shuts it down, which wakes a blocked receiver; the
 * descriptor closes only when the last holder lets go. mu_ guards the socket pointers and the
 * mark, and send copies its pointer under it and then writes without holding it.
 */
#include "wg/udp_bind.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace nolvane::wg {

// A socket shared by the bind and its receive function, so the descriptor
// stays valid (not reused) until the last reader has returned.
struct UdpBind::Socket {
  // Closed only in the destructor, so a receiver still holding this Socket never reads from a
  // reused descriptor number.
  int fd = -1;
  std::atomic<bool> closed{false};
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  // exchange lets shutdown run once, however many times close is called.
  void shut() {
    if (!closed.exchange(true)) ::shutdown(fd, SHUT_RDWR);  // wakes a blocked recvmmsg
  }
};

namespace {

// 7 << 20 is 7 MiB (7,340,032 bytes), used for both the receive and the send buffer.
constexpr int kSocketBuffer = 7 << 20;

void growBuffers(int fd) {
  // Bursts of a fast sender overflow the default buffers; as root the
  // system limit can be passed.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // The FORCE options need CAP_NET_ADMIN; without it the plain option is used, which the kernel
    // caps at its maximum, and its own failure is ignored.
    if (setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

Result<int> listenUdp(int family, uint16_t port, uint16_t& bound) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sysError("socket", errno));
  int one = 1;
  // Keeps the IPv6 socket off IPv4 traffic, so it can bind the same port number as the IPv4
  // socket.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  growBuffers(fd);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(sysError(fmt::format("listen udp{} :{}", family == AF_INET ? 4 : 6, port), e));
  }
  // With port 0 the kernel chooses the port; reading it back gives the caller the real number.
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

ReceiveFunc makeReceiver(std::shared_ptr<UdpBind::Socket> sock) {
  return [sock](std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                std::span<Endpoint> endpoints) -> Result<size_t> {
    // Never more than kBatchSize, the size of the arrays below; for example, 3 packet buffers but
    // only 2 size slots give n = 2.
    size_t n = std::min({packets.size(), sizes.size(), endpoints.size(), UdpBind::kBatchSize});
    if (n == 0) return fail("udp bind: caller buffers empty");
    mmsghdr msgs[UdpBind::kBatchSize];
    iovec iovs[UdpBind::kBatchSize];
    sockaddr_storage addrs[UdpBind::kBatchSize];
    for (size_t i = 0; i < n; i++) {
      iovs[i] = {packets[i].data(), packets[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      if (sock->closed.load()) return std::unexpected(closedError());
      // MSG_WAITFORONE blocks for the first datagram, then takes only what is already queued, up
      // to n. The closed check after it turns the wake-up caused by shut into closedError rather
      // than a system error.
      int r = ::recvmmsg(sock->fd, msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
      if (sock->closed.load()) return std::unexpected(closedError());
      if (r < 0) {
        // These are treated as passing conditions; ECONNREFUSED on UDP stems from an ICMP error
        // about earlier traffic, not from this receive.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
        return std::unexpected(sysError("recvmmsg", errno));
      }
      if (r == 0) continue;
      for (int i = 0; i < r; i++) {
        // Unusable datagrams are reported with size 0, which the device drops.
        auto ep = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]), msgs[i].msg_hdr.msg_namelen);
        bool ok = ep && !(msgs[i].msg_hdr.msg_flags & MSG_TRUNC);
        sizes[i] = ok ? msgs[i].msg_len : 0;
        endpoints[i] = ok ? *ep : Endpoint();
      }
      return static_cast<size_t>(r);
    }
  };
}

}  // namespace

UdpBind::~UdpBind() { close(); }

Result<BindOpen> UdpBind::open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (v4_ || v6_) return std::unexpected(alreadyOpenError());
  // With port 0 the IPv6 socket must get the port the kernel chose for
  // IPv4, which may be taken for IPv6: retry a few times.
  for (int attempt = 0; attempt < 100; attempt++) {
    uint16_t bound = 0;
    auto fd4 = listenUdp(AF_INET, port, bound);
    // EAFNOSUPPORT means the host lacks that family, and the other family alone is then enough.
    if (!fd4 && fd4.error().code != EAFNOSUPPORT) return std::unexpected(fd4.error());
    uint16_t bound6 = 0;
    uint16_t want6 = fd4 ? bound : port;
    auto fd6 = listenUdp(AF_INET6, want6, bound6);
    // Only a kernel-chosen port is worth retrying, since the next IPv4 bind gets a new port; with
    // an explicit port the error is returned.
    if (!fd6 && fd6.error().code == EADDRINUSE && port == 0 && fd4) {
      ::close(*fd4);
      continue;
    }
    if (!fd6 && fd6.error().code != EAFNOSUPPORT) {
      if (fd4) ::close(*fd4);
      return std::unexpected(fd6.error());
    }
    if (!fd4 && !fd6) return std::unexpected(fd4.error());
    BindOpen out;
    if (fd4) {
      v4_ = std::make_shared<Socket>(*fd4);
      out.receivers.push_back(makeReceiver(v4_));
      out.port = bound;
    }
    if (fd6) {
      v6_ = std::make_shared<Socket>(*fd6);
      out.receivers.push_back(makeReceiver(v6_));
      // Both sockets hold the same number, because want6 is the IPv4 port whenever IPv4 is open,
      // so this overwrite does not change the port.
      out.port = bound6;
    }
    // A mark set before open waits in mark_ and is applied here, with its errors ignored.
    if (mark_) {
      for (auto& s : {v4_, v6_})
        if (s) setsockopt(s->fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
    }
    return out;
  }
  return fail("listen udp: no port free for both IPv4 and IPv6");
}

Status UdpBind::close() {
  std::lock_guard lock(mu_);
  for (auto* s : {&v4_, &v6_}) {
    // Shutting down first wakes receivers; reset drops only the bind's reference, so the
    // descriptor closes once the receivers release theirs.
    if (*s) (*s)->shut();
    s->reset();
  }
  return {};
}

Status UdpBind::setMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  for (auto& s : {v4_, v6_}) {
    if (s && setsockopt(s->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return std::unexpected(sysError("set mark", errno));
  }
  return {};
}

Status UdpBind::send(std::span<const std::span<const uint8_t>> packets, const Endpoint& endpoint) {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard lock(mu_);
    sock = endpoint.dstIp().family == AF_INET6 ? v6_ : v4_;
  }
  if (!sock) return std::unexpected(closedError());
  sockaddr_storage ss;
  socklen_t len;
  if (!endpoint.toSockaddr(ss, len)) return fail("udp bind: endpoint has no IP address");
  mmsghdr msgs[kBatchSize];
  iovec iovs[kBatchSize];
  size_t done = 0;
  while (done < packets.size()) {
    // sendmmsg may send fewer than n: if 5 of 8 go, done grows by 5 and the next round starts at
    // the sixth packet.
    size_t n = std::min(packets.size() - done, kBatchSize);
    for (size_t i = 0; i < n; i++) {
      auto p = packets[done + i];
      iovs[i] = {const_cast<uint8_t*>(p.data()), p.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &ss;
      msgs[i].msg_hdr.msg_namelen = len;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(sock->fd, msgs, static_cast<unsigned>(n), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A send that fails after close is reported as closedError rather than as the raw errno.
      if (sock->closed.load()) return std::unexpected(closedError());
      return std::unexpected(sysError("sendmmsg", errno));
    }
    done += static_cast<size_t>(r);
  }
  return {};
}

Result<Endpoint> UdpBind::parseEndpoint(std::string_view text) {
  auto ep = parseIpEndpoint(text);
  if (!ep) return fail(fmt::format("invalid endpoint {:?}", std::string(text)));
  return *ep;
}

std::unique_ptr<Bind> makeUdpBind() { return std::make_unique<UdpBind>(); }

}  // namespace nolvane::wg
