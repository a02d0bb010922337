#pragma once
// A one-connection WebSocket server on loopback that speaks raw bytes, so a
// test can answer the upgrade any way it likes and send frames no real
// server would. The script runs on the server's own thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wsrelay/client.h"
#include "wsrelay/frame.h"

namespace nolvane::wsrelay::testing {

// Blocking socket I/O for the server side, bounded by a 10 s receive time-out.
class RawPeer : public ByteReader, public ByteWriter {
 public:
  explicit RawPeer(int fd) : fd_(fd) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() override { ::close(fd_); }

  Result<size_t> read(std::span<uint8_t> buf) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) return fail(endOfStream());
    if (n < 0) return fail(sysError("recv", errno));
    return static_cast<size_t>(n);
  }
  Status write(std::span<const uint8_t> data) override {
    if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
      return fail(sysError("send", errno));
    return {};
  }
  void send(std::string_view s) { (void)write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
  void send(const std::vector<uint8_t>& b) { (void)write(b); }

  // Reads the upgrade request up to its blank line.
  std::string readRequest() {
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) req += c;
    return req;
  }
  static std::string header(const std::string& req, const std::string& name) {
    auto pos = req.find("\r\n" + name + ": ");
    if (pos == std::string::npos) return "";
    pos += name.size() + 4;
    return req.substr(pos, req.find("\r\n", pos) - pos);
  }
  // The standard 101 answer for req.
  static std::string accept101(const std::string& req) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Protocol: nolvane-relay-v1\r\nSec-WebSocket-Accept: " +
           computeAccept(header(req, "Sec-WebSocket-Key")) + "\r\n\r\n";
  }
  // A frame as the client must send it (masked).
  Result<Frame> readClientFrame() { return readFrame(*this, true); }
  void sendFrame(uint8_t opcode, std::string_view payload) {
    MemoryWriter w;
    (void)writeFrame(w, opcode, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), false);
    send(w.bytes);
  }
  // Reads and drops everything until the client closes its side; true on
  // that end (EOF) within the receive time-out.
  bool seesEnd() {
    uint8_t b[4096];
    ssize_t n;
    while ((n = ::recv(fd_, b, sizeof b, 0)) > 0) {
    }
    return n == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class RawServer {
 public:
  using Script = std::function<void(RawPeer&)>;

  // Serves `connections` connections one after another.
  explicit RawServer(Script script, int connections = 1) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, connections, script = std::move(script)] {
      for (int i = 0; i < connections; ++i) {
        pollfd p{lfd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;  // nobody came
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        RawPeer peer(fd);
        script(peer);
      }
    });
  }
  ~RawServer() {
    join();
    ::close(lfd_);
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string url(const std::string& rest = "/relay") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + rest;
  }

 private:
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace nolvane::wsrelay::testing
