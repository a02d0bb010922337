#pragma once
// File descriptors: one owner that closes, whole writes, and a wait that
// ends on cancellation.
#include <poll.h>

#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace nolvane {

// Owns one descriptor and closes it once, on destruction or reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now, reporting what close says (a file's last write error can
  // surface only here).
  Status close();

 private:
  int fd_ = -1;
};

// Writes all of data, across short writes and interrupted calls.
Status writeAll(int fd, std::string_view data);

// Waits until fd reports one of `events` (or an error or hang-up), ctx
// ends, or `wait` passes. Returns the descriptor's revents, 0 when the wait
// passed first; the context's error once it has ended (its deadline
// included, which also bounds the wait).
Result<short> pollFd(const Context& ctx, int fd, short events, Duration wait);

}  // namespace nolvane
