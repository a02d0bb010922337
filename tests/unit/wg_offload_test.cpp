// Cutting TSO packets from the TUN device into MTU-sized ones: lengths,
// sequence numbers, flags and every checksum; and checksums left to us.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "wg/tun/tun_offload.h"

using namespace nolvane::wg;

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) { return uint32_t(rd16(p)) << 16 | rd16(p + 2); }

Bytes vnet(uint8_t flags, uint8_t type, uint16_t gsoSize, uint16_t csumStart, uint16_t csumOffset) {
  Bytes h(kVnetHeaderSize, 0);
  h[0] = flags;
  h[1] = type;
  std::memcpy(&h[4], &gsoSize, 2);
  std::memcpy(&h[6], &csumStart, 2);
  std::memcpy(&h[8], &csumOffset, 2);
  return h;
}

// An IPv4 or IPv6 TCP packet with `payload` bytes, flags FIN|PSH|CWR|ACK.
Bytes tcpPacket(bool v4, size_t payload) {
  size_t ip = v4 ? 20 : 40;
  Bytes p(ip + 20 + payload);
  for (size_t i = 0; i < payload; i++) p[ip + 20 + i] = static_cast<uint8_t>(i * 7);
  if (v4) {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = 0x12;
    p[5] = 0x34;
    p[8] = 64;
    p[9] = 6;
    uint8_t addrs[] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&p[12], addrs, 8);
  } else {
    p[0] = 0x60;
    p[6] = 6;
    p[7] = 64;
    p[23] = 1;
    p[39] = 2;
    p[8] = p[24] = 0xfd;
  }
  uint8_t* t = &p[ip];
  t[0] = 0x30, t[1] = 0x39, t[2] = 0x01, t[3] = 0xbb;  // ports
  t[4] = 0xff, t[5] = 0xff, t[6] = 0xff, t[7] = 0x00;  // sequence near wrap-around
  t[12] = 5 << 4;
  t[13] = 0x80 | 0x10 | 0x08 | 0x01;
  return p;
}

bool tcpChecksumOk(const uint8_t* p, size_t len) {
  bool v4 = p[0] >> 4 == 4;
  size_t ip = v4 ? 20 : 40;
  uint64_t sum = v4 ? checksumAdd(p + 12, 8, 0) : checksumAdd(p + 8, 32, 0);
  sum += 6 + (len - ip);
  return checksumFold(checksumAdd(p + ip, len - ip, sum)) == 0xffff;
}

}  // namespace

TEST(WgOffload, ChecksumMatchesTheWordByWordDefinition) {
  // RFC 1071 spelled out: big-endian 16-bit words, an odd last byte padded.
  auto reference = [](const uint8_t* d, size_t len, uint64_t sum) {
    for (size_t i = 0; i < len; i++) sum += i % 2 ? d[i] : uint64_t(d[i]) << 8;
    return checksumFold(sum);
  };
  Bytes data(1600);
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  Bytes ones(1600, 0xff), zeros(1600, 0);
  // Both the vector path (64 bytes and more, where the CPU has it) and the plain one.
  for (auto* sum : {&checksumAdd, &checksumAddPlain})
    for (const Bytes* d : {&data, &ones, &zeros})
      for (size_t start : {0, 1, 3})  // unaligned starts
        for (size_t len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 20, 40, 63, 64, 65, 71, 127, 128, 1419, 1420, 1500})
          for (uint64_t carry : {uint64_t(0), uint64_t(0xfffe), uint64_t(0x1234567)})
            EXPECT_EQ(checksumFold(sum(d->data() + start, len, carry)), reference(d->data() + start, len, carry))
                << "start " << start << " len " << len << " carry " << carry;
  // A sum carried over chunks of even length equals the sum in one go.
  EXPECT_EQ(checksumFold(checksumAdd(data.data() + 20, 1000, checksumAdd(data.data(), 20, 0))),
            checksumFold(checksumAdd(data.data(), 1020, 0)));
}

TEST(WgOffload, TsoPacketsAreCutWithHeadersAndChecksums) {
  for (bool v4 : {true, false}) {
    size_t ip = v4 ? 20 : 40;
    Bytes pkt = tcpPacket(v4, 2500);
    Bytes in = vnet(1, v4 ? 1 : 4, 1000, static_cast<uint16_t>(ip), 16);
    in.insert(in.end(), pkt.begin(), pkt.end());
    OffloadSplitter s;
    ASSERT_TRUE(s.load(in.data(), in.size()));
    std::vector<Bytes> out;
    uint8_t buf[2048];
    for (size_t n; (n = s.next(buf, sizeof buf)) > 0;) out.emplace_back(buf, buf + n);
    ASSERT_EQ(out.size(), 3u) << (v4 ? "v4" : "v6");
    size_t payloads[] = {1000, 1000, 500};
    uint32_t seq = 0xffffff00;
    for (size_t k = 0; k < 3; k++) {
      auto& o = out[k];
      ASSERT_EQ(o.size(), ip + 20 + payloads[k]);
      if (v4) {
        EXPECT_EQ(rd16(&o[2]), o.size());
        EXPECT_EQ(rd16(&o[4]), 0x1234 + k);  // IP IDs count up
        EXPECT_EQ(checksumFold(checksumAdd(o.data(), 20, 0)), 0xffff);
      } else {
        EXPECT_EQ(rd16(&o[4]), o.size() - 40);
      }
      EXPECT_EQ(rd32(&o[ip + 4]), seq);  // wraps around past 2^32
      seq += static_cast<uint32_t>(payloads[k]);
      uint8_t flags = o[ip + 13];
      EXPECT_EQ(bool(flags & 0x80), k == 0);   // CWR on the first only
      EXPECT_EQ(bool(flags & 0x09), k == 2);   // FIN and PSH on the last only
      EXPECT_TRUE(flags & 0x10);
      EXPECT_TRUE(tcpChecksumOk(o.data(), o.size())) << "segment " << k;
      EXPECT_EQ(0, std::memcmp(&o[ip + 20], &pkt[ip + 20 + k * 1000], payloads[k]));
    }
  }
}

// The TUN reader puts each segment's payload where its packet will be sent
// from and has the splitter complete the headers there: the packets must be
// byte for byte the ones the copying path makes, whatever stood in the room
// left for the headers.
TEST(WgOffload, SegmentsCompletedInPlaceEqualCopiedOnes) {
  struct Case {
    bool v4;
    size_t payload, seg;
  } cases[] = {{true, 2500, 1000}, {false, 2500, 1000}, {true, 3000, 1000}, {true, 999, 1000}, {true, 0, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.v4 ? "v4 " : "v6 ") << c.payload);
    size_t hdr = (c.v4 ? 20 : 40) + 20;
    Bytes pkt = tcpPacket(c.v4, c.payload);
    Bytes head = vnet(1, c.v4 ? 1 : 4, static_cast<uint16_t>(c.seg), static_cast<uint16_t>(hdr - 20), 16);
    Bytes in = head;
    in.insert(in.end(), pkt.begin(), pkt.end());
    OffloadSplitter copy;
    ASSERT_TRUE(copy.load(in.data(), in.size()));
    std::vector<Bytes> want;
    uint8_t buf[2048];
    for (size_t n; (n = copy.next(buf, sizeof buf)) > 0;) want.emplace_back(buf, buf + n);

    // The layout the reader makes: segment 0 whole in slot 0, then each
    // payload behind hdr bytes of junk in its own slot.
    std::vector<Bytes> slots(want.size(), Bytes(2048, 0xee));
    std::memcpy(slots[0].data(), pkt.data(), std::min(pkt.size(), hdr + c.seg));
    for (size_t k = 1; k < slots.size(); k++)
      std::memcpy(slots[k].data() + hdr, pkt.data() + hdr + k * c.seg, std::min(c.seg, pkt.size() - hdr - k * c.seg));
    OffloadSplitter s;
    EXPECT_FALSE(s.load(head.data(), slots[0].data(), hdr - 1, pkt.size()));  // headers not all there
    ASSERT_TRUE(s.load(head.data(), slots[0].data(), std::min(pkt.size(), hdr + c.seg), pkt.size()));
    ASSERT_EQ(s.count(), want.size());
    EXPECT_EQ(s.headerLength(), hdr);
    EXPECT_EQ(s.segmentSize(), c.seg);
    std::vector<uint8_t*> where;
    for (auto& slot : slots) where.push_back(slot.data());
    std::vector<size_t> sizes(want.size());
    s.completeInPlace(where, sizes);
    for (size_t k = 0; k < want.size(); k++) {
      ASSERT_EQ(sizes[k], want[k].size()) << "segment " << k;
      EXPECT_EQ(Bytes(slots[k].begin(), slots[k].begin() + sizes[k]), want[k]) << "segment " << k;
    }
    EXPECT_EQ(s.next(buf, sizeof buf), 0u);  // nothing left to hand out
  }
  // A packet the kernel did not cut: its checksum completed where it lies.
  Bytes pkt = tcpPacket(true, 300);
  Bytes head = vnet(1, 0, 0, 20, 16);
  Bytes in = head;
  in.insert(in.end(), pkt.begin(), pkt.end());
  OffloadSplitter copy, s;
  ASSERT_TRUE(copy.load(in.data(), in.size()));
  uint8_t buf[2048];
  size_t n = copy.next(buf, sizeof buf);
  ASSERT_TRUE(s.load(head.data(), pkt.data(), pkt.size(), pkt.size()));
  EXPECT_FALSE(s.segmented());
  uint8_t* where[] = {pkt.data()};
  size_t size = 0;
  s.completeInPlace(where, std::span(&size, 1));
  EXPECT_EQ(size, n);
  EXPECT_EQ(pkt, Bytes(buf, buf + n));
}

TEST(WgOffload, ChecksumLeftToUsIsCompleted) {
  // A plain UDP/IPv4 packet whose checksum field holds only the pseudo-header sum.
  Bytes p(20 + 8 + 11, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[9] = 17;
  uint8_t addrs[] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(&p[12], addrs, 8);
  p[24] = 0;
  p[25] = 19;  // UDP length
  std::memcpy(&p[28], "hello world", 11);
  uint64_t pseudo = checksumAdd(&p[12], 8, 0) + 17 + 19;
  uint16_t partial = checksumFold(pseudo);
  p[26] = static_cast<uint8_t>(partial >> 8);
  p[27] = static_cast<uint8_t>(partial);
  Bytes in = vnet(1, 0, 0, 20, 6);
  in.insert(in.end(), p.begin(), p.end());
  OffloadSplitter s;
  ASSERT_TRUE(s.load(in.data(), in.size()));
  uint8_t buf[128];
  size_t n = s.next(buf, sizeof buf);
  ASSERT_EQ(n, p.size());
  EXPECT_EQ(checksumFold(checksumAdd(buf + 20, 19, pseudo)), 0xffff);
  EXPECT_EQ(s.next(buf, sizeof buf), 0u);
}

// Known answers, so that a fault shared by checksumAdd and the tests that
// use it as their reference still shows: one packet per IP family, its
// checksum field holding the pseudo-header sum as the kernel leaves it,
// and the checksum a packet decoder (tcpdump) accepts for it.
TEST(WgOffload, KnownPacketsGetTheirKnownChecksums) {
  struct Case {
    const char* name;
    Bytes packet;
    uint16_t csumStart, csumOffset;
    uint16_t want;
  } cases[] = {
      {"udp/ipv4 192.168.0.1:12345 > 192.168.0.199:443",
       {0x45, 0x00, 0x00, 0x2c, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x11, 0x9c, 0x62, 0xc0, 0xa8, 0x00,
        0x01, 0xc0, 0xa8, 0x00, 0xc7, 0x30, 0x39, 0x01, 0xbb, 0x00, 0x18, 0x82, 0x42, 0x6e, 0x6f,
        0x6c, 0x76, 0x61, 0x6e, 0x65, 0x20, 0x63, 0x68, 0x65, 0x63, 0x6b, 0x73, 0x75, 0x6d},
       20, 6, 0x0090},
      {"tcp/ipv6 [fd00::1]:40000 > [fd00::2]:80",
       {0x60, 0x00, 0x00, 0x00, 0x00, 0x24, 0x06, 0x40, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x9c, 0x40, 0x00, 0x50, 0x01,
        0x02, 0x03, 0x04, 0x0a, 0x0b, 0x0c, 0x0d, 0x50, 0x18, 0xff, 0xff, 0xfa, 0x2e, 0x00, 0x00,
        0x47, 0x45, 0x54, 0x20, 0x2f, 0x20, 0x48, 0x54, 0x54, 0x50, 0x2f, 0x31, 0x2e, 0x31, 0x0d, 0x0a},
       40, 16, 0x2d73},
  };
  for (const auto& c : cases) {
    Bytes in = vnet(1, 0, 0, c.csumStart, c.csumOffset);
    in.insert(in.end(), c.packet.begin(), c.packet.end());
    OffloadSplitter s;
    ASSERT_TRUE(s.load(in.data(), in.size())) << c.name;
    uint8_t buf[256];
    size_t n = s.next(buf, sizeof buf);
    ASSERT_EQ(n, c.packet.size()) << c.name;
    size_t field = c.csumStart + c.csumOffset;
    EXPECT_EQ(rd16(buf + field), c.want) << c.name;
    // Nothing but the checksum field changes.
    Bytes got(buf, buf + n), want = c.packet;
    got[field] = got[field + 1] = want[field] = want[field + 1] = 0;
    EXPECT_EQ(got, want) << c.name;
  }
  // The IPv4 header of the first packet sums to all ones with its known checksum.
  EXPECT_EQ(checksumFold(checksumAdd(cases[0].packet.data(), 20, 0)), 0xffff);
}

TEST(WgOffload, MalformedOffloadHeadersAreDropped) {
  OffloadSplitter s;
  uint8_t buf[2048];
  EXPECT_FALSE(s.load(nullptr, 5));
  Bytes pkt = tcpPacket(true, 100);
  struct Case {
    Bytes header;
  } cases[] = {
      {vnet(0, 3, 100, 20, 16)},    // UDP fragmentation offload: never enabled
      {vnet(1, 1, 0, 20, 16)},      // zero segment size
      {vnet(1, 1, 100, 200, 16)},   // TCP header past the end
      {vnet(1, 4, 100, 20, 16)},    // IPv6 offload on an IPv4 packet
      {vnet(1, 0, 0, 100, 200)},    // checksum field past the end
  };
  for (auto& c : cases) {
    Bytes in = c.header;
    in.insert(in.end(), pkt.begin(), pkt.end());
    EXPECT_FALSE(s.load(in.data(), in.size()));
    EXPECT_EQ(s.next(buf, sizeof buf), 0u);
  }
}

namespace {
// Three in-order segments of one flow, as the splitter makes them.
std::vector<Bytes> segments(bool v4) {
  size_t ip = v4 ? 20 : 40;
  Bytes pkt = tcpPacket(v4, 2500);
  pkt[ip + 13] = 0x10 | 0x08;  // ACK, PSH (on the last piece only after the cut)
  Bytes in = vnet(1, v4 ? 1 : 4, 1000, static_cast<uint16_t>(ip), 16);
  in.insert(in.end(), pkt.begin(), pkt.end());
  OffloadSplitter s;
  EXPECT_TRUE(s.load(in.data(), in.size()));
  std::vector<Bytes> out;
  uint8_t buf[2048];
  for (size_t n; (n = s.next(buf, sizeof buf)) > 0;) out.emplace_back(buf, buf + n);
  return out;
}

// Recomputes the TCP checksum of an IPv4 packet after a header change, so
// only the change itself decides.
void fixTcpChecksum(Bytes& p) {
  p[36] = p[37] = 0;
  uint64_t pseudo = checksumAdd(&p[12], 8, 0) + 6 + (p.size() - 20);
  uint16_t sum = ~checksumFold(checksumAdd(&p[20], p.size() - 20, pseudo));
  p[36] = static_cast<uint8_t>(sum >> 8);
  p[37] = static_cast<uint8_t>(sum);
}

size_t coalesce(const std::vector<Bytes>& pkts, Bytes& out) {
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  out.assign(kVnetHeaderSize + 65535, 0);
  size_t len = 0;
  size_t used = OffloadCoalescer().build(spans, 0, out.data(), len);
  out.resize(len);
  return used;
}
}  // namespace

TEST(WgOffload, InOrderTcpSegmentsCoalesceAndCutBackIdentically) {
  for (bool v4 : {true, false}) {
    auto segs = segments(v4);
    ASSERT_EQ(segs.size(), 3u);
    Bytes merged;
    ASSERT_EQ(coalesce(segs, merged), 3u);
    EXPECT_EQ(merged[0], 1);            // checksum left to the stack
    EXPECT_EQ(merged[1], v4 ? 1 : 4);   // TCPv4 / TCPv6 segmentation
    uint16_t gso;
    std::memcpy(&gso, &merged[4], 2);
    EXPECT_EQ(gso, 1000);
    // Cutting the merged packet again gives the very same segments.
    OffloadSplitter s;
    ASSERT_TRUE(s.load(merged.data(), merged.size()));
    uint8_t buf[2048];
    for (auto& seg : segs) {
      size_t n = s.next(buf, sizeof buf);
      ASSERT_EQ(Bytes(buf, buf + n), seg);
    }
    EXPECT_EQ(s.next(buf, sizeof buf), 0u);
  }
}

TEST(WgOffload, PacketsThatMustNotMergePassAlone) {
  auto base = segments(true);
  struct Case {
    const char* what;
    std::function<void(std::vector<Bytes>&)> change;
  } cases[] = {
      {"gap in sequence", [](auto& p) { p.erase(p.begin() + 1); }},
      {"other port", [](auto& p) { p[1][21] ^= 1, fixTcpChecksum(p[1]); }},
      {"other TTL", [](auto& p) { p[1][8] ^= 1; }},
      {"other ack", [](auto& p) { p[1][28] ^= 1, fixTcpChecksum(p[1]); }},
      {"bad checksum", [](auto& p) { p[1][60] ^= 1; }},
      {"PSH on the first", [](auto& p) { p[0][33] |= 0x08, fixTcpChecksum(p[0]); }},
      {"SYN", [](auto& p) { p[0][33] |= 0x02, fixTcpChecksum(p[0]); }},
      {"fragment", [](auto& p) { p[0][6] |= 0x20; }},
      {"longer second piece", [](auto& p) { p[1].push_back(0), p[1][3]++, fixTcpChecksum(p[1]); }},
  };
  for (auto& c : cases) {
    auto pkts = base;
    c.change(pkts);
    Bytes out;
    EXPECT_EQ(coalesce(pkts, out), 1u) << c.what;
    EXPECT_EQ(out.size(), kVnetHeaderSize + pkts[0].size()) << c.what;
    EXPECT_EQ(Bytes(out.begin() + kVnetHeaderSize, out.end()), pkts[0]) << c.what;
    EXPECT_EQ(out[1], 0) << c.what;  // a plain packet
  }
  Bytes out;
  EXPECT_EQ(coalesce(base, out), 3u);  // the unchanged run does merge
}

TEST(WgOffload, GatheredPartsLieInThePacketsAndStopAtTheirLimit) {
  auto segs = segments(true);
  std::vector<std::span<const uint8_t>> spans(segs.begin(), segs.end());
  uint8_t head[OffloadCoalescer::kMaxHead];
  size_t headLen = 0;
  std::span<const uint8_t> parts[2];
  // Room for two parts: two segments merge now, the third goes alone next.
  ASSERT_EQ(OffloadCoalescer().gather(spans, 0, head, headLen, parts), 2u);
  EXPECT_EQ(headLen, kVnetHeaderSize + 40);
  EXPECT_EQ(parts[0].data(), segs[0].data() + 40);  // payload in place, not copied
  EXPECT_EQ(parts[1].data(), segs[1].data() + 40);
  uint16_t total = rd16(head + kVnetHeaderSize + 2);
  EXPECT_EQ(total, 40 + parts[0].size() + parts[1].size());
  ASSERT_EQ(OffloadCoalescer().gather(spans, 2, head, headLen, parts), 1u);
  EXPECT_EQ(headLen, kVnetHeaderSize);
  EXPECT_EQ(parts[0].data(), segs[2].data());
  EXPECT_EQ(head[1], 0);  // a plain packet
}
