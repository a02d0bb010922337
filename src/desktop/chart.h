#pragma once
// The throughput chart: two rate series (received, sent) drawn in software
// into a premultiplied RGBA image of exactly the size the window asks for.
// push/reset run on the UI thread; render may run on any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/image.h"

namespace nolvane::desktop {

class MetricChart {
 public:
  explicit MetricChart(int cap = 90) : cap_(cap > 0 ? cap : 1) {}

  // One sample of each series, in bytes per second; the oldest beyond the
  // capacity is dropped.
  void push(double rx, double tx);
  void reset();
  // The chart drawn from scratch at w x h pixels.
  Image render(int w, int h) const;

  // Bumped by every push and reset: the window redraws (and uploads the
  // texture) only when this or the size changed.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  int capacity() const { return cap_; }
  size_t size() const;

 private:
  mutable std::mutex mu_;
  int cap_;
  std::vector<double> rx_, tx_;
  std::atomic<uint64_t> generation_{0};
};

// Drawing steps of render, on premultiplied pixels.
void fill(Image& img, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
void plotSeries(Image& img, const std::vector<double>& values, Rgba colour, double scale);
void blend(Image& img, int x, int y, uint8_t r, uint8_t g, uint8_t b, int strength);
void drawLine(Image& img, int x0, int y0, int x1, int y1, Rgba colour);
void drawDot(Image& img, int x, int y, Rgba colour);

// Byte counts for the throughput labels: "0 B", "1023 B", "1.5 KB", "16 EB".
std::string fmtBytes(uint64_t n);
// At most one decimal, rounded half up, never ".0": 1.04 -> "1", 1.96 -> "2".
std::string trim1(double x);

}  // namespace nolvane::desktop
