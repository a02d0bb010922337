#pragma once
// The logo and the tray icon: the logo with a white-rimmed state dot in its
// lower-right corner, drawn in software.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "desktop/image.h"

namespace nolvane::desktop {

// The logo PNG built into the program (also the window icon and header image).
std::span<const uint8_t> logoPng();

// A fresh copy of the logo; a plain primary-yellow 512 x 512 square when the
// bytes do not decode.
Image logoImage();
Image logoImageFrom(std::span<const uint8_t> png);

// PNG bytes of the tray icon: a green dot for "connected", grey for any
// other state.
std::string iconPng(std::string_view state);
std::string iconPngFrom(std::string_view state, std::span<const uint8_t> logo);

// The image shrunk to w x h by averaging each target pixel's source area
// (straight RGBA; for the window and tray icons, which want small sizes).
Image shrink(const Image& src, int w, int h);

// An anti-aliased filled disc (hard edge, one-pixel soft rim).
void drawDisc(Image& img, Rgba colour, double cx, double cy, double radius);
// Mixes colour into an opaque pixel by coverage; the pixel stays opaque.
void blendPixel(Image& img, int x, int y, Rgba colour, double coverage);

}  // namespace nolvane::desktop
