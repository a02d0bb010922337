#pragma once
// TUN offloads: with IFF_VNET_HDR the kernel hands over TCP packets of up
// to 64 KiB (TSO) and leaves checksums to us. OffloadSplitter cuts such a
// packet into the MTU-sized packets it stands for, with every header and
// checksum completed, handing them out over several calls if needed.
#include <cstddef>
#include <cstdint>
#include <span>

namespace nolvane::wg {

constexpr size_t kVnetHeaderSize = 10;

// The one's-complement sum of RFC 1071 over data, added to `sum`, unfolded.
// Uses vector instructions where the CPU has them; checksumAddPlain never does.
uint64_t checksumAdd(const uint8_t* data, size_t len, uint64_t sum);
uint64_t checksumAddPlain(const uint8_t* data, size_t len, uint64_t sum);
uint16_t checksumFold(uint64_t sum);

class OffloadSplitter {
 public:
  // Takes one packet as read (virtio-net header first). False: not a packet
  // we can complete (dropped).
  bool load(const uint8_t* data, size_t len);
  // The same with the virtio-net header apart and only the packet's first
  // `head` bytes known to lie at pkt (its headers must be among them; the
  // rest is where the reader put it, see completeInPlace).
  bool load(const uint8_t* vnet, const uint8_t* pkt, size_t head, size_t len);

  size_t count() const { return pkt_ ? count_ : 0; }
  bool segmented() const { return gso_; }
  size_t headerLength() const { return gso_ ? hdrLen_ : 0; }
  size_t segmentSize() const { return gso_ ? segSize_ : 0; }

  // Copies the next packet to out; returns its size, or 0 when none is left.
  size_t next(uint8_t* out, size_t capacity);

  // Completes every packet where it lies, for a packet read so that the
  // first one (all headers included) is the loaded packet itself and
  // packet i's payload already follows headerLength() bytes of room at
  // segments[i] (i > 0; segments[0] is not used). Sets sizes[0..count()).
  void completeInPlace(std::span<uint8_t* const> segments, std::span<size_t> sizes);

 private:
  size_t segmentLength(size_t index) const;
  void finishSegment(uint8_t* out, size_t index) const;
  void completeChecksum(uint8_t* out) const;

  const uint8_t* pkt_ = nullptr;
  size_t len_ = 0;
  bool gso_ = false;
  bool v4_ = false;
  bool completeChecksum_ = false;  // not segmented, but its checksum is left to us
  size_t hdrLen_ = 0, tcpOff_ = 0, segSize_ = 0, index_ = 0, count_ = 0;
};

// The other way: consecutive packets of one TCP flow, in order, coalesced
// into one large packet with a virtio-net header, so the receiving stack
// handles them once. Packets that do not qualify pass through alone.
class OffloadCoalescer {
 public:
  // The virtio-net header and the largest IPv6 + TCP header with options.
  static constexpr size_t kMaxHead = kVnetHeaderSize + 40 + 60;

  // Coalesces packets[from..] as far as possible, without copying payload:
  // head gets the virtio-net header and, when packets were merged, the
  // first packet's IP and TCP headers as the merged packet needs them;
  // parts[i] (i < the returned count) is what follows, in order, pointing
  // into the packets. Returns how many packets were used (at least 1, at
  // most parts.size(), which must not be empty); each gives one part.
  size_t gather(std::span<const std::span<const uint8_t>> packets, size_t from, uint8_t (&head)[kMaxHead],
                size_t& headLen, std::span<std::span<const uint8_t>> parts);

  // The same, laid out in one buffer: out (capacity >= kVnetHeaderSize +
  // 65535) gets the whole packet, virtio-net header first; sets outLen.
  // With only one packet used, out holds that packet behind a plain header.
  size_t build(std::span<const std::span<const uint8_t>> packets, size_t from, uint8_t* out, size_t& outLen);
};

}  // namespace nolvane::wg
