#include "tunnel/endpoint.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/logger.h"

namespace nolvane::tunnel {

namespace {

using namespace std::chrono_literals;

Error gaiError(const std::string& host, int rc, int err) {
  std::string text = rc == EAI_SYSTEM ? errnoText(err) : gai_strerror(rc);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(fmt::format("lookup {}: {}", host, text), rc == EAI_NONAME ? ErrorKind::NotFound : ErrorKind::Other);
}

Result<std::vector<IPAddr>> getaddrinfoBlocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not per socket type
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail(gaiError(host, rc, errno));
  std::vector<IPAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    IPAddr a;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a.family = IPAddr::Family::V4;
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a.family = IPAddr::Family::V6;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

// Shared between the caller and a lookup thread that may outlive it.
struct LookupJob {
  std::mutex mu;
  std::optional<Result<std::vector<IPAddr>>> result;
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~LookupJob() {
    if (efd >= 0) ::close(efd);
  }
};

}  // namespace

Result<std::vector<IPAddr>> lookupIPAddr(const Context& ctx, const std::string& host) {
  if (auto lit = parseIPAddr(host)) return std::vector<IPAddr>{*lit};
  if (auto e = ctx.err()) return wrapErr("lookup " + host, *e);

  // getaddrinfo cannot be interrupted; run it where a cancel can walk away.
  auto job = std::make_shared<LookupJob>();
  if (job->efd < 0) return fail(sysError("lookup " + host, errno));
  std::thread([job, host] {
    auto r = getaddrinfoBlocking(host);
    std::lock_guard lk(job->mu);
    job->result = std::move(r);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(job->efd, &one, sizeof one);
  }).detach();

  for (;;) {
    {
      std::lock_guard lk(job->mu);
      if (job->result) return std::move(*job->result);
    }
    if (auto e = ctx.err()) return wrapErr("lookup " + host, *e);
    pollfd fds[2] = {{job->efd, POLLIN, 0}, {ctx.pollFd(), POLLIN, 0}};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining(1h));
    ::poll(fds, 2, static_cast<int>(std::min<int64_t>(wait.count() + 1, 3600 * 1000)));
  }
}

bool udpReachable(const IPAddr& ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else if (ip.is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

Result<std::vector<IPAddr>> lookupIPAddrRetry(const Context& ctx, const std::string& host, const Resolver& r) {
  std::optional<Error> last;
  for (int n = 1; n <= kLookupAttempts; ++n) {
    if (n > 1 && !r.sleep(ctx, (n - 1) * 250ms)) return fail(ctx.err().value_or(Error("context canceled", ErrorKind::Cancelled)));
    auto addrs = r.lookup(ctx, host);
    if (addrs) {
      if (n > 1) logf("resolve {}: recovered on attempt {} after transient resolver error", host, n);
      return addrs;
    }
    last = addrs.error();
    if (ctx.done()) break;
    if (n < kLookupAttempts)
      logf("resolve {}: attempt {}/{} failed ({}) \u2014 retrying", host, n, kLookupAttempts, last->message());
  }
  return fail(*last);
}

namespace {

// A decimal port number: digits only, so the text can be written back
// unchanged into an endpoint the engine accepts.
Result<uint16_t> parsePort(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return failf("invalid syntax");
  unsigned long v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return failf("value out of range");
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::string> resolveEndpoint(const Context& ctx, std::string_view hostPort, const Resolver& r) {
  auto split = splitHostPort(hostPort);
  if (!split) return fail(split.error());
  const auto& [host, portText] = *split;
  auto port = parsePort(portText);
  if (!port) return wrapErr("invalid port " + quote(portText), port.error());

  auto addrs = lookupIPAddrRetry(ctx, host, r);
  if (!addrs) return fail(addrs.error());
  if (addrs->empty()) return failf("no A/AAAA for {}", host);

  std::vector<IPAddr> v4, v6;
  for (const auto& a : *addrs) {
    if (a.is4() || a.is4In6())
      v4.push_back(a.unmap());
    else
      v6.push_back(a);
  }
  for (const auto& a : v6) {
    if (r.reachable(a, *port)) return "[" + a.toString() + "]:" + portText;
    logf("endpoint {}: v6 unreachable, trying v4", a.toString());
  }
  for (const auto& a : v4)
    if (r.reachable(a, *port)) return a.toString() + ":" + portText;
  // Nothing routable now; hand the engine a candidate anyway so it keeps trying.
  if (!v4.empty()) return v4.front().toString() + ":" + portText;
  return "[" + v6.front().toString() + "]:" + portText;
}

}  // namespace nolvane::tunnel
