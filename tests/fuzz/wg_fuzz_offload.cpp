// libFuzzer target: the TUN offload code. The input is cut into packets
// (2-byte length prefixes); each is split as if read with a virtio-net
// header, both by copying and where the TUN reader lays it out (the two
// must agree), and the list is coalesced as decrypted packets would be.
#include <algorithm>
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
    std::vector<std::vector<uint8_t>> copied;
    for (size_t n; copied.size() < 70000 && (n = s.next(buf.data(), buf.size())) > 0;)
      if (copied.size() < 64) copied.emplace_back(buf.data(), buf.data() + n);
    if (s.count() > 64) continue;
    size_t len = p.size() - kVnetHeaderSize, hdr = s.headerLength(), seg = s.segmentSize();
    const uint8_t* pkt = p.data() + kVnetHeaderSize;
    size_t head = s.segmented() ? std::min(len, hdr + seg) : len;
    std::vector<std::vector<uint8_t>> slots(s.count(), std::vector<uint8_t>(std::max<size_t>({head, hdr + seg, 1}), 0xee));
    std::memcpy(slots[0].data(), pkt, head);
    for (size_t k = 1; k < slots.size(); k++)
      std::memcpy(slots[k].data() + hdr, pkt + hdr + k * seg, std::min(seg, len - hdr - k * seg));
    OffloadSplitter inPlace;
    if (!inPlace.load(p.data(), slots[0].data(), head, len) || inPlace.count() != s.count()) __builtin_trap();
    std::vector<uint8_t*> where;
    for (auto& slot : slots) where.push_back(slot.data());
    std::vector<size_t> sizes(slots.size());
    inPlace.completeInPlace(where, sizes);
    if (copied.size() != slots.size()) __builtin_trap();
    for (size_t k = 0; k < slots.size(); k++)
      if (sizes[k] != copied[k].size() || std::memcmp(slots[k].data(), copied[k].data(), sizes[k]) != 0)
        __builtin_trap();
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
