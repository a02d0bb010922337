#include "wg/noise/noise.h"

#include <cstring>

#include "wg/noise/messages.h"

namespace nolvane::wg {

namespace {

struct Initial {
  Key chain, hash;
  Initial() {
    chain = ::nolvane::wg::hash({asBytes(kConstruction)});
    hash = ::nolvane::wg::hash({chain, asBytes(kIdentifier)});
  }
};

const Initial& initial() {
  static const Initial v;
  return v;
}

void mixHash(Key& h, Bytes data) { h = hash({h, data}); }

const Key kZeroKey{};

// Sealed field lengths: the plaintext and the 16-byte AEAD tag.
constexpr size_t kAeadTag = 16;
constexpr size_t kEncryptedStaticSize = 32 + kAeadTag;     // our static public key
constexpr size_t kEncryptedTimestampSize = 12 + kAeadTag;  // a TAI64N time stamp
constexpr size_t kEncryptedNothingSize = 0 + kAeadTag;     // an empty payload
constexpr size_t kPublicKeySize = 32;

}  // namespace

const Key& initialChainKey() { return initial().chain; }
const Key& initialHash() { return initial().hash; }

void Handshake::clear() {
  wipe(chain);
  wipe(hash);
  wipe(localEphemeral);
  wipe(remoteEphemeral);
  stage = HandshakeStage::Zeroed;
}

OpenedInitiation::~OpenedInitiation() {
  wipe(chain);
  wipe(hash);
}

bool createInitiation(Handshake& hs, uint8_t* msg, const Key& localPublic, const Key& remoteStatic,
                      const Key& staticStatic, const Key& ephemeralPrivate, const Tai64n& now, uint32_t localIndex) {
  if (isZero(staticStatic)) return false;
  // Pre-message: the responder's static key is known (IK).
  Key chain = initialChainKey();
  Key h = hash({initialHash(), remoteStatic});
  // "e": our ephemeral public key, in clear.
  Key ephPub = publicKey(ephemeralPrivate);
  kdf1(chain, chain, ephPub);
  mixHash(h, ephPub);
  // "es": DH(ephemeral, their static) keys the encryption of our static.
  auto es = dh(ephemeralPrivate, remoteStatic);
  if (!es) return false;
  Key k;
  kdf2(chain, k, chain, *es);
  wipe(*es);

  writeLe32(msg, kInitiation);
  writeLe32(msg + initiation::sender, localIndex);
  std::memcpy(msg + initiation::ephemeral, ephPub.data(), kPublicKeySize);
  // "s": our static public key, sealed.
  aeadSeal(msg + initiation::encryptedStatic, k, 0, localPublic, h);
  mixHash(h, {msg + initiation::encryptedStatic, kEncryptedStaticSize});
  // "ss": DH(static, static), precomputed per peer, keys the time stamp,
  // which lets the responder reject a replayed initiation.
  kdf2(chain, k, chain, staticStatic);
  aeadSeal(msg + initiation::encryptedTimestamp, k, 0, now, h);
  mixHash(h, {msg + initiation::encryptedTimestamp, kEncryptedTimestampSize});
  wipe(k);

  hs.clear();
  hs.chain = chain;
  hs.hash = h;
  hs.localEphemeral = ephemeralPrivate;
  hs.localIndex = localIndex;
  hs.stage = HandshakeStage::InitiationCreated;
  wipe(chain);
  return true;
}

std::optional<OpenedInitiation> openInitiation(const uint8_t* msg, const Key& localPrivate, const Key& localPublic) {
  // The initiator's steps mirrored: pre-message, "e", "es", then "s" opened.
  OpenedInitiation o;
  o.chain = initialChainKey();
  o.hash = hash({initialHash(), localPublic});
  std::memcpy(o.remoteEphemeral.data(), msg + initiation::ephemeral, kPublicKeySize);
  kdf1(o.chain, o.chain, o.remoteEphemeral);
  mixHash(o.hash, o.remoteEphemeral);
  auto es = dh(localPrivate, o.remoteEphemeral);
  if (!es) return std::nullopt;
  Key k;
  kdf2(o.chain, k, o.chain, *es);
  wipe(*es);
  bool ok = aeadOpen(o.remoteStatic.data(), k, 0, {msg + initiation::encryptedStatic, kEncryptedStaticSize}, o.hash);
  wipe(k);
  if (!ok) return std::nullopt;
  mixHash(o.hash, {msg + initiation::encryptedStatic, kEncryptedStaticSize});
  o.senderIndex = readLe32(msg + initiation::sender);
  return o;
}

std::optional<Tai64n> openInitiationTimestamp(OpenedInitiation& o, const uint8_t* msg, const Key& staticStatic) {
  if (isZero(staticStatic)) return std::nullopt;
  // "ss", then the time stamp opened.
  Key k;
  kdf2(o.chain, k, o.chain, staticStatic);
  Tai64n ts;
  bool ok = aeadOpen(ts.data(), k, 0, {msg + initiation::encryptedTimestamp, kEncryptedTimestampSize}, o.hash);
  wipe(k);
  if (!ok) return std::nullopt;
  mixHash(o.hash, {msg + initiation::encryptedTimestamp, kEncryptedTimestampSize});
  return ts;
}

void commitInitiation(Handshake& hs, const OpenedInitiation& o) {
  hs.clear();
  hs.chain = o.chain;
  hs.hash = o.hash;
  hs.remoteEphemeral = o.remoteEphemeral;
  hs.remoteIndex = o.senderIndex;
  hs.stage = HandshakeStage::InitiationConsumed;
}

bool createResponse(Handshake& hs, uint8_t* msg, const Key& remoteStatic, const Key& psk, const Key& ephemeralPrivate,
                    uint32_t localIndex) {
  if (hs.stage != HandshakeStage::InitiationConsumed) return false;
  Key chain = hs.chain, h = hs.hash;
  // "e": our ephemeral public key, in clear.
  Key ephPub = publicKey(ephemeralPrivate);
  writeLe32(msg, kResponse);
  writeLe32(msg + response::sender, localIndex);
  writeLe32(msg + response::receiver, hs.remoteIndex);
  std::memcpy(msg + response::ephemeral, ephPub.data(), kPublicKeySize);
  kdf1(chain, chain, ephPub);
  mixHash(h, ephPub);
  // "ee" and "se": DH(ephemeral, their ephemeral), DH(ephemeral, their static).
  auto ee = dh(ephemeralPrivate, hs.remoteEphemeral);
  auto se = dh(ephemeralPrivate, remoteStatic);
  if (!ee || !se) return false;
  kdf1(chain, chain, *ee);
  kdf1(chain, chain, *se);
  wipe(*ee);
  wipe(*se);
  // "psk": the preshared key (zero when none) mixed in; the empty payload
  // sealed with it proves we hold every key above.
  Key tau, k;
  kdf3(chain, tau, k, chain, psk);
  mixHash(h, tau);
  aeadSeal(msg + response::encryptedNothing, k, 0, {}, h);
  mixHash(h, {msg + response::encryptedNothing, kEncryptedNothingSize});
  wipe(tau);
  wipe(k);
  hs.chain = chain;
  hs.hash = h;
  hs.localIndex = localIndex;
  hs.stage = HandshakeStage::ResponseCreated;
  wipe(chain);
  return true;
}

bool consumeResponse(Handshake& hs, const uint8_t* msg, const Key& localPrivate, const Key& psk) {
  if (hs.stage != HandshakeStage::InitiationCreated) return false;
  Key chain = hs.chain, h = hs.hash;
  // The responder's steps mirrored: "e", "ee", "se", "psk", then the
  // empty payload opened.
  Key ephR;
  std::memcpy(ephR.data(), msg + response::ephemeral, kPublicKeySize);
  kdf1(chain, chain, ephR);
  mixHash(h, ephR);
  auto ee = dh(hs.localEphemeral, ephR);
  auto se = dh(localPrivate, ephR);
  if (!ee || !se) return false;
  kdf1(chain, chain, *ee);
  kdf1(chain, chain, *se);
  wipe(*ee);
  wipe(*se);
  Key tau, k;
  kdf3(chain, tau, k, chain, psk);
  mixHash(h, tau);
  uint8_t nothing[1];
  bool ok = aeadOpen(nothing, k, 0, {msg + response::encryptedNothing, kEncryptedNothingSize}, h);
  wipe(tau);
  wipe(k);
  if (!ok) {
    wipe(chain);
    return false;
  }
  mixHash(h, {msg + response::encryptedNothing, kEncryptedNothingSize});
  hs.chain = chain;
  hs.hash = h;
  hs.remoteIndex = readLe32(msg + response::sender);
  hs.stage = HandshakeStage::ResponseConsumed;
  wipe(chain);
  return true;
}

void deriveTransportKeys(Handshake& hs, bool initiator, Key& send, Key& receive) {
  // Split: the first key sends for the initiator, the second for the responder.
  Key a, b;
  kdf2(a, b, hs.chain, {});
  send = initiator ? a : b;
  receive = initiator ? b : a;
  wipe(a);
  wipe(b);
  uint32_t local = hs.localIndex, remote = hs.remoteIndex;
  hs.clear();
  hs.localIndex = local;
  hs.remoteIndex = remote;
}

}  // namespace nolvane::wg
