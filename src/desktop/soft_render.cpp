#include "desktop/soft_render.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace nolvane::desktop {

void Canvas::resize(int w, int h) {
  width = std::max(0, w);
  height = std::max(0, h);
  pixels.resize(static_cast<size_t>(width) * height);
}

void Canvas::fill(uint32_t rgb) { std::fill(pixels.begin(), pixels.end(), rgb); }

namespace {

struct Colour {
  float r, g, b, a;
};

struct Vertex {
  float x, y, u, v;
  uint32_t packed;  // the vertex colour as the toolkit gave it
  Colour c;
};

// Pixels [x0, x1) × [y0, y1).
struct Box {
  int x0, y0, x1, y1;
};

// The nearest integer of v within [lo, hi]; NaN gives lo.
int clampToInt(float v, int lo, int hi) {
  return static_cast<int>(std::fmin(std::fmax(v, static_cast<float>(lo)), static_cast<float>(hi)));
}

Colour unpack(uint32_t c) {
  constexpr float k = 1.0f / 255;
  return {((c >> IM_COL32_R_SHIFT) & 255) * k, ((c >> IM_COL32_G_SHIFT) & 255) * k,
          ((c >> IM_COL32_B_SHIFT) & 255) * k, ((c >> IM_COL32_A_SHIFT) & 255) * k};
}

// Bilinear lookups in one texture, clamped to its edges.
class Sampler {
 public:
  explicit Sampler(const SoftTexture* t) {
    if (t && t->width > 0 && t->height > 0 && (t->channels == 1 || t->channels == 4) &&
        t->pixels.size() >= static_cast<size_t>(t->width) * t->height * t->channels)
      tex_ = t;
  }

  Colour at(float u, float v) const {
    if (!tex_) return {1, 1, 1, 1};
    const int w = tex_->width, h = tex_->height, ch = tex_->channels;
    float s = u * w - 0.5f, t = v * h - 0.5f;
    s = std::fmin(std::fmax(s, -1.0f), static_cast<float>(w));
    t = std::fmin(std::fmax(t, -1.0f), static_cast<float>(h));
    float fs = std::floor(s), ft = std::floor(t);
    float ax = s - fs, ay = t - ft;
    int xa = static_cast<int>(fs), ya = static_cast<int>(ft);
    int x0 = std::clamp(xa, 0, w - 1), x1 = std::clamp(xa + 1, 0, w - 1);
    int y0 = std::clamp(ya, 0, h - 1), y1 = std::clamp(ya + 1, 0, h - 1);
    const uint8_t* p = tex_->pixels.data();
    const uint8_t* p00 = p + (static_cast<size_t>(y0) * w + x0) * ch;
    const uint8_t* p10 = p + (static_cast<size_t>(y0) * w + x1) * ch;
    const uint8_t* p01 = p + (static_cast<size_t>(y1) * w + x0) * ch;
    const uint8_t* p11 = p + (static_cast<size_t>(y1) * w + x1) * ch;
    auto mix = [&](int i) {
      float top = p00[i] + (p10[i] - p00[i]) * ax, bottom = p01[i] + (p11[i] - p01[i]) * ax;
      return (top + (bottom - top) * ay) * (1.0f / 255);
    };
    if (ch == 1) return {1, 1, 1, mix(0)};
    return {mix(0), mix(1), mix(2), mix(3)};
  }

 private:
  const SoftTexture* tex_ = nullptr;
};

uint32_t to8(float v) { return static_cast<uint32_t>(std::fmin(std::fmax(v, 0.0f), 255.0f) + 0.5f); }

// Source-over onto an opaque pixel; straight-alpha source.
void over(uint32_t& d, const Colour& s) {
  if (!(s.a > 0)) return;
  if (s.a >= 1) {
    d = to8(s.r * 255) << 16 | to8(s.g * 255) << 8 | to8(s.b * 255);
    return;
  }
  float k = s.a * 255, keep = 1 - s.a;
  d = to8(s.r * k + ((d >> 16) & 255) * keep) << 16 | to8(s.g * k + ((d >> 8) & 255) * keep) << 8 |
      to8(s.b * k + (d & 255) * keep);
}

// One edge of a triangle whose inside is on its positive side.
struct Edge {
  float px, py, dx, dy;
  bool topLeft;
  Edge(const Vertex& p, const Vertex& q)
      : px(p.x), py(p.y), dx(q.x - p.x), dy(q.y - p.y), topLeft(dy < 0 || (dy == 0 && dx > 0)) {}
  float at(float x, float y) const { return dx * (y - py) - dy * (x - px); }
  // A pixel centre on an edge belongs to the triangle only on a top or left
  // edge, so triangles sharing the edge never both draw it.
  bool inside(float e) const { return e > 0 || (e == 0 && topLeft); }
};

void triangle(Canvas& cv, const Box& clip, const Sampler& tex, const Vertex& a, const Vertex& b0, const Vertex& c0) {
  const Vertex* b = &b0;
  const Vertex* c = &c0;
  float area = (b->x - a.x) * (c->y - a.y) - (b->y - a.y) * (c->x - a.x);
  if (!std::isfinite(area) || area == 0) return;
  if (area < 0) {
    std::swap(b, c);
    area = -area;
  }
  // Pixels whose centres can lie inside.
  float minX = std::min({a.x, b->x, c->x}), maxX = std::max({a.x, b->x, c->x});
  float minY = std::min({a.y, b->y, c->y}), maxY = std::max({a.y, b->y, c->y});
  int x0 = clampToInt(std::ceil(minX - 0.5f), clip.x0, clip.x1), x1 = clampToInt(std::floor(maxX - 0.5f) + 1, clip.x0, clip.x1);
  int y0 = clampToInt(std::ceil(minY - 0.5f), clip.y0, clip.y1), y1 = clampToInt(std::floor(maxY - 0.5f) + 1, clip.y0, clip.y1);
  if (x0 >= x1 || y0 >= y1) return;

  const Edge ea(*b, *c), eb(*c, a), ec(a, *b);  // each weighs the vertex opposite it
  const bool flatColour = a.packed == b->packed && a.packed == c->packed;
  const bool flatUv = a.u == b->u && a.u == c->u && a.v == b->v && a.v == c->v;
  const Colour texel = flatUv ? tex.at(a.u, a.v) : Colour{};
  const Colour solid{a.c.r * texel.r, a.c.g * texel.g, a.c.b * texel.b, a.c.a * texel.a};
  const float inv = 1 / area;
  for (int y = y0; y < y1; ++y) {
    const float cy = y + 0.5f;
    uint32_t* row = cv.pixels.data() + static_cast<size_t>(y) * cv.width;
    for (int x = x0; x < x1; ++x) {
      const float cx = x + 0.5f;
      float wa = ea.at(cx, cy), wb = eb.at(cx, cy), wc = ec.at(cx, cy);
      if (!ea.inside(wa) || !eb.inside(wb) || !ec.inside(wc)) continue;
      if (flatColour && flatUv) {
        over(row[x], solid);
        continue;
      }
      wa *= inv, wb *= inv, wc *= inv;
      Colour col = a.c;
      if (!flatColour)
        col = {a.c.r * wa + b->c.r * wb + c->c.r * wc, a.c.g * wa + b->c.g * wb + c->c.g * wc,
               a.c.b * wa + b->c.b * wb + c->c.b * wc, a.c.a * wa + b->c.a * wb + c->c.a * wc};
      Colour t = flatUv ? texel : tex.at(a.u * wa + b->u * wb + c->u * wc, a.v * wa + b->v * wb + c->v * wc);
      over(row[x], {col.r * t.r, col.g * t.g, col.b * t.b, col.a * t.a});
    }
  }
}

}  // namespace

void renderDrawData(const ImDrawData& data, Canvas& cv) {
  if (!data.Valid || cv.width <= 0 || cv.height <= 0) return;
  const ImVec2 off = data.DisplayPos, scale = data.FramebufferScale;
  std::vector<Vertex> verts;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList* list = data.CmdLists[n];
    verts.resize(list->VtxBuffer.Size);
    for (int i = 0; i < list->VtxBuffer.Size; ++i) {
      const ImDrawVert& v = list->VtxBuffer[i];
      verts[i] = {(v.pos.x - off.x) * scale.x, (v.pos.y - off.y) * scale.y, v.uv.x, v.uv.y, v.col, unpack(v.col)};
    }
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) {
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      // The clip rectangle in whole pixels, as a scissor box takes it.
      float cx0 = (cmd.ClipRect.x - off.x) * scale.x, cy0 = (cmd.ClipRect.y - off.y) * scale.y;
      float cx1 = (cmd.ClipRect.z - off.x) * scale.x, cy1 = (cmd.ClipRect.w - off.y) * scale.y;
      if (!(cx1 > cx0) || !(cy1 > cy0)) continue;
      Box clip{clampToInt(cx0, 0, cv.width), clampToInt(cy0, 0, cv.height), clampToInt(cx1, 0, cv.width),
               clampToInt(cy1, 0, cv.height)};
      Sampler tex(static_cast<const SoftTexture*>(cmd.TextureId));
      if (cmd.IdxOffset > static_cast<unsigned>(list->IdxBuffer.Size)) continue;
      unsigned count = std::min<unsigned>(cmd.ElemCount, list->IdxBuffer.Size - cmd.IdxOffset);
      const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
      for (unsigned i = 0; i + 2 < count; i += 3) {
        size_t ia = idx[i] + size_t{cmd.VtxOffset}, ib = idx[i + 1] + size_t{cmd.VtxOffset},
               ic = idx[i + 2] + size_t{cmd.VtxOffset};
        if (ia >= verts.size() || ib >= verts.size() || ic >= verts.size()) continue;
        triangle(cv, clip, tex, verts[ia], verts[ib], verts[ic]);
      }
    }
  }
}

}  // namespace nolvane::desktop
