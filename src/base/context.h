#pragma once
// Cancellation with optional deadlines. A child is cancelled with its parent;
// waiting helpers return early on cancellation. Shared by copy.
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace nolvane {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

class Context {
 public:
  // A root context that is never cancelled unless cancel() is called.
  static Context background();

  Context withCancel() const;
  Context withTimeout(Duration d) const;
  Context withDeadline(Clock::time_point deadline) const;

  void cancel() const;
  bool done() const;
  // Why the context ended: a Cancelled or Deadline error; nullopt while live.
  std::optional<Error> err() const;
  // The nearest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline, or `fallback` when there is none; never negative.
  Duration remaining(Duration fallback) const;

  // Sleeps for d; false if the context ended first.
  bool sleepFor(Duration d) const;
  // Blocks until the context ends (cancel or deadline).
  void wait() const;
  // A file descriptor that becomes readable on cancel (not on deadline:
  // pollers bound their timeout with remaining()).
  int pollFd() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A root context cancelled by the first SIGINT or SIGTERM; later signals are
// swallowed so the program can finish its own shutdown. Call before starting
// any thread: it blocks both signals in the calling thread.
Context signalContext();

}  // namespace nolvane
