// The status and latest-version loops with stand-in queries: how pokes,
// ticks and hub answers turn into refreshes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/loops.h"

namespace nolvane::desktop {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

struct Recorder {
  std::mutex mu;
  std::vector<StatusUpdate> updates;
  std::atomic<int> queries{0};
  void post(StatusUpdate u) {
    std::lock_guard lk(mu);
    updates.push_back(std::move(u));
  }
  size_t posted() {
    std::lock_guard lk(mu);
    return updates.size();
  }
};

// No ticks within a test: only the first refresh and pokes cause queries.
LoopSettings quiet(Recorder& rec) {
  LoopSettings s;
  s.post = [&rec](StatusUpdate u) { rec.post(std::move(u)); };
  s.statusEvery = std::chrono::hours(1);
  s.latestEvery = std::chrono::hours(1);
  s.queryLatest = [](const Context&) -> Result<Latest> { return failf("offline"); };
  return s;
}

TEST(Ticker, HoldsBackAtMostOneTick) {
  auto t0 = Clock::time_point{} + 1000s;
  Ticker t(t0, 4s);
  EXPECT_FALSE(t.take(t0 + 3s));
  EXPECT_TRUE(t.take(t0 + 4s));
  EXPECT_EQ(t.next(), t0 + 8s);
  // A refresh that ran from 5 s to 15 s missed the ticks at 8 and 12: one
  // is taken at once, the other dropped, and the grid stays on multiples of 4.
  EXPECT_TRUE(t.take(t0 + 15s));
  EXPECT_FALSE(t.take(t0 + 15s));
  EXPECT_EQ(t.next(), t0 + 16s);
}

TEST(RefreshLoops, FirstRefreshAtOnceCarriesErrorAndStatus) {
  Ui ui;
  Recorder rec;
  LoopSettings s = quiet(rec);
  s.queryStatus = [&](const Context&) {
    ++rec.queries;
    StatusReply r;
    r.status.connected = true;
    r.status.version = "v1";
    r.error = Error("exit status 1");
    return r;
  };
  {
    RefreshLoops loops(ui, s);
    loops.start();
    ASSERT_TRUE(eventually([&] { return rec.posted() >= 1; }));
  }
  ASSERT_EQ(rec.updates.size(), 1u);
  ASSERT_TRUE(rec.updates[0].error.has_value());
  EXPECT_EQ(rec.updates[0].error->message(), "exit status 1");
  EXPECT_TRUE(rec.updates[0].status.connected);
  EXPECT_EQ(rec.updates[0].latestCli, "");
}

TEST(RefreshLoops, PokesWhileARefreshRunsCauseExactlyOneMore) {
  Ui ui;
  Recorder rec;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LoopSettings s = quiet(rec);
  s.queryStatus = [&](const Context&) {
    if (++rec.queries == 1) released.wait();  // the first refresh is slow
    return StatusReply{};
  };
  {
    RefreshLoops loops(ui, s);
    loops.start();
    ASSERT_TRUE(eventually([&] { return rec.queries >= 1; }));
    for (int i = 0; i < 5; ++i) ui.poke();
    release.set_value();
    ASSERT_TRUE(eventually([&] { return rec.posted() >= 2; }));
  }
  EXPECT_EQ(rec.queries.load(), 2);
  EXPECT_EQ(rec.posted(), 2u);
}

TEST(RefreshLoops, TicksRefreshWithoutPokes) {
  Ui ui;
  Recorder rec;
  LoopSettings s = quiet(rec);
  s.statusEvery = 20ms;
  s.queryStatus = [&](const Context&) {
    ++rec.queries;
    return StatusReply{};
  };
  RefreshLoops loops(ui, s);
  loops.start();
  EXPECT_TRUE(eventually([&] { return rec.queries >= 4; }));
}

TEST(RefreshLoops, LatestVersionsStoredOnlyOnSuccessAndShownByTheNextRefresh) {
  for (bool hubAnswers : {false, true}) {
    Ui ui;
    ui.latest.set({"old-cli", "old-desktop"});
    Recorder rec;
    std::atomic<int> checks{0};
    LoopSettings s = quiet(rec);
    s.queryStatus = [&](const Context&) {
      ++rec.queries;
      return StatusReply{};
    };
    s.queryLatest = [&](const Context&) -> Result<Latest> {
      ++checks;
      if (!hubAnswers) return failf("status 500");
      return Latest{"new-cli", "new-desktop"};
    };
    {
      RefreshLoops loops(ui, s);
      loops.start();
      ASSERT_TRUE(eventually([&] { return checks >= 1 && rec.posted() >= (hubAnswers ? 2u : 1u); }));
    }
    auto latest = ui.latest.get();
    if (hubAnswers) {
      EXPECT_EQ(latest.cli, "new-cli");
      EXPECT_EQ(rec.queries.load(), 2);  // the first refresh and the one the check asked for
      EXPECT_EQ(rec.updates.back().latestCli, "new-cli");
      EXPECT_EQ(rec.updates.back().latestDesktop, "new-desktop");
    } else {
      EXPECT_EQ(latest.cli, "old-cli");  // unchanged, and no extra refresh
      EXPECT_EQ(latest.desktop, "old-desktop");
      EXPECT_EQ(rec.queries.load(), 1);
    }
    EXPECT_EQ(checks.load(), 1);
  }
}

TEST(RefreshLoops, StoppingCancelsARunningQuery) {
  Ui ui;
  Recorder rec;
  LoopSettings s = quiet(rec);
  s.statusDeadline = std::chrono::hours(1);
  std::atomic<bool> cancelled{false};
  s.queryStatus = [&](const Context& ctx) {
    ++rec.queries;
    ctx.wait();  // a hung agent
    cancelled = true;
    return StatusReply{};
  };
  {
    RefreshLoops loops(ui, s);
    loops.start();
    ASSERT_TRUE(eventually([&] { return rec.queries >= 1; }));
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(rec.posted(), 0u);  // nothing is posted after the stop
}

}  // namespace
}  // namespace nolvane::desktop
