#pragma once
// Cryptokey routing: longest-prefix match from an address to the peer that
// owns it. A prefix belongs to one peer at a time; adding it elsewhere moves
// it. Not thread-safe: the device guards it.
#include <vector>

#include "wg/conn/endpoint.h"

namespace nolvane::wg {

struct Peer;

class AllowedIps {
 public:
  // Adds (or moves) the prefix to the peer; returns the peer that lost it,
  // or nullptr.
  Peer* insert(const Prefix& prefix, Peer* peer);
  void remove(const Prefix& prefix, Peer* peer);
  void removePeer(Peer* peer);
  Peer* lookup(const IpAddr& ip) const;
  // Destination (send) or source (receive) address of an IP packet.
  Peer* lookupPacket(const uint8_t* packet, size_t size, bool source) const;

 private:
  struct Entry {
    Prefix prefix;
    Peer* peer;
  };
  std::vector<Entry> entries_;  // longest prefixes first
};

}  // namespace nolvane::wg
