/*
 * Unit tests for the wsrelay frame codec. Frames are written with writeFrame or appendFrames into
 * in-memory buffers and read back with readFrame or readFrameInto, so most cases check both
 * directions at once. Case tables fix the exact header bytes, the order in which header faults are
 * reported, their error texts, and how end of stream differs from a frame cut short. Further tests
 * cover the non-blocking probe binaryFrameBuffered and the handshake's computeAccept.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wsrelay/client.h"
#include "wsrelay/frame.h"

using namespace nolvane;
using namespace nolvane::wsrelay;

namespace {

// Fills n bytes with i*7+3 truncated to a byte (3, 10, 17, …, and 262 wraps to 6 at i=37), so a
// dropped, shifted or re-masked byte shows up as a mismatch.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

}  // namespace

// Each length lands in the shortest form, in one write, and reads back
// intact; masked frames carry a key and leave the caller's buffer alone.
TEST(WsrelayFrame, LengthFormsAndMasking) {
  struct Case {
    size_t size;
    // Lengths from 126 to 65535 take marker 126 plus two big-endian bytes (126 is 0x00 0x7E);
    // 65536 takes marker 127 plus eight big-endian bytes, with the 1 in the sixth.
    std::vector<uint8_t> lengthBytes;  // byte 1 (without the mask bit) and the extended length
  } cases[] = {
      {0, {0}},
      {125, {125}},
      {126, {126, 0x00, 0x7E}},
      {65535, {126, 0xFF, 0xFF}},
      {65536, {127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    for (bool mask : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.size << " bytes, mask " << mask);
      auto payload = pattern(c.size);
      auto original = payload;
      MemoryWriter w;
      ASSERT_TRUE(writeFrame(w, kOpcodeBinary, payload, mask));
      // One write call means the header and payload went out together, not as separate writes.
      EXPECT_EQ(w.writes, 1u);
      // Masking must happen on a copy; the caller's payload stays as it was.
      EXPECT_EQ(payload, original);

      const auto& b = w.bytes;
      // One byte for FIN and opcode, the length bytes, and a 4-byte key when masked; 65536 masked
      // gives 1+9+4 = 14.
      size_t header = 1 + c.lengthBytes.size() + (mask ? 4 : 0);
      ASSERT_EQ(b.size(), header + c.size);
      // 0x82 is the FIN bit plus binary opcode 0x2.
      EXPECT_EQ(b[0], 0x82);
      EXPECT_EQ(b[1] & 0x80, mask ? 0x80 : 0);
      std::vector<uint8_t> lengthBytes(b.begin() + 1, b.begin() + 1 + c.lengthBytes.size());
      // Drops the mask bit so that only the length marker is compared.
      lengthBytes[0] &= 0x7F;
      EXPECT_EQ(lengthBytes, c.lengthBytes);
      if (mask && c.size > 0) {
        const uint8_t* key = b.data() + header - 4;
        // The key sits just before the payload; every 997th byte is sampled and must equal the
        // plain byte XOR key[i % 4].
        for (size_t i = 0; i < c.size; i += 997) EXPECT_EQ(b[header + i], payload[i] ^ key[i % 4]) << i;
      }

      MemoryReader r(b);
      // The flag says whether the frame must be masked; passing the same value the writer used
      // makes the frame acceptable.
      auto f = readFrame(r, mask);
      // The streamed message runs only on failure, so f.error() is never called on a good result.
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->opcode, kOpcodeBinary);
      EXPECT_EQ(f->payload, payload);
    }
  }
}

// With a zero payload, the bytes after the 2-byte header are the key followed by the key repeated,
// so equal tails would mean a reused key.
TEST(WsrelayFrame, MaskKeyIsFreshPerFrame) {
  std::vector<uint8_t> payload(16, 0);
  MemoryWriter a, b;
  ASSERT_TRUE(writeFrame(a, kOpcodeBinary, payload, true));
  ASSERT_TRUE(writeFrame(b, kOpcodeBinary, payload, true));
  // A zero payload shows the key itself; two 32-bit keys agree by chance once in 2^32.
  EXPECT_NE(std::vector<uint8_t>(a.bytes.begin() + 2, a.bytes.end()),
            std::vector<uint8_t>(b.bytes.begin() + 2, b.bytes.end()));
}

// Data frames stop at 65536 bytes and control frames at 125; a refused write must leave nothing in
// the writer.
TEST(WsrelayFrame, WriteRefusesOversizedPayloads) {
  struct Case {
    uint8_t opcode;
    size_t size;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {kOpcodeBinary, 65537, "wsrelay: frame payload exceeds maxFrameSize"},
      {kOpcodePing, 126, "wsrelay: control frame payload too large (126 > 125)"},
      {kOpcodeClose, 200, "wsrelay: control frame payload too large (200 > 125)"},
      {kOpcodePong, 125, nullptr},
      {kOpcodeClose, 125, nullptr},
  };
  for (const auto& c : cases) {
    MemoryWriter w;
    auto st = writeFrame(w, c.opcode, pattern(c.size), true);
    if (!c.want) {
      EXPECT_TRUE(st) << c.size;
      continue;
    }
    ASSERT_FALSE(st) << c.size;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(w.bytes.empty());
  }
}

TEST(WsrelayFrame, ReadChecksHeaderAndLimits) {
  auto withPayload = [](std::vector<uint8_t> head, size_t n) {
    auto p = pattern(n);
    head.insert(head.end(), p.begin(), p.end());
    return head;
  };
  // The messages fix the check order: reserved bits (0x70 of byte 0, shown in hex) come before
  // FIN, since 0x42 reports rsv; oversize comes before the control limit, since close 65537
  // reports maxFrameSize. A top-bit length counts as oversize, and an empty stream reads as "EOF"
  // while a cut frame reads as "unexpected EOF".
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool mustMask;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"rsv1", {0xC2, 0x00}, false, "wsrelay: reserved bits set (rsv=40)"},
      {"rsv2", {0xA2, 0x00}, false, "wsrelay: reserved bits set (rsv=20)"},
      {"rsv3", {0x92, 0x00}, false, "wsrelay: reserved bits set (rsv=10)"},
      {"all rsv", {0xF2, 0x00}, false, "wsrelay: reserved bits set (rsv=70)"},
      {"rsv before fin", {0x42, 0x00}, false, "wsrelay: reserved bits set (rsv=40)"},
      {"not final", {0x02, 0x00}, false, "wsrelay: fragmented frames not supported"},
      {"masked to client", {0x82, 0x80, 1, 2, 3, 4}, false, "wsrelay: server frame must not be masked"},
      {"unmasked to server", {0x82, 0x00}, true, "wsrelay: client frame must be masked"},
      {"text", {0x81, 0x00}, false, "wsrelay: unsupported opcode: 0x1"},
      {"continuation", {0x80, 0x00}, false, "wsrelay: unsupported opcode: 0x0"},
      {"reserved opcode", {0x8B, 0x00}, false, "wsrelay: unsupported opcode: 0xb"},
      {"65537 bytes", {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 1}, false, "wsrelay: frame payload exceeds maxFrameSize"},
      {"huge length", {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, false, "wsrelay: frame payload exceeds maxFrameSize"},
      {"ping 126", withPayload({0x89, 126, 0, 126}, 126), false, "wsrelay: control frame payload too large (126 > 125)"},
      {"close 65537", {0x88, 127, 0, 0, 0, 0, 0, 1, 0, 1}, false, "wsrelay: frame payload exceeds maxFrameSize"},
      {"empty stream", {}, false, "EOF"},
      {"half header", {0x82}, false, "unexpected EOF"},
      {"short extended length", {0x82, 126, 0}, false, "unexpected EOF"},
      {"short payload", {0x82, 5, 1, 2}, false, "unexpected EOF"},
      {"short mask key", {0x82, 0x81, 1, 2}, true, "unexpected EOF"},
      {"5 bytes in 16-bit form", withPayload({0x82, 126, 0, 5}, 5), false, nullptr},
      {"5 bytes in 64-bit form", withPayload({0x82, 127, 0, 0, 0, 0, 0, 0, 0, 5}, 5), false, nullptr},
      {"ping 125", withPayload({0x89, 125}, 125), false, nullptr},
      {"65536 in 64-bit form", withPayload({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}, 65536), false, nullptr},
  };
  for (const auto& c : cases) {
    MemoryReader r(c.bytes);
    // mustMask decides which side's masking rule applies.
    auto f = readFrame(r, c.mustMask);
    if (!c.want) {
      EXPECT_TRUE(f) << c.name << ": " << f.error().message();
      continue;
    }
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message(), c.want) << c.name;
  }
}

TEST(WsrelayFrame, StreamEndIsClosedKind) {
  MemoryReader r({});
  auto f = readFrame(r, false);
  ASSERT_FALSE(f);
  // A stream that ends cleanly before any byte counts as end of stream.
  EXPECT_TRUE(isEndOfStream(f.error()));
  std::vector<uint8_t> half = {0x82, 4, 1};
  MemoryReader r2(half);
  auto g = readFrame(r2, false);
  ASSERT_FALSE(g);
  // A stream cut off inside a frame is not end of stream, yet it is still of the Closed kind.
  EXPECT_FALSE(isEndOfStream(g.error()));
  EXPECT_TRUE(g.error().is(ErrorKind::Closed));
}

TEST(WsrelayFrame, ComputeAcceptMatchesKnownPair) {
  // The sample handshake of the WebSocket RFC.
  EXPECT_EQ(computeAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Frames appended in one batch read back in order, each masked on its own
// (past the 64 keys fetched per call to the random source); a refused
// payload leaves the buffer as it was.
TEST(WsrelayFrame, BatchAppendsFramesInOrder) {
  // Seventy payloads: every seventh is 1420 bytes (i=0 included), the rest i*3 bytes. With the
  // 65536 one that makes 71 frames, more than one batch of 64 keys.
  std::vector<std::vector<uint8_t>> payloads;
  for (size_t i = 0; i < 70; ++i) payloads.push_back(pattern(i % 7 == 0 ? 1420 : i * 3));
  payloads.push_back(pattern(65536));
  std::vector<std::span<const uint8_t>> spans(payloads.begin(), payloads.end());
  for (bool mask : {false, true}) {
    SCOPED_TRACE(testing::Message() << "mask " << mask);
    // The leading 0xAA proves appendFrames appends rather than overwriting.
    std::vector<uint8_t> out = {0xAA};  // appended after what is there
    ASSERT_TRUE(appendFrames(out, kOpcodeBinary, spans, mask));
    EXPECT_EQ(out[0], 0xAA);
    // Reading starts after the marker byte.
    MemoryReader r{std::span<const uint8_t>(out).subspan(1)};
    for (const auto& want : payloads) {
      auto f = readFrame(r, mask);
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->opcode, kOpcodeBinary);
      EXPECT_EQ(f->payload, want);
    }
    EXPECT_FALSE(readFrame(r, mask));  // nothing after the last frame

    auto tooLarge = pattern(kMaxFrameSize + 1);
    // The valid first span sits before the oversized one, so a refusal must also drop frames
    // already built in the same call.
    std::vector<std::span<const uint8_t>> bad = {spans[0], tooLarge};
    auto before = out;
    EXPECT_FALSE(appendFrames(out, kOpcodeBinary, bad, mask));
    EXPECT_EQ(out, before);
  }
}

// Whether a buffer holds a whole binary frame decides whether the relay
// bind may read on without blocking: every length form, cut at every byte,
// masked or not; other opcodes and a mask on the wrong side never count.
// The frame it finds reads back through readFrameInto, cut to the buffer.
TEST(WsrelayFrame, WholeBinaryFrameInTheBuffer) {
  // The sizes sit on each side of the 125/126 and 65535/65536 length-form boundaries.
  for (size_t size : {0, 1, 125, 126, 300, 65535, 65536})
    for (bool mask : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, mask " << mask);
      auto payload = pattern(size);
      MemoryWriter w;
      ASSERT_TRUE(writeFrame(w, kOpcodeBinary, payload, mask));
      std::span<const uint8_t> all(w.bytes);
      // Every cut is tried through the first 20 bytes, which covers the longest header (14), then
      // every 997th byte.
      for (size_t cut = 0; cut < all.size(); cut += cut < 20 ? 1 : 997)
        EXPECT_FALSE(binaryFrameBuffered(all.first(cut), mask)) << "cut at " << cut;
      EXPECT_TRUE(binaryFrameBuffered(all, mask));
      // A frame masked on the wrong side for this direction never counts as buffered.
      EXPECT_FALSE(binaryFrameBuffered(all, !mask));
      MemoryReader r(all);
      // 200 bytes prefilled with 0xEE; n must come back as min(size, 200).
      std::vector<uint8_t> out(200, 0xEE);
      size_t n = 0;
      auto f = readFrameInto(r, mask, out, n);
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->opcode, kOpcodeBinary);
      ASSERT_EQ(n, std::min<size_t>(size, 200));
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(n), payload.begin()));
      // The reader is empty afterwards, so readFrameInto also consumed the payload bytes it could
      // not store.
      EXPECT_FALSE(r.read(out));  // the rest of a longer payload was consumed
    }
  // Ping, pong and close frames that are complete still do not count, because only binary frames
  // qualify.
  for (uint8_t op : {kOpcodePing, kOpcodePong, kOpcodeClose}) {
    MemoryWriter w;
    ASSERT_TRUE(writeFrame(w, op, pattern(4), false));
    EXPECT_FALSE(binaryFrameBuffered(w.bytes, false)) << int(op);
  }
}
