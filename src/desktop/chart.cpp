/*
 * Keeps the last cap_ received and sent rates and draws them in software as a chart, plus labels
 * for byte counts. push and reset change both series under mu_ and then bump generation_ outside
 * the lock. render copies the series under the lock and draws from the copy without holding it. It
 * fills the background, draws a dotted grid and a baseline, and picks one shared scale. Then
 * plotSeries draws each series as a faded area fill (blend) with a two-pixel line on top
 * (drawLine, or drawDot for a single sample). All stored pixels are premultiplied.
 */
#include "desktop/chart.h"

#include <cmath>

#include <fmt/format.h>

#include "desktop/palette.h"

namespace nolvane::desktop {

namespace {

// Stored (premultiplied) form of a straight colour, rounding down.
Rgba premultiplied(Rgba c) {
  // Integer maths, at most 255 * 255 before dividing. For example, kLine's r of 55 at alpha 102
  // gives 55 * 102 / 255 = 22.
  return {static_cast<uint8_t>(c.r * c.a / 255), static_cast<uint8_t>(c.g * c.a / 255),
          static_cast<uint8_t>(c.b * c.a / 255), c.a};
}

// Out-of-bounds points are dropped, so lines, dots and the grid may run past the edges.
void store(Image& img, int x, int y, Rgba stored) {
  if (img.contains(x, y)) img.set(x, y, stored);
}

// Row of a value: 0 on the bottom row, the scale on row 1. Worked in double
// and clamped before converting, so huge or non-finite rates stay in bounds.
int rowOf(double v, double scale, int h) {
  // With h = 100 and scale = 10: v = 0 gives row 99, v = 10 gives row 1, and v = 5 gives 100 - 49
  // - 1 = 50.
  double y = h - std::trunc(v / scale * (h - 2)) - 1;
  // Catches negative rows and NaN. NaN goes to the bottom row, and +inf (row -inf) goes to the
  // top. A negative rate lands past the bottom and is clamped by the next line.
  if (!(y >= 0)) return std::isnan(y) ? h - 1 : 0;
  if (y > h - 1) return h - 1;
  return static_cast<int>(y);
}

}  // namespace

// Both series take one value per push, so they stay the same length. The release bump pairs with
// the acquire load in generation(), so a reader that sees the new count also sees the samples.
void MetricChart::push(double rx, double tx) {
  {
    std::lock_guard lk(mu_);
    rx_.push_back(rx);
    tx_.push_back(tx);
    size_t cap = static_cast<size_t>(cap_);
    // Keeps only the newest cap samples. One push adds one, so at most one is dropped.
    if (rx_.size() > cap) rx_.erase(rx_.begin(), rx_.end() - static_cast<std::ptrdiff_t>(cap));
    if (tx_.size() > cap) tx_.erase(tx_.begin(), tx_.end() - static_cast<std::ptrdiff_t>(cap));
  }
  generation_.fetch_add(1, std::memory_order_release);
}

void MetricChart::reset() {
  {
    std::lock_guard lk(mu_);
    rx_.clear();
    tx_.clear();
  }
  generation_.fetch_add(1, std::memory_order_release);
}

// tx_ always has the same length, since push and reset change both series.
size_t MetricChart::size() const {
  std::lock_guard lk(mu_);
  return rx_.size();
}

// The copy keeps mu_ held only briefly, so push on the UI thread is not held up by drawing.
Image MetricChart::render(int w, int h) const {
  std::vector<double> rx, tx;
  {
    std::lock_guard lk(mu_);
    rx = rx_;
    tx = tx_;
  }
  Image img(w, h);
  // Reads the size back because Image turns a non-positive width or height into 0 x 0. Every loop
  // below then draws nothing.
  w = img.width;
  h = img.height;
  fill(img, 13, 18, 29, 153);
  Rgba grid = premultiplied({palette::kLine.r, palette::kLine.g, palette::kLine.b, 102});
  // Dotted rows (every third pixel) at a quarter, half and three quarters of the height; for h =
  // 100 these are rows 25, 50 and 75.
  for (int y : {h / 4, h / 2, 3 * h / 4})
    for (int x = 0; x < w; x += 3) store(img, x, y, grid);
  Rgba base = premultiplied({palette::kLine.r, palette::kLine.g, palette::kLine.b, 170});
  for (int x = 0; x < w; ++x) store(img, x, h - 1, base);
  // NaN never wins a comparison, so it cannot become the scale.
  double scale = 1.0;
  // Both series share one scale, their largest value but at least 1, so an all-zero chart still
  // divides by a non-zero number.
  for (const auto* series : {&rx, &tx})
    for (double v : *series)
      if (v > scale) scale = v;
  // Sent is drawn second, so where the series overlap its fill and line lie on top of received.
  plotSeries(img, rx, palette::kPrimary, scale);
  plotSeries(img, tx, palette::kAmber, scale);
  return img;
}

// Overwrites every pixel with the premultiplied colour.
void fill(Image& img, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Rgba c = premultiplied({r, g, b, a});
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = c.r;
    img.pix[i + 1] = c.g;
    img.pix[i + 2] = c.b;
    img.pix[i + 3] = c.a;
  }
}

void plotSeries(Image& img, const std::vector<double>& values, Rgba colour, double scale) {
  const int w = img.width, h = img.height;
  const size_t n = values.size();
  // Skips images without two rows and columns (rowOf scales by h - 2) and empty series.
  if (w < 2 || h < 2 || n == 0) return;
  if (n == 1) {
    // A lone sample becomes a dot at the right edge. Its column at x + 1 falls outside and is
    // skipped.
    drawDot(img, w - 1, rowOf(values[0], scale, h), colour);
    return;
  }
  // Spreads samples over the full width, oldest at the left, in 64-bit to avoid overflow. For
  // example, w = 101 and n = 3 give columns 0, 50 and 100.
  auto colX = [&](size_t i) { return static_cast<int>(static_cast<int64_t>(i) * (w - 1) / static_cast<int64_t>(n - 1)); };
  for (size_t i = 1; i < n; ++i) {
    int x0 = colX(i - 1), x1 = colX(i);
    int y0 = rowOf(values[i - 1], scale, h), y1 = rowOf(values[i], scale, h);
    for (int x = x0; x <= x1; ++x) {
      // Interpolates the line's row in this column. When more samples than columns put two samples
      // in one column, x1 == x0, so the start row is used instead of dividing by zero.
      int yt = x1 == x0 ? y0 : y0 + (x - x0) * (y1 - y0) / (x1 - x0);
      // Fills from the line down to the row above the baseline.
      for (int y = yt; y <= h - 2; ++y) {
        // The fill fades with depth: 64 at the line and 32 half the image height below it.
        int strength = static_cast<int>((1.0 - static_cast<double>(y - yt) / h) * 64);
        blend(img, x, y, colour.r, colour.g, colour.b, strength);
      }
    }
  }
  // Lines go in a second pass so that later segments' fill, which shares end columns, cannot tint
  // earlier lines.
  for (size_t i = 1; i < n; ++i)
    drawLine(img, colX(i - 1), rowOf(values[i - 1], scale, h), colX(i), rowOf(values[i], scale, h), colour);
}

// Mixes a straight colour in by strength / 255, so strength 64 gives about a quarter of the new
// colour.
void blend(Image& img, int x, int y, uint8_t r, uint8_t g, uint8_t b, int strength) {
  if (!img.contains(x, y)) return;
  double f = strength / 255.0;
  uint8_t* p = img.at(x, y);
  const uint8_t add[3] = {r, g, b};
  for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(p[i] * (1 - f) + add[i] * f);
  // The pixel is made opaque whatever it held before.
  p[3] = 255;
}

// Integer Bresenham stepping along both axes by the error term. Each point also sets the pixel
// below, making the line two pixels thick. Both ends are drawn.
void drawLine(Image& img, int x0, int y0, int x1, int y1, Rgba colour) {
  Rgba c = premultiplied(colour);
  int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  int sx = x1 < x0 ? -1 : 1, sy = y1 < y0 ? -1 : 1;
  int err = dx + dy;
  int x = x0, y = y0;
  for (;;) {
    store(img, x, y, c);
    store(img, x, y + 1, c);
    if (x == x1 && y == y1) break;
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// A 2 x 2 block whose top-left corner is (x, y).
void drawDot(Image& img, int x, int y, Rgba colour) {
  Rgba c = premultiplied(colour);
  store(img, x, y, c);
  store(img, x + 1, y, c);
  store(img, x, y + 1, c);
  store(img, x + 1, y + 1, c);
}

// Divides by 1024 until the quotient drops below 1024, counting units. For example, 1536 gives q =
// 1, unit 0 and "1.5 KB". The largest uint64 stops at unit 5 (E) with div = 2^60.
std::string fmtBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  uint64_t div = 1024, q = n / 1024;
  int unit = 0;
  while (q >= 1024) {
    q /= 1024;
    div *= 1024;
    ++unit;
  }
  // The fraction is kept in double and trimmed to one decimal.
  return fmt::format("{} {}B", trim1(static_cast<double>(n) / static_cast<double>(div)), "KMGTPE"[unit]);
}

// d is the first decimal rounded half up. For 1.96: i = 1 and d = trunc(10.1) = 10, which carries
// to "2".
std::string trim1(double x) {
  // NaN, infinities and negatives all print as "0".
  if (!std::isfinite(x) || x < 0) return "0";
  double i = std::trunc(x);
  double d = std::trunc((x - i) * 10 + 0.5);
  if (d >= 10) {
    d = 0;
    i += 1;
  }
  if (d == 0) return fmt::format("{:.0f}", i);
  return fmt::format("{:.0f}.{:.0f}", i, d);
}

}  // namespace nolvane::desktop
