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

  [[gnu::always_inline]] Colour at(float u, float v) const {
    if (!tex_) return {1, 1, 1, 1};
    const int w = tex_->width, h = tex_->height, ch = tex_->channels;
    float s = u * w - 0.5f, t = v * h - 0.5f;
    // Written so that NaN ends at -1.
    s = s > -1 ? (s < w ? s : static_cast<float>(w)) : -1;
    t = t > -1 ? (t < h ? t : static_cast<float>(h)) : -1;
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

// A channel in [0, 255] as a byte; the blend below never gives NaN.
uint32_t to8(float v) { return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<uint32_t>(v + 0.5f); }

uint32_t opaque(const Colour& s) { return to8(s.r * 255) << 16 | to8(s.g * 255) << 8 | to8(s.b * 255); }

// Source-over onto an opaque pixel; straight-alpha source.
[[gnu::always_inline]] inline void over(uint32_t& d, const Colour& s) {
  if (!(s.a > 0)) return;
  if (s.a >= 1) {
    d = opaque(s);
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
  // Narrows [x0, x1) on the row whose centres are at y to where this edge
  // may hold centres, a pixel wider either side for rounding; inside()
  // settles the pixels at the ends.
  void span(float y, int& x0, int& x1) const {
    if (dy == 0) {
      if (dx * (y - py) < 0) x1 = x0;
      return;
    }
    // at(x + 0.5, y) = 0 where x = c.
    float c = px + dx * (y - py) / dy - 0.5f;
    if (dy < 0) x0 = std::max(x0, clampToInt(std::floor(c) - 1, x0, x1));
    else x1 = std::min(x1, clampToInt(std::ceil(c) + 2, x0, x1));
  }
  // A pixel centre on an edge belongs to the triangle only on a top or left
  // edge, so triangles sharing the edge never both draw it.
  bool inside(float e) const { return e > 0 || (e == 0 && topLeft); }
};

// An attribute over a triangle: its value at the first vertex and how it
// changes per pixel across and down.
struct Plane {
  float at0, dx, dy;
  float at(float x, float y, const Vertex& a) const { return at0 + dx * (x - a.x) + dy * (y - a.y); }
};

Plane plane(const Vertex& a, const Vertex& b, const Vertex& c, float area, float fa, float fb, float fc) {
  float db = fb - fa, dc = fc - fa;
  return {fa, (db * (c.y - a.y) - dc * (b.y - a.y)) / area, (dc * (b.x - a.x) - db * (c.x - a.x)) / area};
}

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

  const Edge ea(*b, *c), eb(*c, a), ec(a, *b);
  auto p = [&](float Colour::*f) { return plane(a, *b, *c, area, a.c.*f, b->c.*f, c->c.*f); };
  const Plane pr = p(&Colour::r), pg = p(&Colour::g), pb = p(&Colour::b), pa = p(&Colour::a);
  const Plane pu = plane(a, *b, *c, area, a.u, b->u, c->u), pv = plane(a, *b, *c, area, a.v, b->v, c->v);
  const bool flatUv = a.u == b->u && a.u == c->u && a.v == b->v && a.v == c->v;
  const Colour texel = flatUv ? tex.at(a.u, a.v) : Colour{};
  // Untextured and the same colour along each row (solid fills and the
  // window's vertical gradient): one colour a row.
  const bool rowFlat = flatUv && pr.dx == 0 && pg.dx == 0 && pb.dx == 0 && pa.dx == 0;
  for (int y = y0; y < y1; ++y) {
    const float cy = y + 0.5f;
    int from = x0, to = x1;
    ea.span(cy, from, to);
    eb.span(cy, from, to);
    ec.span(cy, from, to);
    if (from >= to) continue;
    uint32_t* row = cv.pixels.data() + static_cast<size_t>(y) * cv.width;
    const float cx0 = from + 0.5f;
    Colour col{pr.at(cx0, cy, a), pg.at(cx0, cy, a), pb.at(cx0, cy, a), pa.at(cx0, cy, a)};
    if (rowFlat) {
      const Colour solid{col.r * texel.r, col.g * texel.g, col.b * texel.b, col.a * texel.a};
      const bool full = solid.a >= 1;
      const uint32_t pixel = opaque(solid);
      for (int x = from; x < to; ++x) {
        const float cx = x + 0.5f;
        if (!ea.inside(ea.at(cx, cy)) || !eb.inside(eb.at(cx, cy)) || !ec.inside(ec.at(cx, cy))) continue;
        if (full) row[x] = pixel;
        else over(row[x], solid);
      }
      continue;
    }
    float u = pu.at(cx0, cy, a), v = pv.at(cx0, cy, a);
    for (int x = from; x < to; ++x, col.r += pr.dx, col.g += pg.dx, col.b += pb.dx, col.a += pa.dx, u += pu.dx, v += pv.dx) {
      const float cx = x + 0.5f;
      if (!ea.inside(ea.at(cx, cy)) || !eb.inside(eb.at(cx, cy)) || !ec.inside(ec.at(cx, cy))) continue;
      const Colour t = flatUv ? texel : tex.at(u, v);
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
      verts[i] = {(v.pos.x - off.x) * scale.x, (v.pos.y - off.y) * scale.y, v.uv.x, v.uv.y, unpack(v.col)};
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
