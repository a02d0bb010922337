/*
 * Declares the message type numbers, byte layouts and protocol limits shared by the handshake,
 * cookie and transport code, with little-endian field helpers. The timer constants are std::chrono
 * durations; the sizes are byte counts.
 */
#pragma once
// Wire formats and protocol constants, all in one place.
#include <chrono>
#include <cstdint>
#include <cstring>

namespace nolvane::wg {

using namespace std::chrono_literals;

// The type is written by writeLe32 as a whole 32-bit word, so the three bytes after the type byte
// come out zero.
enum MessageType : uint32_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

constexpr size_t kInitiationSize = 148;
constexpr size_t kResponseSize = 92;
constexpr size_t kCookieReplySize = 64;
constexpr size_t kTransportHeaderSize = 16;
constexpr size_t kTransportMinSize = 32;  // header + tag: a keepalive
constexpr size_t kMaxMessageSize = 65535;
// 65535 - 32 = 65503 bytes of plaintext at most.
constexpr size_t kMaxContentSize = kMaxMessageSize - kTransportMinSize;
constexpr size_t kPaddingMultiple = 16;

// Offsets of the fields the engine reads by position.
namespace initiation {
// Initiation layout: type 4, sender 4, ephemeral 32, static 32 plus a 16-byte tag, timestamp 12
// plus a 16-byte tag, mac1 16 and mac2 16, 148 in all. Each offset is the sum of the fields before
// it.
constexpr size_t sender = 4, ephemeral = 8, encryptedStatic = 40, encryptedTimestamp = 88, mac1 = 116, mac2 = 132;
}
namespace response {
// Response: 44 bytes, then a 16-byte sealed empty payload to 60, then two 16-byte MACs to 92.
constexpr size_t sender = 4, receiver = 8, ephemeral = 12, encryptedNothing = 44, mac1 = 60, mac2 = 76;
}
namespace cookiereply {
// Cookie reply: 8 bytes plus a 24-byte nonce give 32, then a sealed 16-byte cookie with its tag,
// 64 in all.
constexpr size_t receiver = 4, nonce = 8, encryptedCookie = 32;
}
namespace transport {
constexpr size_t receiver = 4, counter = 8, content = 16;
}

constexpr const char* kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr const char* kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr const char* kLabelMac1 = "mac1----";
constexpr const char* kLabelCookie = "cookie--";

constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
constexpr auto kRekeyAfterTime = 120s;
constexpr auto kRejectAfterTime = 180s;
constexpr auto kRekeyTimeout = 5s;
constexpr auto kRekeyTimeoutJitterMaxMs = 334;
constexpr int kMaxTimerHandshakes = 18;  // REKEY_ATTEMPT_TIME / REKEY_TIMEOUT
constexpr auto kKeepaliveTimeout = 10s;
constexpr auto kCookieRefreshTime = 120s;
constexpr auto kHandshakeInitiationRate = 20ms;  // 50 accepted initiations per second
constexpr auto kUnderLoadAfterTime = 1s;
constexpr auto kZeroKeyMaterialAfter = kRejectAfterTime * 3;
// 180 s - 10 s - 5 s = 165 s.
constexpr auto kLastMinuteRekey = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;

constexpr size_t kHandshakeQueueSize = 1024;
constexpr size_t kUnderLoadQueueSize = kHandshakeQueueSize / 8;
constexpr size_t kMaxStagedPackets = 128;
constexpr size_t kMaxPeers = 65536;
constexpr int kDefaultMtu = 1420;

inline uint32_t readLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t readLe64(const uint8_t* p) { return uint64_t(readLe32(p)) | uint64_t(readLe32(p + 4)) << 32; }
inline void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void writeLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace nolvane::wg
