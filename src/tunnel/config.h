#pragma once
// The tunnel configuration record: everything needed to bring one
// WireGuard tunnel to the hub up. Plain data; the agent fills it from the
// stored device state and each Tunnel keeps its own copy.
#include <memory>
#include <string>
#include <vector>

#include "base/netaddr.h"

namespace nolvane::wg {
class Bind;
}

namespace nolvane::tunnel {

inline constexpr int kDefaultMtu = 1420;
// The MTUs a tunnel accepts: from the IPv6 minimum up to what still fits one
// 65535-byte IP packet once sealed and carried over IPv6 and UDP (40 + 8 + 32).
inline constexpr int kMinMtu = 1280;
inline constexpr int kMaxMtu = 65535 - 80;
inline constexpr int kDefaultKeepalive = 25;

struct Config {
  std::string name;           // requested TUN interface name
  int mtu = 0;                // 0 or outside kMinMtu..kMaxMtu: kDefaultMtu, applied by Tunnel::create
  std::string privateKey;     // device key, standard base64 of 32 bytes
  std::string peerPublicKey;  // hub key, standard base64 of 32 bytes
  std::string peerEndpoint;   // host:port, [v6]:port; resolved at every peer (re)configuration
  int keepalive = 0;          // seconds; 0: kDefaultKeepalive, applied by Tunnel::create
  std::vector<IpPrefix> addresses;
  std::vector<IpPrefix> allowedIps;
  std::vector<IpPrefix> routes;  // empty: allowedIps serve as host routes
  std::vector<IpAddr> dns;
  std::vector<IpPrefix> loopbackAddresses;
  // Packet transport for the engine; empty means its standard UDP bind. The
  // relay bind goes here for the TCP transport. Once the tunnel is up the
  // engine device owns it (closing the device closes it).
  std::shared_ptr<wg::Bind> bind;
};

}  // namespace nolvane::tunnel
