#pragma once
// Dear ImGui's draw lists drawn on the CPU into a pixel buffer, so the window
// needs no OpenGL context: on Mesa's software path a context alone costs
// over 60 MB of memory. The result matches what the toolkit's OpenGL
// renderer gives: pixel centres sampled, the top-left fill rule, bilinear
// textures clamped at the edges, vertex colour times texture, blended
// source-over onto an opaque buffer.
#include <cstdint>
#include <vector>

struct ImDrawData;

namespace nolvane::desktop {

// A texture the draw lists refer to by pointer (ImTextureID). One channel
// is coverage of white (the font atlas); four are straight-alpha RGBA.
struct SoftTexture {
  int width = 0;
  int height = 0;
  int channels = 4;
  std::vector<uint8_t> pixels;
};

// Opaque pixels, row after row, each 0x00RRGGBB.
struct Canvas {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  void resize(int w, int h);
  void fill(uint32_t rgb);
};

// Draws every list of `data` into the canvas (already sized to the frame
// buffer, DisplaySize times FramebufferScale). A null texture is white.
void renderDrawData(const ImDrawData& data, Canvas& canvas);

}  // namespace nolvane::desktop
