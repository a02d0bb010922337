#pragma once
// The tunnel configuration record: everything needed to bring one
// WireGuard tunnel to the hub up. Plain data; the agent fills it from the
// stored device state and each Tunnel keeps its own copy.
#include <memory>
#include <string>
#include <vector>

#include "tunnel/netaddr.h"

namespace nolvane::wg {
class Bind;
}

namespace nolvane::tunnel {

inline constexpr int kDefaultMTU = 1420;
inline constexpr int kDefaultKeepalive = 25;

struct Config {
  std::string Name;           // requested TUN interface name
  int MTU = 0;                // 0: kDefaultMTU, applied by Tunnel::New
  std::string PrivateKey;     // device key, standard base64 of 32 bytes
  std::string PeerPublicKey;  // hub key, standard base64 of 32 bytes
  std::string PeerEndpoint;   // host:port, [v6]:port; resolved at every peer (re)configuration
  int Keepalive = 0;          // seconds; 0: kDefaultKeepalive, applied by Tunnel::New
  std::vector<IPPrefix> Addresses;
  std::vector<IPPrefix> AllowedIPs;
  std::vector<IPPrefix> Routes;  // empty: AllowedIPs serve as host routes
  std::vector<IPAddr> DNS;
  std::vector<IPPrefix> LoopbackAddresses;
  // Packet transport for the engine; empty means its standard UDP bind. The
  // relay bind goes here for the TCP transport. Once the tunnel is up the
  // engine device owns it (closing the device closes it).
  std::shared_ptr<wg::Bind> Bind;
};

}  // namespace nolvane::tunnel
