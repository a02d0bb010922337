/*
 * Finds the peer owning the longest prefix that matches an address. Each family keeps levels
 * sorted longest prefix first, each with a mask and a hash table from masked address to peer.
 * insert creates levels on demand, and remove drops a level once it is empty. lookup returns the
 * first level that matches, which is therefore the longest match.
 */
#include "wg/device/allowed_ips.h"

#include <algorithm>
#include <cstring>

namespace nolvane::wg {

// Multiplies each half by its own constant, XORs the results and folds the high bits down, so keys
// differing only in low bits still spread over buckets.
size_t AllowedIps::AddrHash::operator()(const Addr& a) const {
  // Addresses differ mostly in their last bits: mix both halves.
  uint64_t h = a.hi * 0x9e3779b97f4a7c15ull ^ a.lo * 0xc2b2ae3d27d4eb4full;
  return static_cast<size_t>(h ^ h >> 29);
}

AllowedIps::Addr AllowedIps::toAddr(const IpAddr& ip) {
  Addr a;
  std::memcpy(&a.hi, ip.bytes.data(), 8);
  std::memcpy(&a.lo, ip.bytes.data() + 8, 8);
  return a;
}

int AllowedIps::familyIndex(int family) { return family == AF_INET ? 0 : family == AF_INET6 ? 1 : -1; }

AllowedIps::Level* AllowedIps::findLevel(int family, int bits) {
  int f = familyIndex(family);
  if (f < 0) return nullptr;
  for (auto& l : levels_[f])
    if (l.bits == bits) return &l;
  return nullptr;
}

Peer* AllowedIps::insert(const Prefix& prefix, Peer* peer) {
  int f = familyIndex(prefix.addr.family);
  if (f < 0) return nullptr;
  Level* level = findLevel(prefix.addr.family, prefix.bits);
  if (!level) {
    IpAddr m;
    for (int i = 0; i < 16; i++)
      m.bytes[i] = static_cast<uint8_t>(0xff00 >> std::clamp(prefix.bits - i * 8, 0, 8));
    auto& v = levels_[f];
    // Inserting before the first shorter level keeps the vector in descending order, which lookup
    // relies on to return the longest match.
    auto pos = std::find_if(v.begin(), v.end(), [&](const Level& l) { return l.bits < prefix.bits; });
    level = &*v.insert(pos, Level{prefix.bits, toAddr(m), {}});
  }
  // The key is the prefix address as given, while lookup masks the probed address, so a prefix is
  // found only if its bits past its length are zero. A new key returns nullptr, as does a key the
  // same peer already holds.
  auto [it, added] = level->peers.try_emplace(toAddr(prefix.addr), peer);
  if (added) return nullptr;
  Peer* old = it->second == peer ? nullptr : it->second;
  it->second = peer;
  return old;
}

void AllowedIps::remove(const Prefix& prefix, Peer* peer) {
  Level* level = findLevel(prefix.addr.family, prefix.bits);
  if (!level) return;
  auto it = level->peers.find(toAddr(prefix.addr));
  if (it == level->peers.end() || it->second != peer) return;
  level->peers.erase(it);
  // An empty level is erased so lookups stop probing it.
  if (level->peers.empty())
    std::erase_if(levels_[familyIndex(prefix.addr.family)], [&](const Level& l) { return l.bits == prefix.bits; });
}

void AllowedIps::removePeer(Peer* peer, std::span<const Prefix> prefixes) {
  for (auto& p : prefixes) remove(p, peer);
}

Peer* AllowedIps::lookup(const IpAddr& ip) const {
  int f = familyIndex(ip.family);
  if (f < 0) return nullptr;
  Addr a = toAddr(ip);
  for (auto& l : levels_[f]) {
    // Masking the probe with the level's mask gives the key a prefix of that length is stored
    // under.
    Addr key{a.hi & l.mask.hi, a.lo & l.mask.lo};
    if (l.peers.size() == 1) {
      auto& only = *l.peers.begin();
      if (only.first == key) return only.second;
      continue;
    }
    if (auto it = l.peers.find(key); it != l.peers.end()) return it->second;
  }
  return nullptr;
}

Peer* AllowedIps::lookupPacket(const uint8_t* packet, size_t size, bool source) const {
  if (size < 1) return nullptr;
  IpAddr ip;
  int version = packet[0] >> 4;
  // The source address sits at byte 12 and the destination at byte 16 of an IPv4 header; in IPv6
  // they are at bytes 8 and 24. Shorter packets than a bare header match nothing.
  if (version == 4 && size >= 20) {
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), packet + (source ? 12 : 16), 4);
  } else if (version == 6 && size >= 40) {
    ip.family = AF_INET6;
    std::memcpy(ip.bytes.data(), packet + (source ? 8 : 24), 16);
  } else {
    return nullptr;
  }
  return lookup(ip);
}

}  // namespace nolvane::wg
