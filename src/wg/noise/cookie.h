#pragma once
// Cookies against handshake floods: the checker answers for this device,
// the generator keeps per peer what is needed to add mac1/mac2.
#include <cstdint>
#include <mutex>

#include "wg/device/clock.h"
#include "wg/noise/crypto.h"

namespace nolvane::wg {

class CookieChecker {
 public:
  void init(const Key& localPublic);
  // msg is a whole handshake message; mac1 and mac2 are its last 32 bytes.
  bool checkMac1(Bytes msg) const;
  bool checkMac2(Bytes msg, Bytes source, TimePoint now);
  // A 64-byte cookie reply to msg from source.
  void createReply(uint8_t* out, Bytes msg, Bytes source, TimePoint now);

 private:
  Mac cookieFor(Bytes source, TimePoint now);

  std::mutex mu_;
  Key mac1Key_{}, cookieKey_{};
  Key secret_{};
  TimePoint secretSet_{};
  bool haveSecret_ = false;
};

class CookieGenerator {
 public:
  ~CookieGenerator();
  void init(const Key& remotePublic);
  // Fills mac1 and mac2 of the message (the last 32 bytes of msg).
  void addMacs(std::span<uint8_t> msg, TimePoint now);
  // A cookie reply for the last message sent to this peer; false if it
  // does not open.
  bool consumeReply(const uint8_t* reply, TimePoint now);

 private:
  Key mac1Key_{}, cookieKey_{};
  Mac lastMac1_{};
  bool mac1Sent_ = false;
  Mac cookie_{};
  TimePoint cookieSet_{};
  bool haveCookie_ = false;
};

}  // namespace nolvane::wg
