// Datagrams echoed through the relay (client -> dev hub relay -> UDP echo
// -> relay -> client) against the same echo reached over plain UDP, in one
// run on loopback, with a fixed number of datagrams in flight.
//
//   wsrelay_bench [seconds per mode = 3] [datagram size = 1420] [in flight = 32]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "wsrelay/client.h"
#include "support/devhub.h"
#include "support/udp_echo.h"

using namespace nolvane;
using namespace nolvane::wsrelay;
using namespace std::chrono_literals;

using nolvane::testing::UdpEcho;

namespace {

// Results of one mode; only plainUdp fills in lost, relay always reports zero.
struct Rate {
  double datagrams = 0;  // per second
  // Payload bits per second over one million, for example 10000 datagrams/s of 1420 bytes gives
  // 113.6.
  double mbps = 0;
  long lost = 0;
};

// Host-order port and INADDR_LOOPBACK go through htons and htonl because sockaddr_in holds network
// byte order.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}


// Keeps up to window datagrams outstanding on a connected UDP socket; each reply received frees
// one slot, and a 200 ms silence writes the whole window off as lost and refills it.
Rate plainUdp(uint16_t port, Duration run, size_t size, int window) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto sa = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::vector<uint8_t> out(size, 0x42), in(65536);
  long got = 0, lost = 0;
  int inFlight = 0;
  auto end = Clock::now() + run;
  auto start = Clock::now();
  while (Clock::now() < end) {
    while (inFlight < window && ::send(fd, out.data(), out.size(), 0) > 0) ++inFlight;
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) are both counted as loss.
    if (::poll(&p, 1, 200) != 1) {
      lost += inFlight;  // the echo dropped them; prime the window again
      inFlight = 0;
      continue;
    }
    // Any datagram counts as one reply whatever its contents; the 64 KiB buffer fits any UDP
    // datagram.
    if (::recv(fd, in.data(), in.size(), 0) > 0) {
      ++got;
      --inFlight;
    }
  }
  // Elapsed time can run up to one 200 ms poll past end, which the rate includes.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return {got / secs, got * size * 8 / secs / 1e6, lost};
}

// Dialing with the hub's token; a failed dial ends the whole program with status 1. The window is
// written up front, then each message read is answered by one write, so window messages stay in
// flight.
Rate relay(const std::string& url, const std::optional<TlsConfig>& tls, Duration run, size_t size, int window) {
  auto conn = dial(Context::background(), url, "bench-token", tls);
  if (!conn) {
    std::fprintf(stderr, "wsrelay_bench: %s\n", conn.error().message().c_str());
    std::exit(1);
  }
  std::vector<uint8_t> out(size, 0x42);
  for (int i = 0; i < window; ++i) (void)(*conn)->writeBinary(out);
  long got = 0;
  auto end = Clock::now() + run;
  auto start = Clock::now();
  (void)(*conn)->setReadDeadline(end + 5s);
  while (Clock::now() < end) {
    auto m = (*conn)->readBinary();
    if (!m) {
      std::fprintf(stderr, "wsrelay_bench: %s: read: %s\n", url.c_str(), m.error().message().c_str());
      std::exit(1);
    }
    ++got;
    // A failed write ends the run early; the rate counts only the reads so far.
    if (auto st = (*conn)->writeBinary(out); !st) break;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*conn)->close();
  return {got / secs, got * size * 8 / secs / 1e6, 0};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  // A negative atoi result wraps to a huge size_t and is rejected by the 65000 limit below; a
  // non-number gives 0 and is rejected too.
  size_t size = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 1420;
  int window = argc > 3 ? std::atoi(argv[3]) : 32;
  if (seconds <= 0 || size == 0 || size > 65000 || window <= 0) {
    std::fprintf(stderr, "usage: wsrelay_bench [seconds] [size 1..65000] [in flight]\n");
    return 2;
  }
  UdpEcho echo;
  // The hub accepts the same token relay() dials with and is pointed at the echo's port.
  nolvane::testing::DevHub hub({"--tokens=bench-token", "--wg-endpoint=127.0.0.1:" + std::to_string(echo.port())});
  Duration run = std::chrono::seconds(seconds);

  // The three modes run one after another against the same echo, each for the full duration.
  Rate udp = plainUdp(echo.port(), run, size, window);
  Rate ws = relay("ws://127.0.0.1:" + std::to_string(hub.httpPort()) + "/relay", std::nullopt, run, size, window);
  Rate wss = relay("wss://127.0.0.1:" + std::to_string(hub.httpsPort()) + "/relay", TlsConfig{.caFile = hub.caFile()},
                   run, size, window);

  std::printf("loopback datagram echo, %zu-byte datagrams, %d in flight, %ds each:\n", size, window, seconds);
  std::printf("  plain UDP        %9.0f datagrams/s  %8.1f Mbit/s  (%ld lost)\n", udp.datagrams, udp.mbps, udp.lost);
  std::printf("  relay ws (TCP)   %9.0f datagrams/s  %8.1f Mbit/s\n", ws.datagrams, ws.mbps);
  std::printf("  relay wss (TLS)  %9.0f datagrams/s  %8.1f Mbit/s\n", wss.datagrams, wss.mbps);
  std::printf("  relay ws / UDP   %.2f\n", ws.datagrams / udp.datagrams);
  std::printf("  relay wss / UDP  %.2f\n", wss.datagrams / udp.datagrams);
  return 0;
}
