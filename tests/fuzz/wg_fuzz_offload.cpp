// libFuzzer target: the TUN offload code. The input is cut into packets
// (2-byte length prefixes); each is split as if read with a virtio-net
// header, and the list is coalesced as decrypted packets would be.
#include <cstring>
#include <vector>

#include "wg/tun/tun_offload.h"

using namespace nolvane::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::span<const uint8_t>> packets;
  while (size >= 2) {
    size_t n = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    packets.emplace_back(data + 2, n);
    data += 2 + n;
    size -= 2 + n;
  }
  static std::vector<uint8_t> buf(kVnetHeaderSize + 65535);
  for (auto p : packets) {
    OffloadSplitter s;
    if (!s.load(p.data(), p.size())) continue;
    for (int i = 0; i < 70000 && s.next(buf.data(), 2048) > 0; i++) {
    }
  }
  OffloadCoalescer c;
  for (size_t i = 0; i < packets.size();) {
    size_t len = 0;
    size_t used = c.build(packets, i, buf.data(), len);
    if (used == 0 || len > buf.size()) __builtin_trap();
    i += used;
  }
  return 0;
}
