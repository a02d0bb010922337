#include "wg/conn/udp_bind.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/udp_gso.h"

namespace nolvane::wg {

// A socket shared by the bind and its receive function, so the descriptor
// stays valid (not reused) until the last reader has returned.
struct UdpBind::Socket {
  UniqueFd fd;
  std::atomic<bool> closed{false};
  std::atomic<bool> gso{true};  // UDP segmentation offload still believed to work
  explicit Socket(UniqueFd f) : fd(std::move(f)) {}
  void shut() {
    if (!closed.exchange(true)) ::shutdown(fd.get(), SHUT_RDWR);  // wakes a blocked recvmmsg
  }
};

namespace {

constexpr int kSocketBuffer = 7 << 20;

void growBuffers(int fd) {
  // Bursts of a fast sender overflow the default buffers; as root the
  // system limit can be passed.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

Result<UniqueFd> listenUdp(int family, uint16_t port, uint16_t& bound) {
  UniqueFd sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(sysError("socket", errno));
  int fd = sock.get();
  int one = 1;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  growBuffers(fd);
  // Coalesced reads of a sender's bursts; without kernel support, plain reads.
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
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
    return std::unexpected(sysError(fmt::format("listen udp{} :{}", family == AF_INET ? 4 : 6, port), e));
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return sock;
}

// Reads with recvmmsg into its own large buffers: with UDP GRO one read
// can carry many datagrams of one sender (cut at the segment size the
// kernel reports, known only after the read), which are then lent out
// where they lie, one per caller slot: no copy.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<UdpBind::Socket> sock)
      : sock_(std::move(sock)), mem_(new uint8_t[kLentRoom + kMsgs * kMsgBuffer + kLentRoom]) {}

  Result<size_t> operator()(std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                            std::span<Endpoint> endpoints) {
    size_t n = std::min({packets.size(), sizes.size(), endpoints.size()});
    if (n == 0) return fail("udp bind: caller buffers empty");
    for (;;) {
      if (sock_->closed.load()) return std::unexpected(closedError());
      size_t out = drain(packets, sizes, endpoints, n);
      if (out > 0) return out;
      if (auto r = fill(); !r) return std::unexpected(r.error());
    }
  }

 private:
  static constexpr size_t kMsgs = 16;
  static constexpr size_t kMsgBuffer = 65536;

  Status fill() {
    for (size_t i = 0; i < kMsgs; i++) {
      iovs_[i] = {mem_.get() + kLentRoom + i * kMsgBuffer, kMsgBuffer};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_name = &addrs_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_control = control_[i].buf;
      msgs_[i].msg_hdr.msg_controllen = sizeof control_[i].buf;
    }
    for (;;) {
      int r = ::recvmmsg(sock_->fd.get(), msgs_, kMsgs, MSG_WAITFORONE, nullptr);
      if (sock_->closed.load()) return std::unexpected(closedError());
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
        return std::unexpected(sysError("recvmmsg", errno));
      }
      count_ = static_cast<size_t>(r);
      current_ = 0;
      offset_ = 0;
      for (size_t i = 0; i < count_; i++) {
        segment_[i] = udpGroSegment(msgs_[i].msg_hdr, msgs_[i].msg_len);
        auto ep = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&addrs_[i]), msgs_[i].msg_hdr.msg_namelen);
        bool ok = ep && !(msgs_[i].msg_hdr.msg_flags & MSG_TRUNC);
        from_[i] = ok ? *ep : Endpoint();
        if (!ok) msgs_[i].msg_len = 0;  // dropped
      }
      return {};
    }
  }

  size_t drain(std::span<std::span<uint8_t>> packets, std::span<size_t> sizes, std::span<Endpoint> endpoints,
               size_t n) {
    size_t out = 0;
    while (out < n && current_ < count_) {
      size_t len = msgs_[current_].msg_len;
      if (offset_ >= len || segment_[current_] == 0) {
        current_++;
        offset_ = 0;
        continue;
      }
      size_t seg = std::min(segment_[current_], len - offset_);
      packets[out] = {mem_.get() + kLentRoom + current_ * kMsgBuffer + offset_, seg};
      sizes[out] = seg;
      endpoints[out] = from_[current_];
      out++;
      offset_ += seg;
    }
    return out;
  }

  std::shared_ptr<UdpBind::Socket> sock_;
  std::unique_ptr<uint8_t[]> mem_;  // not zeroed: pages become resident only when used
  mmsghdr msgs_[kMsgs];
  iovec iovs_[kMsgs];
  sockaddr_storage addrs_[kMsgs];
  UdpGroControl control_[kMsgs];
  size_t segment_[kMsgs] = {};
  Endpoint from_[kMsgs];
  size_t count_ = 0, current_ = 0, offset_ = 0;
};

ReceiveFunc makeReceiver(std::shared_ptr<UdpBind::Socket> sock) {
  auto r = std::make_shared<Receiver>(std::move(sock));
  return [r](std::span<std::span<uint8_t>> packets, std::span<size_t> sizes, std::span<Endpoint> endpoints) {
    return (*r)(packets, sizes, endpoints);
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
    if (!fd4 && fd4.error().code() != EAFNOSUPPORT) return std::unexpected(fd4.error());
    uint16_t bound6 = 0;
    uint16_t want6 = fd4 ? bound : port;
    auto fd6 = listenUdp(AF_INET6, want6, bound6);
    if (!fd6 && fd6.error().code() == EADDRINUSE && port == 0 && fd4) continue;
    // IPv6 switched off on this host is not an error: IPv4 alone serves.
    if (!fd6 && fd6.error().code() != EAFNOSUPPORT && fd6.error().code() != EADDRNOTAVAIL)
      return std::unexpected(fd6.error());
    if (!fd4 && !fd6) return std::unexpected(fd4.error());
    BindOpen out;
    if (fd4) {
      v4_ = std::make_shared<Socket>(std::move(*fd4));
      out.receivers.push_back(makeReceiver(v4_));
      out.port = bound;
    }
    if (fd6) {
      v6_ = std::make_shared<Socket>(std::move(*fd6));
      out.receivers.push_back(makeReceiver(v6_));
      out.port = bound6;
    }
    if (mark_) {
      for (auto& s : {v4_, v6_})
        if (s) setsockopt(s->fd.get(), SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
    }
    return out;
  }
  return fail("listen udp: no port free for both IPv4 and IPv6");
}

Status UdpBind::close() {
  std::lock_guard lock(mu_);
  for (auto* s : {&v4_, &v6_}) {
    if (*s) (*s)->shut();
    s->reset();
  }
  return {};
}

Status UdpBind::setMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  for (auto& s : {v4_, v6_}) {
    if (s && setsockopt(s->fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return std::unexpected(sysError("set mark", errno));
  }
  return {};
}

namespace {
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;

// The messages of one sendmmsg call, all to one address.
struct Messages {
  static constexpr size_t kMax = UdpBind::kBatchSize;
  mmsghdr msgs[kMax];
  iovec iovs[kMax];
  UdpSegmentControl control[kMax];
  size_t count = 0;
};

// Fills m with packets from `from` on, as many as fit. With gso, runs of equal-sized datagrams (the
// last of a run may be shorter) become one UDP GSO message each, so the
// stack handles them once; without, one message per datagram.
void coalesceMessages(std::span<const std::span<const uint8_t>> packets, size_t from, bool gso,
                      sockaddr_storage& to, socklen_t toLen, Messages& m) {
  m.count = 0;
  size_t niov = 0, i = from;
  while (i < packets.size() && m.count < Messages::kMax && niov < Messages::kMax) {
    size_t first = i, seg = packets[i].size(), bytes = 0;
    do {
      m.iovs[niov++] = {const_cast<uint8_t*>(packets[i].data()), packets[i].size()};
      bytes += packets[i].size();
      i++;
    } while (gso && i < packets.size() && niov < Messages::kMax && i - first < kMaxGsoSegments &&
             packets[i - 1].size() == seg && packets[i].size() <= seg && bytes + packets[i].size() <= kMaxGsoBytes);
    mmsghdr& msg = m.msgs[m.count];
    msg = {};
    msg.msg_hdr.msg_name = &to;
    msg.msg_hdr.msg_namelen = toLen;
    msg.msg_hdr.msg_iov = &m.iovs[niov - (i - first)];
    msg.msg_hdr.msg_iovlen = i - first;
    if (i - first > 1) setUdpSegment(msg.msg_hdr, m.control[m.count], static_cast<uint16_t>(seg));
    m.count++;
  }
}

}  // namespace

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
  Messages m;
  bool gso = sock->gso.load();
  size_t done = 0;
  while (done < packets.size()) {
    coalesceMessages(packets, done, gso, ss, len, m);
    // All messages leave in as few sendmmsg calls as the socket takes.
    size_t sent = 0;
    while (sent < m.count) {
      int r = ::sendmmsg(sock->fd.get(), m.msgs + sent, static_cast<unsigned>(m.count - sent), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (sock->closed.load()) return std::unexpected(closedError());
        if (gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
          // No segmentation offload on this path: send one by one from here on.
          sock->gso = false;
          return send(packets.subspan(done), endpoint);
        }
        return std::unexpected(sysError("sendmmsg", errno));
      }
      for (int k = 0; k < r; k++) done += m.msgs[sent + k].msg_hdr.msg_iovlen;
      sent += static_cast<size_t>(r);
    }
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
