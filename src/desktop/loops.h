#pragma once
// The two background loops that keep the window in step: the status loop
// (every 4 s, plus a refresh on every poke; refreshes never overlap) and the
// latest-version loop (at once, then every 10 minutes). They never touch the
// window: each refresh is posted to the UI thread through `post`.
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "desktop/agent.h"
#include "desktop/versions.h"
#include "desktop/view_state.h"

namespace nolvane::desktop {

// One refresh's result, for the window to apply: the query's error, the
// newest versions known, and the status.
struct StatusUpdate {
  std::optional<Error> error;
  std::string latestCli;
  std::string latestDesktop;
  AgentStatus status;
};

struct LoopSettings {
  std::function<StatusReply(const Context&)> queryStatus = desktop::queryStatus;
  std::function<Result<Latest>(const Context&)> queryLatest = desktop::queryLatest;
  // Hands an update to the UI thread without waiting for it.
  std::function<void(StatusUpdate)> post;
  Duration statusEvery = std::chrono::seconds(4);
  Duration statusDeadline = std::chrono::seconds(3);
  Duration latestEvery = std::chrono::seconds(600);
  Duration latestDeadline = std::chrono::seconds(6);
};

// A ticker counted from its start that holds back at most one tick: ticks
// missed while the owner was busy collapse into one that is due at once.
class Ticker {
 public:
  Ticker(Clock::time_point start, Duration every) : every_(every), next_(start + every) {}
  Clock::time_point next() const { return next_; }
  // Takes the due tick (if any) and drops the others already missed.
  bool take(Clock::time_point now);

 private:
  Duration every_;
  Clock::time_point next_;
};

class RefreshLoops {
 public:
  RefreshLoops(Ui& ui, LoopSettings settings) : ui_(ui), settings_(std::move(settings)) {}
  // Stops both loops and waits for them (a running query ends at its deadline).
  ~RefreshLoops();
  RefreshLoops(const RefreshLoops&) = delete;
  RefreshLoops& operator=(const RefreshLoops&) = delete;

  // The latest-version loop, then the status loop, each on its own thread.
  void start();

 private:
  void statusLoop();
  void latestLoop();
  void refreshOnce();

  Ui& ui_;
  LoopSettings settings_;
  Context stop_ = Context::background().withCancel();
  std::thread status_, latest_;
};

}  // namespace nolvane::desktop
