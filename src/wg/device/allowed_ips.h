#pragma once
// Cryptokey routing: longest-prefix match from an address to the peer that
// owns it. A prefix belongs to one peer at a time; adding it elsewhere moves
// it. Not thread-safe: the device guards it.
//
// One hash table per prefix length and family, probed from the longest
// length present down: a lookup costs one probe per distinct length in use
// (a handful in practice), however many peers there are; a linear scan
// would cost one comparison per prefix, with a device allowed 65536 peers.
// A length with a single prefix (the usual client: 0.0.0.0/0 and ::/0) is
// compared directly, without hashing.
#include <span>
#include <unordered_map>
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
  // Removes those of `prefixes` the peer owns (the device keeps each peer's
  // list, so no scan of the whole table is needed).
  void removePeer(Peer* peer, std::span<const Prefix> prefixes);
  Peer* lookup(const IpAddr& ip) const;
  // Destination (send) or source (receive) address of an IP packet.
  Peer* lookupPacket(const uint8_t* packet, size_t size, bool source) const;

 private:
  struct Addr {
    uint64_t hi = 0, lo = 0;  // the 16 address bytes as stored (IPv4 in the first 4)
    bool operator==(const Addr&) const = default;
  };
  struct AddrHash {
    size_t operator()(const Addr& a) const;
  };
  struct Level {
    int bits;
    Addr mask;
    std::unordered_map<Addr, Peer*, AddrHash> peers;
  };
  static Addr toAddr(const IpAddr& ip);
  static int familyIndex(int family);
  Level* findLevel(int family, int bits);

  std::vector<Level> levels_[2];  // IPv4, IPv6; longest prefix first
};

}  // namespace nolvane::wg
