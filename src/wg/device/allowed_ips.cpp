#include "wg/device/allowed_ips.h"

#include <algorithm>
#include <cstring>

namespace nolvane::wg {

Peer* AllowedIps::insert(const Prefix& prefix, Peer* peer) {
  for (auto& e : entries_) {
    if (e.prefix == prefix) {
      Peer* old = e.peer == peer ? nullptr : e.peer;
      e.peer = peer;
      return old;
    }
  }
  auto pos = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.prefix.bits < prefix.bits; });
  entries_.insert(pos, Entry{prefix, peer});
  return nullptr;
}

void AllowedIps::remove(const Prefix& prefix, Peer* peer) {
  std::erase_if(entries_, [&](const Entry& e) { return e.peer == peer && e.prefix == prefix; });
}

void AllowedIps::removePeer(Peer* peer) {
  std::erase_if(entries_, [&](const Entry& e) { return e.peer == peer; });
}

Peer* AllowedIps::lookup(const IpAddr& ip) const {
  for (auto& e : entries_)
    if (e.prefix.contains(ip)) return e.peer;
  return nullptr;
}

Peer* AllowedIps::lookupPacket(const uint8_t* packet, size_t size, bool source) const {
  if (size < 1) return nullptr;
  IpAddr ip;
  int version = packet[0] >> 4;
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
