// The throughput card from successive connected statuses.
#include <gtest/gtest.h>

#include "desktop/throughput.h"

namespace nolvane::desktop {
namespace {

using namespace std::chrono_literals;

TEST(Throughput, SamplesRatesAndLines) {
  Ui ui;
  // Each step's at is added to t0, so the steps give the time since the first status.
  const auto t0 = Clock::time_point{} + 100s;
  struct Step {
    const char* name;
    Duration at;  // since t0
    uint64_t rx, tx;
    bool editing;
    bool wantShown;
    size_t wantSamples;  // in the chart afterwards
    const char* wantRx;
    const char* wantTx;
  };
  for (const Step& s : {
           // 4 s later rx has grown by 6144 bytes, which is 1536 B/s or "1.5 KB/s", and tx by 4
           // MiB, which is "1 MB/s". Only 300 ms after that no sample is taken and both rates show
           // 0. While editing the card is hidden and nothing is recorded. A lower rx shows 0 B/s,
           // yet a sample is still added.
           Step{"first status: no rate yet", 0s, 1024, 0, false, true, 0, "1 KB  (0 B/s)", "0 B  (0 B/s)"},
           Step{"4 s later", 4s, 1024 + 4 * 1536, 4 * 1024 * 1024, false, true, 1, "7 KB  (1.5 KB/s)", "4 MB  (1 MB/s)"},
           Step{"too close: no sample", 4s + 300ms, 1024 + 4 * 1536 + 900, 4 * 1024 * 1024, false, true, 1,
                "7.9 KB  (0 B/s)", "4 MB  (0 B/s)"},
           Step{"editing: hidden, nothing taken", 8s, 1, 1, true, false, 1, "", ""},
           Step{"counter went down (agent restarted)", 8s + 300ms + 2s, 500, 4 * 1024 * 1024 + 6144, false, true, 2,
                "500 B  (0 B/s)", "4 MB  (1 KB/s)"},
       }) {
    ThroughputView v = updateMetrics(ui, {.rxBytes = s.rx, .txBytes = s.tx}, s.editing, t0 + s.at);
    EXPECT_EQ(v.shown, s.wantShown) << s.name;
    EXPECT_EQ(v.rx, s.wantRx) << s.name;
    EXPECT_EQ(v.tx, s.wantTx) << s.name;
    EXPECT_EQ(ui.chart.size(), s.wantSamples) << s.name;
  }
  // The last counter is kept even after a drop, so the next rate is measured from 500.
  EXPECT_EQ(ui.prevRx, 500u);
}

}  // namespace
}  // namespace nolvane::desktop
