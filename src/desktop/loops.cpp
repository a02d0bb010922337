/*
 * Runs the status and latest-version loops on two threads that share stop_ and ui_. The latest
 * loop stores the versions it finds in ui_.latest and pokes the status loop. The status loop reads
 * them in refreshOnce, so each refresh posts status and versions together. Refreshes run only on
 * the status thread, so they never overlap.
 */
#include "desktop/loops.h"

namespace nolvane::desktop {

// With every = 4 s, next = 4 and now = 13: next moves past 8 and 12 to 16, and one tick is
// reported.
bool Ticker::take(Clock::time_point now) {
  if (now < next_) return false;
  while (next_ <= now) next_ += every_;
  return true;
}

RefreshLoops::~RefreshLoops() {
  // Cancels the shared context and closes the refresh signal before joining, so neither thread
  // stays in a query or a wait.
  stop_.cancel();
  ui_.refresh.close();
  if (status_.joinable()) status_.join();
  if (latest_.joinable()) latest_.join();
}

void RefreshLoops::start() {
  latest_ = std::thread([this] { latestLoop(); });
  status_ = std::thread([this] { statusLoop(); });
}

void RefreshLoops::refreshOnce() {
  // The query ends at statusDeadline or when stop_ is cancelled. The versions come from the cached
  // value, not the network.
  StatusReply reply = settings_.queryStatus(stop_.withTimeout(settings_.statusDeadline));
  LatestVersions::Pair latest = ui_.latest.get();
  // No update is posted once teardown has begun.
  if (stop_.done()) return;
  if (settings_.post)
    settings_.post(StatusUpdate{std::move(reply.error), std::move(latest.cli), std::move(latest.desktop),
                                std::move(reply.status)});
}

void RefreshLoops::statusLoop() {
  Ticker ticker(Clock::now(), settings_.statusEvery);
  refreshOnce();
  while (!stop_.done()) {
    // A poke or the ticker, whichever comes first; a tick that fell due
    // while the last refresh ran is taken at once.
    if (!ticker.take(Clock::now())) {
      // Waits until the next tick, never a negative time.
      auto wait = ticker.next() - Clock::now();
      bool poked = ui_.refresh.waitFor(wait > Duration::zero() ? wait : Duration::zero());
      if (stop_.done()) return;
      // A wake that is neither a poke nor a due tick goes back to waiting.
      if (!poked && !ticker.take(Clock::now())) continue;
    }
    refreshOnce();
  }
}

void RefreshLoops::latestLoop() {
  Ticker ticker(Clock::now(), settings_.latestEvery);
  for (;;) {
    auto got = settings_.queryLatest(stop_.withTimeout(settings_.latestDeadline));
    // A failed check changes nothing; the next tick tries again.
    if (got && !stop_.done()) {
      ui_.latest.set({std::move(got->cli), std::move(got->desktop)});
      ui_.poke();
    }
    while (!ticker.take(Clock::now()))
      if (!stop_.sleepFor(ticker.next() - Clock::now())) return;
    if (stop_.done()) return;
  }
}

}  // namespace nolvane::desktop
