#pragma once
// The userspace WireGuard engine, as the tunnel uses it:
//
//   auto tun = wg::createTun("nolvane0", 1420);          // tun/tun.h
//   std::string realName = (*tun)->name().value_or("");  // the name the system gave
//   wg::Logger log(wg::LogLevel::Error, "nolvane-wg: "); // logger.h
//   std::unique_ptr<wg::Bind> bind = wg::makeUdpBind();  // conn/udp_bind.h, or the relay bind
//   auto dev = std::make_unique<wg::Device>(std::move(*tun), std::move(bind), log);  // device/device.h
//   dev->setPrivateKey(key);
//   wg::PeerConfig peer;         // device/device.h: key, endpoint, keepalive, allowed IPs
//   peer.publicKey = hubKey;
//   dev->setPeer(peer);
//   dev->up();
//   auto stats = dev->peerStats();  // endpoint, bytes, last handshake per peer
//   // or the same in WireGuard's text protocol, as `wg set/show` speak it:
//   dev->ipcSet("private_key=<hex>\nreplace_peers=true\npublic_key=<hex>\n...");
//   auto text = dev->ipcGet();
//   dev->bindUpdate();           // close and re-open the transport
//   dev->close();                // TUN device and bind closed; idempotent
//
//   // So that `wg show <iface>` works (uapi/uapi_socket.h); the agent tolerates
//   // a socket held by another live process with a logged warning:
//   auto uapi = wg::UapiServer::start(realName, *dev, log, {.liveSocketIsError = false});
//
// Errors are values: Result<T> / Status carry the one Error of base/error.h
// (a message, a kind, an errno); a failed ipcSet carries the errno the
// configuration protocol answers with, negated ("errno=-22" for EINVAL).
// A transport is written against conn/bind.h.
#include "wg/conn/bind.h"
#include "wg/device/device.h"
#include "wg/noise/messages.h"
#include "wg/conn/endpoint.h"
#include "wg/logger.h"
#include "wg/tun/tun.h"
#include "wg/uapi/uapi_socket.h"
#include "wg/conn/udp_bind.h"

