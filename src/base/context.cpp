/*
 * Each Context shares a State holding a cancelled flag, an optional deadline and weak links to
 * children. Cancelling a State sets the flag, wakes waiters on its condition variable, signals its
 * eventfd if one exists, then cancels each live child. No timer runs for deadlines; callers
 * compare the clock against them when asked.
 */
#include "base/context.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace nolvane {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  // Weak, so a parent never keeps ended children alive; parent points upward strongly.
  std::vector<std::weak_ptr<State>> children;
  int efd = -1;

  ~State() {
    if (efd >= 0) ::close(efd);
  }

  void cancel() {
    // Children are cancelled after this lock is released, so no two locks are held at once.
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      if (efd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
      }
    }
    cv.notify_all();
    for (auto& k : kids)
      if (auto c = k.lock()) c->cancel();
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withDeadline(Clock::time_point dl) const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = dl;
  // deadline() reports no deadline for the max sentinel of withCancel, so such a parent leaves the
  // child's own deadline.
  if (auto pd = deadline(); pd && *pd < dl) child->deadline = pd;
  bool parentCancelled;
  {
    std::lock_guard lk(s_->mu);
    parentCancelled = s_->cancelled;
    if (!parentCancelled) {
      // Drop entries of children that are gone so long-lived parents stay small.
      std::erase_if(s_->children, [](auto& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  // A child of an already cancelled parent is never registered and starts cancelled.
  if (parentCancelled) child->cancel();
  return Context(child);
}

Context Context::withCancel() const { return withDeadline(Clock::time_point::max()); }
Context Context::withTimeout(Duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const { s_->cancel(); }

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  if (s_->deadline && *s_->deadline != Clock::time_point::max()) return s_->deadline;
  return std::nullopt;
}

std::optional<Error> Context::err() const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->cancelled) return Error("context canceled", ErrorKind::Cancelled);
  }
  if (auto dl = deadline(); dl && Clock::now() >= *dl)
    return Error("context deadline exceeded", ErrorKind::Deadline);
  return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

Duration Context::remaining(Duration fallback) const {
  auto dl = deadline();
  if (!dl) return fallback;
  auto left = *dl - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

bool Context::sleepFor(Duration d) const {
  auto until = Clock::now() + d;
  // When the deadline comes before the sleep ends, wait() returns at the deadline or on cancel,
  // and false is reported.
  if (auto dl = deadline(); dl && *dl < until) {
    wait();
    return false;
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait_until(lk, until, [&] { return s_->cancelled; });
  return !s_->cancelled;
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  auto dl = s_->deadline;
  if (dl && *dl != Clock::time_point::max())
    s_->cv.wait_until(lk, *dl, [&] { return s_->cancelled; });
  else
    s_->cv.wait(lk, [&] { return s_->cancelled; });
}

int Context::pollFd() const {
  std::lock_guard lk(s_->mu);
  if (s_->efd < 0) {
    // Created holding 1 when already cancelled, so a late caller still sees it readable.
    s_->efd = ::eventfd(s_->cancelled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s_->efd;
}

Context signalContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Context root = Context::background().withCancel();
  // Threads started later inherit the blocked mask, so only sigwait here takes the signals; a
  // repeated cancel() returns at once.
  std::thread([root, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) root.cancel();
    }
  }).detach();
  return root;
}

}  // namespace nolvane
