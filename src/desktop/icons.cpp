/*
 * Builds the app's images from the embedded logo PNG: decodes it, or falls back to a plain square,
 * then paints a white-rimmed state disc over it and encodes the result as PNG for the tray. shrink
 * box-filters an image down for small icon sizes. drawDisc anti-aliases a disc edge through
 * blendPixel. Colours are straight RGBA.
 */
#include "desktop/icons.h"

#include <algorithm>
#include <cmath>

#include "desktop/palette.h"
#include "desktop/png.h"

extern const unsigned char kLogoPng[];
extern const size_t kLogoPngSize;

namespace nolvane::desktop {

std::span<const uint8_t> logoPng() { return {kLogoPng, kLogoPngSize}; }

Image logoImage() { return logoImageFrom(logoPng()); }

Image logoImageFrom(std::span<const uint8_t> png) {
  // Any decode failure falls through to the fallback square.
  if (auto img = decodePng(png)) return std::move(*img);
  // The fallback is opaque primary yellow.
  Image img(512, 512);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) img.set(x, y, palette::kPrimary);
  return img;
}

std::string iconPng(std::string_view state) { return iconPngFrom(state, logoPng()); }

std::string iconPngFrom(std::string_view state, std::span<const uint8_t> logo) {
  // Only the exact text "connected" gets green.
  Rgba dot = state == "connected" ? palette::kGreen : palette::kMuted;
  Image img = logoImageFrom(logo);
  double w = img.width, h = img.height;
  // For a 512-pixel logo: r = 87.04 and cx = 512 - 87.04 - 25.6 = 399.36. The white disc is 20.48
  // pixels wider, and the dot drawn after it leaves that width as a ring.
  double r = 0.17 * w;
  double cx = w - r - 0.05 * w, cy = h - r - 0.05 * h;
  drawDisc(img, {255, 255, 255, 255}, cx, cy, r + 0.04 * w);
  drawDisc(img, dot, cx, cy, r);
  // An image we just made always encodes; an empty answer would only mean
  // the allocator failed, and the caller then keeps the icon it has.
  return encodePng(img).value_or(std::string());
}

// Each output pixel averages a block of source pixels. For 512 to 32 that is rows 0..15 for y = 0.
// The max keeps at least one source pixel when enlarging.
Image shrink(const Image& src, int w, int h) {
  Image out(w, h);
  // With nothing to sample or nothing to fill, the result stays all zero.
  if (src.width == 0 || out.width == 0) return out;
  for (int y = 0; y < out.height; ++y) {
    int sy0 = y * src.height / out.height, sy1 = std::max(sy0 + 1, (y + 1) * src.height / out.height);
    for (int x = 0; x < out.width; ++x) {
      int sx0 = x * src.width / out.width, sx1 = std::max(sx0 + 1, (x + 1) * src.width / out.width);
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int sy = sy0; sy < sy1; ++sy)
        for (int sx = sx0; sx < sx1; ++sx) {
          const uint8_t* p = src.at(sx, sy);
          // Weighted by alpha so transparent pixels lend no colour.
          for (int c = 0; c < 3; ++c) sum[c] += uint64_t{p[c]} * p[3];
          sum[3] += p[3];
        }
      uint64_t n = static_cast<uint64_t>(sy1 - sy0) * static_cast<uint64_t>(sx1 - sx0);
      uint8_t* q = out.at(x, y);
      // Colour is divided by the total alpha, while alpha is divided by the pixel count. An opaque
      // red pixel and a transparent one give red 255 and alpha 127.
      for (int c = 0; c < 3; ++c) q[c] = static_cast<uint8_t>(sum[3] ? sum[c] / sum[3] : 0);
      q[3] = static_cast<uint8_t>(sum[3] / n);
    }
  }
  return out;
}

void drawDisc(Image& img, Rgba colour, double cx, double cy, double radius) {
  // Scans only the disc's bounding box plus one pixel, clamped to the image.
  int y0 = static_cast<int>(std::trunc(cy - radius - 1)), y1 = static_cast<int>(std::trunc(cy + radius + 1));
  int x0 = static_cast<int>(std::trunc(cx - radius - 1)), x1 = static_cast<int>(std::trunc(cx + radius + 1));
  y0 = std::max(y0, 0);
  x0 = std::max(x0, 0);
  y1 = std::min(y1, img.height - 1);
  x1 = std::min(x1, img.width - 1);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      // Distance is measured from each pixel's centre.
      double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // Full coverage up to one pixel inside the radius; across the last pixel, coverage falls
      // linearly from 1 to 0.
      if (d <= radius - 1)
        blendPixel(img, x, y, colour, 1);
      else if (d <= radius)
        blendPixel(img, x, y, colour, radius - d);
    }
  }
}

void blendPixel(Image& img, int x, int y, Rgba colour, double coverage) {
  if (coverage <= 0 || !img.contains(x, y)) return;
  // Coverage above 1 is capped, and the colour's own alpha scales the mix.
  double k = std::min(coverage, 1.0) * colour.a / 255.0;
  uint8_t* p = img.at(x, y);
  const uint8_t add[3] = {colour.r, colour.g, colour.b};
  for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(p[i] * (1 - k) + add[i] * k);
  p[3] = 255;
}

}  // namespace nolvane::desktop
