// libFuzzer target: arbitrary datagrams into a configured, running device.
// The first byte picks the source and whether the device is under load.
#include <cstring>

#include "fuzz_support.h"

using namespace nolvane::wg;

static Device& device() {
  static auto dev = [] {
    auto d = fuzz::nullDevice();
    // Our key and one peer, so mac1 checks, index lookups and the peer's
    // handshake state are all reachable.
    auto r = d->ipcSet(
        "private_key=b876d1de3773261789d46ef1859065771e3e401129afa5f848dda06fad376d49\n"
        "public_key=6e3572505d22342ee583f61cf03fca0d479b2df856f0ae16faa401dd61e9055e\n"
        "endpoint=192.0.2.1:51820\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\n");
    if (!r || !d->up()) __builtin_trap();
    return d;
  }();
  return *dev;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::vector<uint8_t> datagram(data + 1, data + size);
  Endpoint source = *parseIpEndpoint(mode & 1 ? "[2001:db8::1]:1234" : "192.0.2.1:51820");
  auto out = device().receiveDatagram(datagram, source, mode & 2);
  for (auto p : out)
    if (p.data() < datagram.data() || p.data() + p.size() > datagram.data() + datagram.size()) __builtin_trap();
  return 0;
}
