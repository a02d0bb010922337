#pragma once
// Noise IKpsk2: the four handshake steps as functions over an explicit
// state, so each can be checked against fixed vectors. Callers supply the
// ephemeral keys, timestamps and indices, and add mac1/mac2 afterwards.
#include <cstdint>
#include <optional>

#include "wg/noise/crypto.h"
#include "wg/noise/tai64n.h"

namespace nolvane::wg {

enum class HandshakeStage { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

struct Handshake {
  HandshakeStage stage = HandshakeStage::Zeroed;
  Key chain{}, hash{};
  Key localEphemeral{};   // private
  Key remoteEphemeral{};  // public
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake() { clear(); }
  void clear();
};

// Initiator: fills msg[0..116) of a 148-byte initiation.
bool createInitiation(Handshake& hs, uint8_t* msg, const Key& localPublic, const Key& remoteStatic,
                      const Key& staticStatic, const Key& ephemeralPrivate, const Tai64n& now, uint32_t localIndex);

// Responder, first half: who sent this initiation (no peer known yet).
struct OpenedInitiation {
  Key chain{}, hash{}, remoteEphemeral{}, remoteStatic{};
  uint32_t senderIndex = 0;
  ~OpenedInitiation();
};
std::optional<OpenedInitiation> openInitiation(const uint8_t* msg, const Key& localPrivate, const Key& localPublic);
// Second half, with the sender's precomputed static-static secret: the
// timestamp, advancing `opened` so commitInitiation can store it.
std::optional<Tai64n> openInitiationTimestamp(OpenedInitiation& opened, const uint8_t* msg, const Key& staticStatic);
void commitInitiation(Handshake& hs, const OpenedInitiation& opened);

// Responder: fills msg[0..60) of a 92-byte response.
bool createResponse(Handshake& hs, uint8_t* msg, const Key& remoteStatic, const Key& psk, const Key& ephemeralPrivate,
                    uint32_t localIndex);

// Initiator: checks the response against a pending initiation and advances
// hs on success (stage ResponseConsumed).
bool consumeResponse(Handshake& hs, const uint8_t* msg, const Key& localPrivate, const Key& psk);

// Transport keys from a finished handshake; the handshake is cleared.
void deriveTransportKeys(Handshake& hs, bool initiator, Key& send, Key& receive);

// Ci0 and Hi0 of the construction.
const Key& initialChainKey();
const Key& initialHash();

}  // namespace nolvane::wg
