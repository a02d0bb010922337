#include "wg/tun/tun_offload.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.h"

namespace nolvane::wg {

namespace {

// The tail of a sum: what is left after the word loop (under 8 bytes), added
// to the unfolded host-order sum `a`, folded, swapped to network order.
uint64_t finishSum(const uint8_t* data, size_t i, size_t len, uint64_t a, uint64_t sum) {
  if (i + 4 <= len) {
    uint32_t w;
    std::memcpy(&w, data + i, 4);
    a += w;
    i += 4;
  }
  if (i + 2 <= len) {
    uint16_t w;
    std::memcpy(&w, data + i, 2);
    a += w;
    i += 2;
  }
  if (i < len) {
    uint8_t tail[2] = {data[i], 0};
    uint16_t w;
    std::memcpy(&w, tail, 2);
    a += w;
  }
  uint16_t folded = checksumFold(a);
  if constexpr (std::endian::native == std::endian::little)
    folded = static_cast<uint16_t>(folded >> 8 | folded << 8);
  return sum + folded;
}

// Sums 8 bytes at a time from i on; returns the unfolded sum, i past the words.
uint64_t sumWords(const uint8_t* data, size_t& i, size_t len) {
  uint64_t a = 0, b = 0;
  for (; i + 8 <= len; i += 8) {
    uint32_t w[2];
    std::memcpy(w, data + i, 8);
    a += w[0];
    b += w[1];
  }
  return a + b;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NOLVANE_CHECKSUM_AVX2 1
// 64 bytes a step: each 32-bit word widened into a 64-bit lane (no carry is
// lost below 2^32 words), about five times the plain loop's rate.
__attribute__((target("avx2"))) uint64_t sumWordsAvx2(const uint8_t* data, size_t& i, size_t len) {
  __m256i zero = _mm256_setzero_si256(), a0 = zero, a1 = zero, a2 = zero, a3 = zero;
  for (; i + 64 <= len; i += 64) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    a0 = _mm256_add_epi64(a0, _mm256_unpacklo_epi32(x, zero));
    a1 = _mm256_add_epi64(a1, _mm256_unpackhi_epi32(x, zero));
    a2 = _mm256_add_epi64(a2, _mm256_unpacklo_epi32(y, zero));
    a3 = _mm256_add_epi64(a3, _mm256_unpackhi_epi32(y, zero));
  }
  a0 = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
  uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), a0);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + sumWords(data, i, len);
}
#endif

}  // namespace

uint64_t checksumAddPlain(const uint8_t* data, size_t len, uint64_t sum) {
  // 32-bit words in host order into 64-bit accumulators: the one's-complement
  // sum does not care how the 16-bit words are grouped, and a byte swap
  // commutes with it; the result is swapped back to network order once.
  size_t i = 0;
  uint64_t a = sumWords(data, i, len);
  return finishSum(data, i, len, a, sum);
}

uint64_t checksumAdd(const uint8_t* data, size_t len, uint64_t sum) {
  // Every byte of every packet passes through here (twice on some paths).
#ifdef NOLVANE_CHECKSUM_AVX2
  if (len >= 64 && cpuHasAvx2()) {
    size_t i = 0;
    uint64_t a = sumWordsAvx2(data, i, len);
    return finishSum(data, i, len, a, sum);
  }
#endif
  return checksumAddPlain(data, len, sum);
}

uint16_t checksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

namespace {
// struct virtio_net_hdr (linux/virtio_net.h is not C++ clean); native byte order.
struct VnetHeader {
  uint8_t flags, gso_type;
  uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
static_assert(sizeof(VnetHeader) == kVnetHeaderSize);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0, VIRTIO_NET_HDR_GSO_TCPV4 = 1, VIRTIO_NET_HDR_GSO_TCPV6 = 4,
                  VIRTIO_NET_HDR_GSO_ECN = 0x80;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

constexpr uint8_t kProtoTcp = 6;

// The TCP pseudo-header's sum, unfolded: the packet's source and destination
// addresses, the protocol and the TCP length (header and payload).
uint64_t tcpPseudoHeaderSum(const uint8_t* ip, bool v4, size_t tcpLen) {
  uint64_t addrs = v4 ? checksumAdd(ip + 12, 8, 0) : checksumAdd(ip + 8, 32, 0);
  return addrs + kProtoTcp + tcpLen;
}
}  // namespace

bool OffloadSplitter::load(const uint8_t* data, size_t len) {
  pkt_ = nullptr;
  if (len < kVnetHeaderSize) return false;
  return load(data, data + kVnetHeaderSize, len - kVnetHeaderSize, len - kVnetHeaderSize);
}

bool OffloadSplitter::load(const uint8_t* vnet, const uint8_t* pkt, size_t head, size_t len) {
  pkt_ = nullptr;
  VnetHeader h;
  std::memcpy(&h, vnet, sizeof h);
  len_ = len;
  index_ = 0;
  uint8_t type = h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
  if (type == VIRTIO_NET_HDR_GSO_NONE) {
    if (len_ == 0) return false;  // nothing to hand out
    gso_ = false;
    count_ = 1;
    // A checksum left to us: sum from csum_start (the field holds the
    // pseudo-header part already).
    if (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
      if (size_t(h.csum_start) + h.csum_offset + 2 > len_) return false;
      tcpOff_ = h.csum_start;
      hdrLen_ = size_t(h.csum_start) + h.csum_offset;  // checksum field position
      completeChecksum_ = true;
    } else {
      completeChecksum_ = false;
    }
    pkt_ = pkt;
    return true;
  }
  if (type != VIRTIO_NET_HDR_GSO_TCPV4 && type != VIRTIO_NET_HDR_GSO_TCPV6) return false;
  gso_ = true;
  v4_ = type == VIRTIO_NET_HDR_GSO_TCPV4;
  tcpOff_ = h.csum_start;
  // The headers are read here: they must lie within the readable head.
  if (head > len_ || len_ < 1 || tcpOff_ + 20 > head || h.gso_size == 0) return false;
  if (v4_ ? (pkt[0] >> 4 != 4 || tcpOff_ != size_t(pkt[0] & 15) * 4) : (pkt[0] >> 4 != 6 || tcpOff_ < 40)) return false;
  hdrLen_ = tcpOff_ + size_t(pkt[tcpOff_ + 12] >> 4) * 4;
  if (hdrLen_ > head || hdrLen_ < tcpOff_ + 20) return false;
  segSize_ = h.gso_size;
  size_t payload = len_ - hdrLen_;
  count_ = payload == 0 ? 1 : (payload + segSize_ - 1) / segSize_;
  pkt_ = pkt;
  return true;
}

void OffloadSplitter::completeChecksum(uint8_t* out) const {
  uint16_t sum = ~checksumFold(checksumAdd(out + tcpOff_, len_ - tcpOff_, 0));
  int version = out[0] >> 4;
  bool udp = (version == 4 && len_ >= 20 && out[9] == 17) || (version == 6 && len_ >= 40 && out[6] == 17);
  if (sum == 0 && udp) sum = 0xffff;  // zero means "no checksum" in UDP
  wr16(out + hdrLen_, sum);
}

size_t OffloadSplitter::segmentLength(size_t index) const {
  return hdrLen_ + std::min(segSize_, len_ - hdrLen_ - index * segSize_);
}

void OffloadSplitter::finishSegment(uint8_t* out, size_t index) const {
  size_t total = segmentLength(index);
  uint8_t* tcp = out + tcpOff_;
  // Sequence number, and the flags that belong to the first or last piece only.
  uint32_t seq = uint32_t(rd16(pkt_ + tcpOff_ + 4)) << 16 | rd16(pkt_ + tcpOff_ + 6);
  seq += static_cast<uint32_t>(index * segSize_);
  wr16(tcp + 4, static_cast<uint16_t>(seq >> 16));
  wr16(tcp + 6, static_cast<uint16_t>(seq));
  if (index + 1 < count_) tcp[13] &= static_cast<uint8_t>(~0x09);  // FIN, PSH
  if (index > 0) tcp[13] &= static_cast<uint8_t>(~0x80);           // CWR
  size_t tcpLen = total - tcpOff_;
  if (v4_) {
    wr16(out + 2, static_cast<uint16_t>(total));
    wr16(out + 4, static_cast<uint16_t>(rd16(pkt_ + 4) + index));  // IP ID
    wr16(out + 10, 0);
    wr16(out + 10, ~checksumFold(checksumAdd(out, tcpOff_, 0)));
  } else {
    wr16(out + 4, static_cast<uint16_t>(total - 40));
  }
  wr16(tcp + 16, 0);
  wr16(tcp + 16, ~checksumFold(checksumAdd(tcp, tcpLen, tcpPseudoHeaderSum(out, v4_, tcpLen))));
}

size_t OffloadSplitter::next(uint8_t* out, size_t capacity) {
  if (!pkt_ || index_ >= count_) return 0;
  if (!gso_) {
    index_++;
    if (len_ > capacity) return 0;
    std::memcpy(out, pkt_, len_);
    if (completeChecksum_) completeChecksum(out);
    return len_;
  }
  size_t total = segmentLength(index_);
  if (total > capacity) {
    index_ = count_;
    return 0;
  }
  std::memcpy(out, pkt_, hdrLen_);
  std::memcpy(out + hdrLen_, pkt_ + hdrLen_ + index_ * segSize_, total - hdrLen_);
  finishSegment(out, index_);
  index_++;
  return total;
}

void OffloadSplitter::completeInPlace(std::span<uint8_t* const> segments, std::span<size_t> sizes) {
  if (!pkt_ || index_ >= count_) return;
  if (!gso_) {
    if (completeChecksum_) completeChecksum(const_cast<uint8_t*>(pkt_));
    sizes[0] = len_;
  } else {
    // Last to first: every later segment takes its headers from the first
    // one, which is rewritten last.
    for (size_t i = count_; i-- > 0;) {
      if (i > 0) std::memcpy(segments[i], pkt_, hdrLen_);
      finishSegment(i > 0 ? segments[i] : const_cast<uint8_t*>(pkt_), i);
      sizes[i] = segmentLength(i);
    }
  }
  index_ = count_;
}

namespace {

// What coalescing needs to know about a TCP packet; ok false when the
// packet cannot take part (fragments, extension headers, flags other than
// ACK/PSH, bad checksum, no payload).
struct TcpView {
  bool ok = false;
  bool v4 = false;
  size_t ipLen = 0, hdrLen = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

TcpView viewTcp(std::span<const uint8_t> p) {
  TcpView v;
  if (p.size() < 40) return v;
  int version = p[0] >> 4;
  if (version == 4) {
    if ((p[0] & 15) != 5 || p[9] != 6 || (rd16(&p[6]) & 0x3fff) != 0 || rd16(&p[2]) != p.size()) return v;
    v.v4 = true;
    v.ipLen = 20;
  } else if (version == 6) {
    if (p.size() < 60 || p[6] != 6 || size_t(rd16(&p[4])) + 40 != p.size()) return v;
    v.ipLen = 40;
  } else {
    return v;
  }
  const uint8_t* t = p.data() + v.ipLen;
  v.hdrLen = v.ipLen + size_t(t[12] >> 4) * 4;
  if (v.hdrLen < v.ipLen + 20 || v.hdrLen >= p.size()) return v;
  v.flags = t[13];
  if (v.flags & ~0x18) return v;  // ACK and PSH only
  v.payload = p.size() - v.hdrLen;
  v.seq = uint32_t(rd16(t + 4)) << 16 | rd16(t + 6);
  // Only packets whose checksum holds are merged: the merged one is passed
  // on as "checksum still to compute", which would hide a bad one.
  size_t tcpLen = p.size() - v.ipLen;
  v.ok = checksumFold(checksumAdd(t, tcpLen, tcpPseudoHeaderSum(p.data(), v.v4, tcpLen))) == 0xffff;
  return v;
}

// Same flow and same headers apart from lengths, IDs, checksums, sequence
// numbers and PSH.
bool sameFlow(std::span<const uint8_t> a, const TcpView& va, std::span<const uint8_t> b, const TcpView& vb) {
  if (va.v4 != vb.v4 || va.hdrLen != vb.hdrLen) return false;
  if (va.v4) {
    if (a[1] != b[1] || a[8] != b[8] || std::memcmp(&a[12], &b[12], 8) != 0) return false;
  } else {
    if (std::memcmp(&a[0], &b[0], 4) != 0 || a[7] != b[7] || std::memcmp(&a[8], &b[8], 32) != 0) return false;
  }
  const uint8_t *ta = a.data() + va.ipLen, *tb = b.data() + vb.ipLen;
  return std::memcmp(ta, tb, 4) == 0 &&                          // ports
         std::memcmp(ta + 8, tb + 8, 5) == 0 &&                  // ack, data offset
         std::memcmp(ta + 14, tb + 14, 2) == 0 &&                // window
         std::memcmp(ta + 18, tb + 18, va.hdrLen - va.ipLen - 18) == 0;  // urgent pointer, options
}

}  // namespace

size_t OffloadCoalescer::gather(std::span<const std::span<const uint8_t>> packets, size_t from,
                                uint8_t (&head)[kMaxHead], size_t& headLen, std::span<std::span<const uint8_t>> parts) {
  auto first = packets[from];
  VnetHeader h{};
  TcpView v0 = viewTcp(first);
  size_t used = 1, total = first.size();
  uint32_t nextSeq = v0.seq + static_cast<uint32_t>(v0.payload);
  bool psh = v0.flags & 0x08;
  if (v0.ok && !psh) {
    while (from + used < packets.size() && used < parts.size()) {
      auto p = packets[from + used];
      TcpView v = viewTcp(p);
      // Equal-sized pieces; the last may be shorter (and may carry PSH).
      if (!v.ok || v.seq != nextSeq || v.payload > v0.payload || total + v.payload > 65535 ||
          !sameFlow(first, v0, p, v))
        break;
      parts[used] = p.subspan(v.hdrLen);
      total += v.payload;
      nextSeq += static_cast<uint32_t>(v.payload);
      used++;
      if ((v.flags & 0x08) || v.payload < v0.payload) {
        psh = v.flags & 0x08;
        break;
      }
    }
  }
  headLen = kVnetHeaderSize;
  if (used == 1) {
    parts[0] = first;
  } else {
    uint8_t* pkt = head + kVnetHeaderSize;
    std::memcpy(pkt, first.data(), v0.hdrLen);
    headLen += v0.hdrLen;
    parts[0] = first.subspan(v0.hdrLen);
    if (v0.v4) {
      wr16(pkt + 2, static_cast<uint16_t>(total));
      wr16(pkt + 10, 0);
      wr16(pkt + 10, ~checksumFold(checksumAdd(pkt, 20, 0)));
    } else {
      wr16(pkt + 4, static_cast<uint16_t>(total - 40));
    }
    uint8_t* t = pkt + v0.ipLen;
    if (psh) t[13] |= 0x08;
    // The checksum field holds the pseudo-header sum; the stack finishes it.
    wr16(t + 16, checksumFold(tcpPseudoHeaderSum(pkt, v0.v4, total - v0.ipLen)));
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.gso_type = v0.v4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
    h.hdr_len = static_cast<uint16_t>(v0.hdrLen);
    h.gso_size = static_cast<uint16_t>(v0.payload);
    h.csum_start = static_cast<uint16_t>(v0.ipLen);
    h.csum_offset = 16;
  }
  std::memcpy(head, &h, sizeof h);
  return used;
}

size_t OffloadCoalescer::build(std::span<const std::span<const uint8_t>> packets, size_t from, uint8_t* out,
                               size_t& outLen) {
  uint8_t head[kMaxHead];
  std::span<const uint8_t> parts[256];
  size_t headLen = 0;
  size_t used = gather(packets, from, head, headLen, parts);
  std::memcpy(out, head, headLen);
  outLen = headLen;
  for (size_t i = 0; i < used; i++) {
    std::memcpy(out + outLen, parts[i].data(), parts[i].size());
    outLen += parts[i].size();
  }
  return used;
}

}  // namespace nolvane::wg
