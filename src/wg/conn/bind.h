#pragma once
// The packet transport under a device ("bind"). The device opens it, runs
// each returned receive function in a loop on its own thread, and sends
// through it from any thread. Implementations: the UDP bind (udp_bind.h)
// and the relay bind of the WebSocket transport.
//
// Contract:
//  - open(port): start listening; returns one or more receive functions and
//    the port actually used (0 when the transport has no ports). Opening an
//    open bind fails with alreadyOpenError(). A closed bind can be opened
//    again (the device re-binds this way).
//  - close(): stop; every receive function blocked in or entering a call
//    then returns closedError() (base/error.h), which ends the device's
//    receive loop.
//    Idempotent. A receive function may keep its socket (and port) until
//    it is destroyed; the device drops them before re-opening.
//  - send(packets, endpoint): transmits each packet as one datagram, in
//    order, to the endpoint. Thread-safe. After close: closedError().
//  - parseEndpoint(text): turns a configured endpoint into an Endpoint.
//  - batchSize(): the most packets one receive or send call handles; the
//    device sizes its buffer arrays from it.
//  - setMark(mark): firewall mark for outgoing packets (0 clears it).
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wg/conn/endpoint.h"

namespace nolvane::wg {

constexpr size_t kLentRoom = 64;

// What Bind::open returns when the bind is open already.
inline Error alreadyOpenError() { return Error("bind is already open", ErrorKind::AlreadyOpen); }

// Fills packets[i] (the i-th buffer, up to its size), sizes[i] and
// endpoints[i] for i < the returned count; blocks until at least one
// packet is there or the bind is closed. All three spans have equal length,
// at most batchSize().
// Instead of copying, a bind may point packets[i] at the datagram where it
// was read (writable, exactly sizes[i] bytes), valid until the next call
// of the same function: the caller reads packets[i], not its own buffer,
// and hands in its buffers anew with every call. Lent datagrams lie with at
// least kLentRoom readable bytes before and after them (the engine's
// opening reads whole blocks around the ciphertext).
using ReceiveFunc = std::function<Result<size_t>(std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                                                 std::span<Endpoint> endpoints)>;

struct BindOpen {
  std::vector<ReceiveFunc> receivers;
  uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  virtual Result<BindOpen> open(uint16_t port) = 0;
  virtual Status close() = 0;
  virtual Status setMark(uint32_t mark) = 0;
  virtual Status send(std::span<const std::span<const uint8_t>> packets, const Endpoint& endpoint) = 0;
  virtual Result<Endpoint> parseEndpoint(std::string_view text) = 0;
  virtual size_t batchSize() const = 0;
};

}  // namespace nolvane::wg
