// The throughput chart's pixels and the byte-count labels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "desktop/chart.h"
#include "desktop/palette.h"

namespace nolvane::desktop {
namespace {

constexpr Rgba kPanel{7, 10, 17, 153};
constexpr Rgba kGrid{22, 26, 32, 102};
constexpr Rgba kBase{36, 43, 54, 170};
constexpr Rgba kRxLine = palette::kPrimary;  // opaque: stored as it is
constexpr Rgba kTxLine = palette::kAmber;

// What an empty chart holds at (x, y).
Rgba emptyPixel(int x, int y, int h) {
  if (y == h - 1) return kBase;
  if ((y == h / 4 || y == h / 2 || y == 3 * h / 4) && x % 3 == 0) return kGrid;
  return kPanel;
}

// Pixels that differ from the empty chart.
int changedPixels(const Image& img) {
  int n = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.pixel(x, y) != emptyPixel(x, y, img.height)) ++n;
  return n;
}

void expectEmpty(const Image& img) {
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      ASSERT_EQ(img.pixel(x, y), emptyPixel(x, y, img.height)) << x << "," << y;
    }
}

TEST(Chart, EmptyPanelGridAndBaseline) {
  MetricChart c;
  for (auto [w, h] : {std::pair{320, 96}, {7, 9}, {2, 2}}) {
    Image img = c.render(w, h);
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    expectEmpty(img);
  }
}

TEST(Chart, SizeBelowTwoDrawsNoSeries) {
  MetricChart c;
  c.push(5, 5);
  c.push(10, 1);
  for (auto [w, h] : {std::pair{1, 50}, {50, 1}, {1, 1}}) {
    Image img = c.render(w, h);
    expectEmpty(img);
  }
  // Zero and negative sizes give an empty image rather than a crash.
  EXPECT_EQ(c.render(0, 10).pix.size(), 0u);
  EXPECT_EQ(c.render(-3, 10).pix.size(), 0u);
}

TEST(Chart, OneSampleIsAMarkAtTheRightEdge) {
  MetricChart c;
  c.push(0, 100);  // tx is the scale: row 1; rx 0: row H-1
  const int w = 40, h = 20;
  Image img = c.render(w, h);
  // The dot would be 2x2 but its right column falls outside the image.
  EXPECT_EQ(img.pixel(w - 1, 1), kTxLine);
  EXPECT_EQ(img.pixel(w - 1, 2), kTxLine);
  EXPECT_EQ(img.pixel(w - 1, h - 1), kRxLine);
  EXPECT_EQ(changedPixels(img), 3);  // rx's second row is outside the image too
}

TEST(Chart, TwoSamplesSpanTheFullWidth) {
  MetricChart c;
  c.push(50, 0);
  c.push(50, 0);
  const int w = 30, h = 10;
  Image img = c.render(w, h);
  // scale 50 -> row 1; a flat two-pixel-thick line from x=0 to x=W-1.
  for (int x = 0; x < w; ++x) {
    EXPECT_EQ(img.pixel(x, 1), kRxLine) << x;
    EXPECT_EQ(img.pixel(x, 2), kRxLine) << x;
  }
  // Under the line the area is shaded, strongest near the line, opaque, and
  // never on the baseline; the sent series (all zero) lies on the baseline.
  Rgba below = img.pixel(5, 3), deep = img.pixel(5, h - 2);
  EXPECT_EQ(below.a, 255);
  EXPECT_GT(below.r, deep.r);
  EXPECT_EQ(img.pixel(5, h - 1), kTxLine);
  EXPECT_EQ(img.pixel(w - 1, h - 1), kTxLine);
}

TEST(Chart, AllZeroLiesOnTheBottomRowUnshaded) {
  MetricChart c;
  for (int i = 0; i < 10; ++i) c.push(0, 0);
  const int w = 64, h = 24;
  Image img = c.render(w, h);
  for (int x = 0; x < w; ++x) EXPECT_EQ(img.pixel(x, h - 1), kTxLine) << x;  // sent drawn over received
  for (int y = 0; y < h - 1; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(img.pixel(x, y), emptyPixel(x, y, h)) << x << "," << y;
}

TEST(Chart, The91stSampleDropsTheOldestAndStillSpans) {
  MetricChart c(90);
  c.push(1000, 0);  // the peak, dropped by the 91st push
  for (int i = 0; i < 89; ++i) c.push(10, 0);
  EXPECT_EQ(c.size(), 90u);
  c.push(20, 0);
  EXPECT_EQ(c.size(), 90u);
  const int w = 320, h = 96;
  Image img = c.render(w, h);
  // Without the peak the scale is 20: the newest sample reaches row 1 at the
  // right edge, and the oldest left sample (10) sits half way.
  EXPECT_EQ(img.pixel(w - 1, 1), kRxLine);
  int y10 = h - static_cast<int>(10.0 / 20 * (h - 2)) - 1;
  EXPECT_EQ(img.pixel(0, y10), kRxLine);
  EXPECT_NE(img.pixel(0, 1), kRxLine);
}

TEST(Chart, ResetShowsTheEmptyPanel) {
  MetricChart c;
  uint64_t g0 = c.generation();
  c.push(3, 4);
  c.push(8, 1);
  EXPECT_GT(c.generation(), g0);
  uint64_t g1 = c.generation();
  c.reset();
  EXPECT_GT(c.generation(), g1);
  expectEmpty(c.render(50, 20));
}

TEST(Chart, BresenhamLineInEveryOctantIsTwoPixelsThick) {
  struct Case {
    int x0, y0, x1, y1;
  };
  for (Case k : {Case{0, 0, 9, 3}, {9, 3, 0, 0}, {0, 0, 3, 9}, {3, 9, 0, 0}, {0, 9, 9, 0}, {9, 0, 0, 9}, {4, 0, 4, 8},
                 {0, 4, 8, 4}}) {
    Image img(12, 12);
    drawLine(img, k.x0, k.y0, k.x1, k.y1, {255, 0, 0, 255});
    // Both end points and the pixel below each are set.
    for (auto [x, y] : {std::pair{k.x0, k.y0}, {k.x1, k.y1}}) {
      EXPECT_EQ(img.pixel(x, y), (Rgba{255, 0, 0, 255})) << x << "," << y;
      EXPECT_EQ(img.pixel(x, y + 1), (Rgba{255, 0, 0, 255})) << x << "," << y + 1;
    }
  }
  Image img(4, 4);
  drawLine(img, 0, 0, 3, 3, {200, 100, 50, 128});  // stored premultiplied
  EXPECT_EQ(img.pixel(1, 1), (Rgba{100, 50, 25, 128}));
}

TEST(Chart, RenderWhilePushingFromAnotherThread) {
  MetricChart c(90);
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    for (int i = 0; i < 2000 && !stop; ++i) c.push(i % 97, i % 31);
  });
  for (int i = 0; i < 200; ++i) {
    Image img = c.render(64, 32);
    ASSERT_EQ(img.pix.size(), 64u * 32 * 4);
  }
  stop = true;
  pusher.join();
  EXPECT_EQ(c.size(), 90u);
}

TEST(Chart, NonFiniteRatesStayInside) {
  MetricChart c;
  c.push(std::nan(""), 1e308);
  c.push(std::numeric_limits<double>::infinity(), -5);
  Image img = c.render(20, 10);
  EXPECT_EQ(img.width, 20);
}

TEST(Format, FmtBytes) {
  struct Case {
    uint64_t n;
    const char* want;
  };
  for (Case k : {Case{0, "0 B"}, {1023, "1023 B"}, {1024, "1 KB"}, {1536, "1.5 KB"}, {1075, "1 KB"}, {2047, "2 KB"},
                 {1048575, "1024 KB"}, {1048576, "1 MB"}, {123456789, "117.7 MB"}, {1000000000000ULL, "931.3 GB"},
                 {UINT64_MAX, "16 EB"}}) {
    EXPECT_EQ(fmtBytes(k.n), k.want) << k.n;
  }
}

TEST(Format, Trim1) {
  struct Case {
    double x;
    const char* want;
  };
  for (Case k : {Case{0, "0"}, {0.04, "0"}, {0.05, "0.1"}, {1.25, "1.3"}, {9.96, "10"}, {12.0, "12"}, {3.14159, "3.1"},
                 {1.8e19, "18000000000000000000"}}) {
    EXPECT_EQ(trim1(k.x), k.want) << k.x;
  }
}

}  // namespace
}  // namespace nolvane::desktop
