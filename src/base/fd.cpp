#include "base/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nolvane {

void UniqueFd::reset(int fd) {
  // Linux frees the descriptor even when close fails (EINTR included), so
  // it is never retried: the number may already belong to someone else.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return fail(sysError("close", errno));
  return {};
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", errno));
    }
    // A zero count would repeat for ever.
    if (n == 0) return fail(sysError("write", EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<short> pollFd(const Context& ctx, int fd, short events, Duration wait) {
  // Long enough for any caller; callers that wait for ever loop.
  wait = std::min<Duration>(wait, std::chrono::hours(24));
  auto until = Clock::now() + std::min(wait, ctx.remaining(wait));
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    int ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 3600 * 1000));
    pollfd fds[2] = {{fd, events, 0}, {ctx.pollFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, ms);
    if (n < 0 && errno != EINTR) return fail(sysError("poll", errno));
    if (auto e = ctx.err()) return fail(*e);
    if (n > 0 && fds[0].revents) return fds[0].revents;
    if (Clock::now() >= until) return 0;
  }
}

}  // namespace nolvane
