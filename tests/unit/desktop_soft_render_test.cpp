// The CPU renderer of the toolkit's draw lists: which pixels a triangle
// covers, blending, clipping, textures, and draw lists that make no sense.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "desktop/soft_render.h"

namespace nolvane::desktop {
namespace {

constexpr uint32_t kGrey = 0x404040;

// One draw list built by hand: triangles with explicit vertices, grouped
// into commands, each with its clip rectangle and texture.
class Scene {
 public:
  explicit Scene(int w, int h) : list_(nullptr) {
    canvas.resize(w, h);
    canvas.fill(kGrey);
    clip_ = ImVec4(0, 0, static_cast<float>(w), static_cast<float>(h));
  }

  void clip(float x0, float y0, float x1, float y1) { clip_ = ImVec4(x0, y0, x1, y1); }
  void texture(const SoftTexture* t) { tex_ = t; }

  void vertex(float x, float y, ImU32 col, float u = 0, float v = 0) {
    ImDrawVert vert;
    vert.pos = ImVec2(x, y);
    vert.uv = ImVec2(u, v);
    vert.col = col;
    list_.VtxBuffer.push_back(vert);
  }
  void triangle(int a, int b, int c) {
    newCommandIfChanged();
    for (int i : {a, b, c}) list_.IdxBuffer.push_back(static_cast<ImDrawIdx>(i));
    list_.CmdBuffer.back().ElemCount += 3;
  }
  // Two triangles over the rectangle, split along the diagonal from its
  // top-left corner, vertex colours given per corner.
  void rect(float x0, float y0, float x1, float y1, ImU32 tl, ImU32 tr, ImU32 br, ImU32 bl, ImVec2 uv0 = {0, 0},
            ImVec2 uv1 = {0, 0}) {
    int base = list_.VtxBuffer.Size;
    vertex(x0, y0, tl, uv0.x, uv0.y);
    vertex(x1, y0, tr, uv1.x, uv0.y);
    vertex(x1, y1, br, uv1.x, uv1.y);
    vertex(x0, y1, bl, uv0.x, uv1.y);
    triangle(base, base + 1, base + 2);
    triangle(base, base + 2, base + 3);
  }
  void rect(float x0, float y0, float x1, float y1, ImU32 c) { rect(x0, y0, x1, y1, c, c, c, c); }

  void render(ImVec2 scale = {1, 1}) {
    ImDrawList* lists[] = {&list_};
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.DisplayPos = ImVec2(0, 0);
    data.DisplaySize = ImVec2(canvas.width / scale.x, canvas.height / scale.y);
    data.FramebufferScale = scale;
    renderDrawData(data, canvas);
  }

  uint32_t at(int x, int y) const { return canvas.pixels[static_cast<size_t>(y) * canvas.width + x]; }

  ImDrawList& list() { return list_; }
  Canvas canvas;

 private:
  void newCommandIfChanged() {
    if (!list_.CmdBuffer.empty()) {
      const ImDrawCmd& last = list_.CmdBuffer.back();
      if (last.TextureId == tex_ && std::memcmp(&last.ClipRect, &clip_, sizeof clip_) == 0) return;
    }
    ImDrawCmd cmd;
    cmd.ClipRect = clip_;
    cmd.TextureId = const_cast<SoftTexture*>(tex_);
    cmd.IdxOffset = static_cast<unsigned>(list_.IdxBuffer.Size);
    list_.CmdBuffer.push_back(cmd);
  }

  ImDrawList list_;
  ImVec4 clip_;
  const SoftTexture* tex_ = nullptr;
};

// Pixels of the canvas that are not the ground colour, as a bounding box.
struct Bounds {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1, count = 0;
};
Bounds painted(const Scene& s) {
  Bounds b;
  for (int y = 0; y < s.canvas.height; ++y)
    for (int x = 0; x < s.canvas.width; ++x)
      if (s.at(x, y) != kGrey) {
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x + 1), b.y1 = std::max(b.y1, y + 1);
        ++b.count;
      }
  return b;
}

TEST(SoftRender, RectanglesCoverThePixelsWhoseCentresTheyHoldEachOnce) {
  struct Case {
    float x0, y0, x1, y1;
    int px0, py0, px1, py1;  // the pixels expected, [px0, px1) x [py0, py1)
  };
  for (Case k : {Case{2, 3, 5, 7, 2, 3, 5, 7},          // on pixel edges
                 Case{1.5f, 1.5f, 4.5f, 6.5f, 1, 1, 4, 6},  // on pixel centres: top and left edges only
                 Case{0.5f, 0.5f, 4.5f, 4.5f, 0, 0, 4, 4},  // its diagonal through pixel centres
                 Case{0.6f, 0.4f, 3.4f, 2.6f, 1, 0, 3, 3},
                 Case{-5, -5, 3, 2, 0, 0, 3, 2},             // partly off the canvas
                 Case{2.2f, 2.2f, 2.4f, 2.4f, 0, 0, 0, 0}}) {  // holds no centre
    SCOPED_TRACE(testing::Message() << k.x0 << "," << k.y0 << " " << k.x1 << "," << k.y1);
    Scene s(10, 10);
    // Half transparent: a pixel blended twice along the shared diagonal
    // would come out brighter than the rest.
    s.rect(k.x0, k.y0, k.x1, k.y1, IM_COL32(255, 255, 255, 128));
    s.render();
    Bounds b = painted(s);
    int want = (k.px1 - k.px0) * (k.py1 - k.py0);
    EXPECT_EQ(b.count, want);
    if (want == 0) continue;
    EXPECT_EQ(b.x0, k.px0);
    EXPECT_EQ(b.y0, k.py0);
    EXPECT_EQ(b.x1, k.px1);
    EXPECT_EQ(b.y1, k.py1);
    for (int y = k.py0; y < k.py1; ++y)
      for (int x = k.px0; x < k.px1; ++x) ASSERT_EQ(s.at(x, y), 0xa0a0a0u) << x << "," << y;
  }
}

TEST(SoftRender, TrianglesMeetWithoutGapsOrOverlapWhateverTheirWinding) {
  // A fan of thin triangles around a centre off the pixel grid, alternating
  // clockwise and counter-clockwise, half transparent over a square.
  Scene s(16, 16);
  const ImU32 c = IM_COL32(255, 255, 255, 128);
  const ImVec2 ring[] = {{1, 1}, {8.3f, 0.7f}, {15, 1}, {15.2f, 8}, {15, 15}, {8, 15.4f}, {1, 15}, {0.9f, 7.7f}};
  s.vertex(7.77f, 8.13f, c);
  for (ImVec2 p : ring) s.vertex(p.x, p.y, c);
  for (int i = 0; i < 8; ++i) {
    int a = 1 + i, b = 1 + (i + 1) % 8;
    if (i % 2) s.triangle(0, a, b);
    else s.triangle(0, b, a);
  }
  s.render();
  for (int y = 2; y < 14; ++y)
    for (int x = 2; x < 14; ++x) ASSERT_EQ(s.at(x, y), 0xa0a0a0u) << x << "," << y;
}

TEST(SoftRender, VertexColoursBlendAcrossTheTriangle) {
  Scene s(4, 100);
  // Top black, bottom white, opaque: row y gets (y + 0.5) / 100 of the way.
  s.rect(0, 0, 4, 100, IM_COL32(0, 0, 0, 255), IM_COL32(0, 0, 0, 255), IM_COL32(255, 255, 255, 255),
         IM_COL32(255, 255, 255, 255));
  s.render();
  for (int y : {0, 25, 49, 50, 99}) {
    uint32_t v = static_cast<uint32_t>(std::lround((y + 0.5) / 100 * 255));
    for (int x = 0; x < 4; ++x) EXPECT_NEAR(static_cast<int>(s.at(x, y) & 255), static_cast<int>(v), 1) << y;
    EXPECT_EQ(s.at(0, y), (s.at(0, y) & 255) * 0x010101u);
  }
  // Colour channels keep their places.
  Scene rgb(2, 2);
  rgb.rect(0, 0, 2, 2, IM_COL32(200, 100, 50, 255));
  rgb.render();
  EXPECT_EQ(rgb.at(1, 1), 0xc86432u);
}

TEST(SoftRender, ClipRectanglesAndFramebufferScale) {
  Scene s(10, 10);
  s.clip(2, 3, 6, 8);
  s.rect(0, 0, 10, 10, IM_COL32(255, 0, 0, 255));
  s.clip(0, 0, 0, 10);  // empty: nothing
  s.rect(0, 0, 10, 10, IM_COL32(0, 255, 0, 255));
  s.render();
  Bounds b = painted(s);
  EXPECT_EQ(b.count, 4 * 5);
  EXPECT_EQ(b.x0, 2);
  EXPECT_EQ(b.y0, 3);
  EXPECT_EQ(s.at(2, 3), 0xff0000u);

  // At twice the pixels per unit, positions and clip rectangles scale.
  Scene hi(20, 20);
  hi.clip(0, 0, 3, 10);
  hi.rect(1, 1, 4, 4, IM_COL32(255, 255, 255, 255));
  hi.render(ImVec2(2, 2));
  b = painted(hi);
  EXPECT_EQ(b.x0, 2);
  EXPECT_EQ(b.y0, 2);
  EXPECT_EQ(b.x1, 6);
  EXPECT_EQ(b.y1, 8);
}

TEST(SoftRender, TexturesAreSampledBilinearlyClampedAndTintedByTheVertexColour) {
  // A coverage-only texture (the font atlas) drawn texel for pixel.
  SoftTexture glyph{4, 2, 1, {0, 255, 128, 0, 255, 255, 0, 64}};
  Scene s(6, 4);
  s.texture(&glyph);
  s.rect(1, 1, 5, 3, IM_COL32(255, 0, 0, 255), IM_COL32(255, 0, 0, 255), IM_COL32(255, 0, 0, 255),
         IM_COL32(255, 0, 0, 255), {0, 0}, {1, 1});
  s.render();
  // Red at the texel's coverage over the grey.
  const uint32_t expected[2][4] = {{0x404040, 0xff0000, 0xa02020, 0x404040}, {0xff0000, 0xff0000, 0x404040, 0x703030}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(s.at(1 + x, 1 + y), expected[y][x]) << x << "," << y;
  EXPECT_EQ(s.at(0, 0), kGrey);

  // RGBA, magnified: halfway between two texel centres is their mean; past
  // the last texel centre the edge texel holds (no wrap to the far side).
  SoftTexture rgba{2, 1, 4, {255, 0, 0, 255, 0, 0, 255, 255}};
  Scene m(8, 1);
  m.texture(&rgba);
  m.rect(0, 0, 8, 1, IM_COL32_WHITE, IM_COL32_WHITE, IM_COL32_WHITE, IM_COL32_WHITE, {0, 0}, {1, 1});
  m.render();
  EXPECT_EQ(m.at(0, 0), 0xff0000u);
  EXPECT_EQ(m.at(7, 0), 0x0000ffu);
  // Pixel 3's centre (u = 3.5/8) is 3/8 of the way from red to blue.
  EXPECT_EQ(m.at(3, 0), 0x9f0060u);

  // Straight alpha: a half-transparent texel blends by its alpha.
  SoftTexture half{1, 1, 4, {255, 255, 255, 128}};
  Scene a(1, 1);
  a.texture(&half);
  a.rect(0, 0, 1, 1, IM_COL32_WHITE, IM_COL32_WHITE, IM_COL32_WHITE, IM_COL32_WHITE, {0, 0}, {1, 1});
  a.render();
  EXPECT_EQ(a.at(0, 0), 0xa0a0a0u);
}

TEST(SoftRender, NonsenseIsSkipped) {
  Scene s(8, 8);
  // Indices past the vertices, a NaN corner, a degenerate triangle, huge
  // coordinates, a texture whose pixels are missing (drawn as white).
  s.vertex(0, 0, IM_COL32_WHITE);
  s.vertex(std::numeric_limits<float>::quiet_NaN(), 3, IM_COL32_WHITE);
  s.vertex(5, 5, IM_COL32_WHITE);
  s.vertex(1e18f, 1e18f, IM_COL32_WHITE);
  s.vertex(-1e18f, 1e18f, IM_COL32_WHITE);
  s.triangle(0, 2, 40);
  s.triangle(0, 1, 2);
  s.triangle(0, 2, 2);
  SoftTexture broken{100, 100, 4, {}};
  s.texture(&broken);
  s.triangle(0, 3, 4);
  s.list().CmdBuffer.back().ElemCount += 30;  // past the index buffer
  s.render();
  // Only the huge triangle drew, white, over the part of the canvas it holds.
  Bounds b = painted(s);
  EXPECT_GT(b.count, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_TRUE(s.at(x, y) == kGrey || s.at(x, y) == 0xffffffu);

  Canvas empty;
  ImDrawData none;
  renderDrawData(none, empty);  // not valid, no pixels: nothing to do
  EXPECT_TRUE(empty.pixels.empty());
}

}  // namespace
}  // namespace nolvane::desktop
