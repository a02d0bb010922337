#pragma once
// Name lookup that a caller can give up on. getaddrinfo cannot be
// interrupted, so it runs on a thread of its own; a caller whose context
// ends first returns at once and the thread finishes alone, holding the
// only remaining reference to what it writes.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nolvane {

// One answer: an IPv4 or IPv6 socket address, with the port asked for.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The blocking part, the system resolver by default; tests stand in for it.
using BlockingLookup = std::function<Result<std::vector<SockAddr>>(const std::string& host, uint16_t port)>;

// getaddrinfo for stream sockets: one answer per address, in the resolver's
// order. Errors read "lookup <host>: <reason>"; an unknown name is NotFound.
Result<std::vector<SockAddr>> systemLookup(const std::string& host, uint16_t port);

// Runs `resolve` on its own thread and waits for it or the end of ctx,
// whichever is first; the context's error is then wrapped as
// "lookup <host>: context canceled".
Result<std::vector<SockAddr>> lookupHost(const Context& ctx, const std::string& host, uint16_t port = 0,
                                         const BlockingLookup& resolve = systemLookup);

}  // namespace nolvane
