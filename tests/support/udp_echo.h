#pragma once
// A UDP socket on 127.0.0.1 that answers every datagram with `prefix` and
// the datagram: the stand-in for a WireGuard port behind the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/udp_gso.h"

namespace nolvane::testing {

class UdpEcho {
 public:
  explicit UdpEcho(std::string prefix = {}) : prefix_(std::move(prefix)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 << 20;  // benchmarks keep many datagrams in flight
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(70000);
      std::memcpy(buf.data(), prefix_.data(), prefix_.size());
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data() + prefix_.size(), buf.size() - prefix_.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        if (burst(std::string_view(reinterpret_cast<char*>(buf.data() + prefix_.size()), static_cast<size_t>(n)),
                  from, flen))
          continue;
        ::sendto(fd_, buf.data(), static_cast<size_t>(n) + prefix_.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 flen);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  uint16_t port() const { return port_; }

 private:
  // "segments:N:L" is answered with N datagrams of L bytes ('a', 'b', ...)
  // and one of L/2 bytes ('z'), all in one segmented send, as a WireGuard
  // sending a batch would (a sender's kernel without it: no answer).
  bool burst(std::string_view ask, const sockaddr_storage& to, socklen_t toLen) {
    size_t count = 0, len = 0;
    if (std::sscanf(std::string(ask).c_str(), "segments:%zu:%zu", &count, &len) != 2) return false;
    if (count == 0 || count > 64 || len < 2 || count * len > 60000) return false;
    std::string out;
    for (size_t i = 0; i < count; ++i) out.append(len, static_cast<char>('a' + i % 26));
    out.append(len / 2, 'z');
    iovec iov{out.data(), out.size()};
    UdpSegmentControl control{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_storage*>(&to);
    msg.msg_namelen = toLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    setUdpSegment(msg, control, static_cast<uint16_t>(len));
    ::sendmsg(fd_, &msg, 0);
    return true;
  }

  std::string prefix_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nolvane::testing
