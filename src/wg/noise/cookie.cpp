/*
 * Implements the mac1/mac2 cookie exchange on both sides. The checker keys its MACs and cookie
 * encryption by the local public key, checks incoming messages and seals cookies from a random
 * secret. The generator keys them by the peer's public key, stamps outgoing messages and opens
 * cookie replies. Each object's init must run before its other calls.
 */
#include "wg/noise/cookie.h"

#include <cstring>

#include "wg/noise/messages.h"

namespace nolvane::wg {

void CookieChecker::init(const Key& localPublic) {
  std::lock_guard lock(mu_);
  // Both keys are BLAKE2s over a label and the public key; clearing haveSecret_ forces a fresh
  // secret on the next cookie.
  mac1Key_ = hash({asBytes(kLabelMac1), localPublic});
  cookieKey_ = hash({asBytes(kLabelCookie), localPublic});
  haveSecret_ = false;
}

bool CookieChecker::checkMac1(Bytes msg) const {
  if (msg.size() < 32) return false;
  // mac1 covers every byte before itself: for a 148-byte initiation, bytes 0 through 115.
  size_t smac1 = msg.size() - 32;
  Mac m = mac(mac1Key_, {msg.first(smac1)});
  return constantTimeEqual(m, msg.subspan(smac1, kMacSize));
}

Mac CookieChecker::cookieFor(Bytes source, TimePoint now) {
  // The caller holds mu_. The secret is replaced once it is older than kCookieRefreshTime, so
  // cookies from the old secret stop verifying in checkMac2.
  if (!haveSecret_ || now - secretSet_ > kCookieRefreshTime) {
    randomBytes(secret_);
    secretSet_ = now;
    haveSecret_ = true;
  }
  return mac(secret_, {source});
}

bool CookieChecker::checkMac2(Bytes msg, Bytes source, TimePoint now) {
  if (msg.size() < 32) return false;
  std::lock_guard lock(mu_);
  if (!haveSecret_ || now - secretSet_ > kCookieRefreshTime) return false;
  Mac cookie = mac(secret_, {source});
  size_t smac2 = msg.size() - 16;
  Mac m = mac(cookie, {msg.first(smac2)});
  wipe(cookie);
  return constantTimeEqual(m, msg.subspan(smac2, kMacSize));
}

void CookieChecker::createReply(uint8_t* out, Bytes msg, Bytes source, TimePoint now) {
  std::lock_guard lock(mu_);
  Mac cookie = cookieFor(source, now);
  writeLe32(out, kCookieReply);
  // Offset 4 is the sender index in both an initiation and a response; it comes back as the
  // reply's receiver.
  std::memcpy(out + cookiereply::receiver, msg.data() + 4, 4);
  randomBytes({out + cookiereply::nonce, 24});
  xaeadSeal(out + cookiereply::encryptedCookie, cookieKey_, out + cookiereply::nonce, cookie,
            msg.subspan(msg.size() - 32, kMacSize));
  wipe(cookie);
}

CookieGenerator::~CookieGenerator() { wipe(cookie_); }

void CookieGenerator::init(const Key& remotePublic) {
  mac1Key_ = hash({asBytes(kLabelMac1), remotePublic});
  cookieKey_ = hash({asBytes(kLabelCookie), remotePublic});
  mac1Sent_ = false;
  haveCookie_ = false;
}

void CookieGenerator::addMacs(std::span<uint8_t> msg, TimePoint now) {
  size_t smac1 = msg.size() - 32, smac2 = msg.size() - 16;
  Mac m1 = mac(mac1Key_, {msg.first(smac1)});
  std::memcpy(msg.data() + smac1, m1.data(), kMacSize);
  lastMac1_ = m1;
  mac1Sent_ = true;
  if (haveCookie_ && now - cookieSet_ < kCookieRefreshTime) {
    Mac m2 = mac(cookie_, {msg.first(smac2)});
    std::memcpy(msg.data() + smac2, m2.data(), kMacSize);
  } else {
    std::memset(msg.data() + smac2, 0, kMacSize);
  }
}

bool CookieGenerator::consumeReply(const uint8_t* reply, TimePoint now) {
  if (!mac1Sent_) return false;
  Mac cookie;
  // 32 bytes are the 16-byte cookie and its tag. lastMac1_ is the additional data, so only a reply
  // to the last message sent will open.
  if (!xaeadOpen(cookie.data(), cookieKey_, reply + cookiereply::nonce, {reply + cookiereply::encryptedCookie, 32},
                 lastMac1_))
    return false;
  cookie_ = cookie;
  wipe(cookie);
  cookieSet_ = now;
  haveCookie_ = true;
  return true;
}

}  // namespace nolvane::wg
