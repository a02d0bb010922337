#pragma once
// A UDP socket on 127.0.0.1 that answers every datagram with `prefix` and
// the datagram: the stand-in for a WireGuard port behind the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
  std::string prefix_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nolvane::testing
