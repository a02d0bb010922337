// The chart is redrawn whenever the window shows a new sample (every 4 s)
// or changes size; the tray icon is made once per connection change.
#include <benchmark/benchmark.h>

#include <cmath>

#include "desktop/chart.h"
#include "desktop/icons.h"

namespace {

using namespace nolvane::desktop;


void BM_ChartRender(benchmark::State& state) {
  MetricChart c(90);
  for (int i = 0; i < 90; ++i) c.push(5e6 * (1 + std::sin(i / 7.0)), 1e6 * (1 + std::cos(i / 5.0)));
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Image img = c.render(w, h);
    benchmark::DoNotOptimize(img.pix.data());
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + ", 90 samples");
}
// The window's size, and the same at a 2x scale.
BENCHMARK(BM_ChartRender)->Args({320, 96})->Args({640, 192})->Unit(benchmark::kMicrosecond);

void BM_IconPNG(benchmark::State& state) {
  bool connected = false;
  for (auto _ : state) {
    std::string png = iconPNG(connected ? "connected" : "disconnected");
    benchmark::DoNotOptimize(png.data());
    connected = !connected;
  }
  state.SetLabel("512x512 logo: decode, two discs, encode");
}
BENCHMARK(BM_IconPNG)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
