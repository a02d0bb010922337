#pragma once
// An 8-bit RGBA raster, rows top to bottom, four bytes a pixel. The chart
// stores premultiplied colours in it; the icons straight ones.
#include <cstdint>
#include <vector>

namespace nolvane::desktop {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width * height * 4 bytes

  Image() = default;
  // Negative sizes give an empty image.
  Image(int w, int h)
      : width(w > 0 && h > 0 ? w : 0),
        height(w > 0 && h > 0 ? h : 0),
        pix(static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {}

  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  uint8_t* at(int x, int y) { return pix.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4; }
  const uint8_t* at(int x, int y) const {
    return pix.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  }
  Rgba pixel(int x, int y) const {
    const uint8_t* p = at(x, y);
    return {p[0], p[1], p[2], p[3]};
  }
  void set(int x, int y, Rgba c) {
    uint8_t* p = at(x, y);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
};

}  // namespace nolvane::desktop
