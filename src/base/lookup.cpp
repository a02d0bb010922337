/*
 * Resolves host names to IPv4 and IPv6 socket addresses, either directly through getaddrinfo or on
 * a detached thread that the caller can stop waiting for. The caller and the thread share a
 * LookupJob through a shared_ptr. The thread stores its result under the mutex and then writes the
 * eventfd. The caller checks the result and then polls the eventfd against its context.
 */
#include "base/lookup.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.h"

namespace nolvane {

namespace {

Error gaiError(const std::string& host, int rc, int err) {
  std::string text = rc == EAI_SYSTEM ? errnoText(err) : gai_strerror(rc);
  // Lowercases the first letter so the reason reads mid-sentence after "lookup <host>: ".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error("lookup " + host + ": " + text, rc == EAI_NONAME ? ErrorKind::NotFound : ErrorKind::Other);
}

// Shared by the caller and a lookup thread that may outlive it.
struct LookupJob {
  std::mutex mu;
  std::optional<Result<std::vector<SockAddr>>> result;  // guarded by mu
  UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

}  // namespace

Result<std::vector<SockAddr>> systemLookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return fail(gaiError(host, rc, errno));
  std::vector<SockAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Other families and oversized entries are skipped, so a successful lookup can still return an
    // empty list.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

Result<std::vector<SockAddr>> lookupHost(const Context& ctx, const std::string& host, uint16_t port,
                                         const BlockingLookup& resolve) {
  if (auto e = ctx.err()) return wrapErr("lookup " + host, *e);
  auto job = std::make_shared<LookupJob>();
  // If eventfd failed, done holds no descriptor and the thread could never signal, so no thread is
  // started.
  if (!job->done) return fail(sysError("lookup " + host + ": eventfd", errno));
  std::thread([job, host, port, resolve] {
    auto r = resolve(host, port);
    std::lock_guard lk(job->mu);
    job->result = std::move(r);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(job->done.get(), &one, sizeof one);
  }).detach();

  for (;;) {
    {
      std::lock_guard lk(job->mu);
      // Checked before every poll, so a result written before the first poll is not missed. The
      // eventfd is never drained, so once written, the poll returns at once and this check ends
      // the loop.
      if (job->result) return std::move(*job->result);
    }
    // When the context ends, the caller returns here, and the thread finishes later with its own
    // reference to job.
    auto ready = pollFd(ctx, job->done.get(), POLLIN, std::chrono::hours(1));
    if (!ready) return wrapErr("lookup " + host, ready.error());
  }
}

}  // namespace nolvane
