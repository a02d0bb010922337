// Tray icons drawn on the logo, and the theme's roles.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>

#include "desktop/icons.h"
#include "desktop/palette.h"
#include "desktop/png.h"
#include "desktop/theme.h"
#include "desktop/tray.h"

namespace nolvane::desktop {
namespace {

// The span points at the string's own bytes without copying them, so it is valid only while s
// lives.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A failed decode is recorded as a failure and yields an empty Image, so later size checks fail
// instead of reading an empty optional.
Image decoded(const std::string& png) {
  auto img = decodePng(bytes(png));
  EXPECT_TRUE(img.has_value());
  return img ? *img : Image();
}

TEST(Icons, BuiltInLogoIsASquareOpaqueYellowGround) {
  Image logo = logoImage();
  ASSERT_EQ(logo.width, 512);
  ASSERT_EQ(logo.height, 512);
  EXPECT_EQ(logo.pixel(2, 2), palette::kPrimary);
  EXPECT_EQ(logo.pixel(509, 2), palette::kPrimary);
  // Pixels are four bytes each with alpha at offset 3, so every fourth byte from 3 must be 255 for
  // the logo to be opaque.
  for (size_t i = 3; i < logo.pix.size(); i += 4) ASSERT_EQ(logo.pix[i], 255);
}

TEST(Icons, DotColourFollowsTheState) {
  struct Case {
    const char* state;
    Rgba dot;
  };
  // Centre (399.36, 399.36), dot radius 87.04, white rim out to 107.52.
  for (Case k : {Case{"connected", palette::kGreen}, {"disconnected", palette::kMuted}, {"", palette::kMuted},
                 {"Connected", palette::kMuted}}) {
    Image icon = decoded(iconPng(k.state));
    ASSERT_EQ(icon.width, 512) << k.state;
    ASSERT_EQ(icon.height, 512);
    EXPECT_EQ(icon.pixel(399, 399), k.dot) << k.state;
    // 95 px above the centre lies between the dot's radius (87.04) and the rim's (107.52).
    EXPECT_EQ(icon.pixel(399, 399 - 95), (Rgba{255, 255, 255, 255})) << "rim " << k.state;
    // Outside the rim the logo is unchanged.
    Image logo = logoImage();
    // 110 px lies beyond 107.52, so the logo shows through unchanged.
    EXPECT_EQ(icon.pixel(399, 399 - 110), logo.pixel(399, 399 - 110));
    EXPECT_EQ(icon.pixel(10, 10), logo.pixel(10, 10));
  }
}

TEST(Icons, RimPixelsArePartlyBlended) {
  // On a plain ground the disc's edge pixels (R-1 < d <= R) mix the two
  // colours by coverage; beyond R nothing changes.
  Image img(40, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) img.set(x, y, {0, 0, 0, 255});
  const double cx = 20, cy = 20, r = 10.3;
  drawDisc(img, {200, 100, 0, 255}, cx, cy, r);
  int partial = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      // Distance is measured to the pixel's centre, hence the added 0.5.
      double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      Rgba p = img.pixel(x, y);
      if (d <= r - 1) {
        ASSERT_EQ(p, (Rgba{200, 100, 0, 255}));
      } else if (d <= r) {
        // Coverage is r - d, between 0 and 1. Over black, red is 200·k truncated: d = 9.8 gives k
        // = 0.5 and red 100.
        double k = r - d;
        ASSERT_EQ(p.r, static_cast<uint8_t>(200 * k)) << x << "," << y;
        ASSERT_EQ(p.a, 255);
        ++partial;
      } else {
        ASSERT_EQ(p, (Rgba{0, 0, 0, 255})) << x << "," << y;
      }
    }
  }
  // More than 20 blended pixels shows that the band was actually reached.
  EXPECT_GT(partial, 20);
}

TEST(Icons, BlendPixelUsesColourAlpha) {
  Image img(1, 1);
  img.set(0, 0, {100, 100, 100, 255});
  // Alpha 51 is 0.2 of 255. Red becomes 100 + (200-100)·0.2 = 120, green and blue 100·0.8 = 80,
  // and alpha stays 255.
  blendPixel(img, 0, 0, {200, 0, 0, 51}, 2.0);  // coverage capped at 1: k = 0.2
  EXPECT_EQ(img.pixel(0, 0), (Rgba{120, 80, 80, 255}));
  blendPixel(img, 0, 0, {0, 0, 0, 255}, 0);  // no coverage: untouched
  blendPixel(img, 5, 5, {0, 0, 0, 255}, 1);  // outside: ignored
  EXPECT_EQ(img.pixel(0, 0), (Rgba{120, 80, 80, 255}));
}

TEST(Icons, UndecodableLogoFallsBackToAYellowSquare) {
  // Text that opens with the PNG signature but holds no image, as well as an empty string, must
  // both lead to the fallback.
  const std::string junk = "\x89PNG\r\n\x1a\nnot really";
  for (const std::string& logo : {junk, std::string()}) {
    Image icon = decoded(iconPngFrom("connected", bytes(logo)));
    ASSERT_EQ(icon.width, 512);
    ASSERT_EQ(icon.height, 512);
    EXPECT_EQ(icon.pixel(5, 5), palette::kPrimary);
    EXPECT_EQ(icon.pixel(300, 100), palette::kPrimary);
    // The state dot and its white rim are still drawn on the fallback square.
    EXPECT_EQ(icon.pixel(399, 399), palette::kGreen);
    EXPECT_EQ(icon.pixel(399, 399 - 95), (Rgba{255, 255, 255, 255}));
  }
}

// Panels read the tray pixmaps as ARGB in network order; a transparent
// corner must stay transparent when shrunk, and the state dot keep its colour.
TEST(Icons, TrayPixmapsAreArgbInNetworkOrder) {
  // Only the lower-right 48×48 block is painted; the top-left corner keeps the new image's
  // content.
  Image img(64, 64);
  for (int y = 16; y < 64; ++y)
    for (int x = 16; x < 64; ++x) img.set(x, y, palette::kGreen);
  auto png = encodePng(img);
  ASSERT_TRUE(png);
  std::vector<TrayPixmap> maps = trayPixmaps(*png);
  ASSERT_EQ(maps.size(), 4u);
  for (const TrayPixmap& m : maps) {
    // Each pixmap holds width × height × 4 bytes, with no padding.
    ASSERT_EQ(m.argb.size(), static_cast<size_t>(m.width) * m.height * 4) << m.width;
    EXPECT_EQ(m.argb[0], 0) << "corner alpha, side " << m.width;
    const uint8_t* last = &m.argb[m.argb.size() - 4];
    // The last pixel is read as alpha first, then kGreen's red, green and blue.
    EXPECT_EQ(std::vector<uint8_t>(last, last + 4), (std::vector<uint8_t>{255, 34, 197, 94})) << m.width;
  }
  // Four pixmaps come back, the first of them 22 wide.
  EXPECT_EQ(maps[0].width, 22);
  // Input that is not a PNG gives no pixmaps at all.
  EXPECT_TRUE(trayPixmaps("not a png").empty());
  // The real icon: a square of the side asked for.
  EXPECT_EQ(trayPixmaps(iconPng("connected")).back().width, 64);
}

TEST(Theme, ColoursAreTheSameInBothVariants) {
  struct Case {
    const char* role;
    Rgba want;
  };
  for (Case k : {Case{"primary", {250, 204, 21, 255}}, {"background", {17, 24, 39, 255}},
                 {"hover", {250, 204, 21, 34}}, {"disabledButton", {26, 34, 47, 255}},
                 {"shadow", {0, 0, 0, 102}}, {"separator", {55, 65, 81, 255}}}) {
    EXPECT_EQ(SciFiTheme::color(k.role, ThemeVariant::Light), k.want) << k.role;
    EXPECT_EQ(SciFiTheme::color(k.role, ThemeVariant::Dark), k.want) << k.role;
  }
}

TEST(Theme, OtherRolesGetTheToolkitsDarkColour) {
  ImGuiStyle dark;
  ImGui::StyleColorsDark(&dark);
  const ImVec4& v = dark.Colors[ImGuiCol_PlotHistogram];
  auto got = SciFiTheme::color("PlotHistogram", ThemeVariant::Light);
  ASSERT_TRUE(got.has_value());
  // Toolkit colours are floats in 0…1. They are turned into bytes by rounding v·255 to the nearest
  // integer.
  EXPECT_EQ(got->r, static_cast<uint8_t>(v.x * 255 + 0.5f));
  EXPECT_EQ(got->g, static_cast<uint8_t>(v.y * 255 + 0.5f));
  // An unknown role gives no colour rather than a default.
  EXPECT_FALSE(SciFiTheme::color("noSuchRole", ThemeVariant::Dark).has_value());

  // Installing the theme leaves such roles at the dark style's colour.
  ImGuiStyle s;
  SciFiTheme::apply(s);
  EXPECT_EQ(s.Colors[ImGuiCol_PlotHistogram].x, v.x);
  // WindowBg takes the background role's 17 as a float.
  EXPECT_EQ(s.Colors[ImGuiCol_WindowBg].x, 17 / 255.0f);
  EXPECT_EQ(s.Colors[ImGuiCol_Text].y, 244 / 255.0f);
}

TEST(Theme, Sizes) {
  struct Case {
    const char* role;
    float want;
  };
  for (Case k : {Case{"padding", 3}, {"innerPadding", 6}, {"text", 13}, {"headingText", 18}, {"subHeadingText", 14},
                 {"inputRadius", 9}, {"scrollBar", 8}, {"scrollBarSmall", 4}})
    EXPECT_EQ(SciFiTheme::size(k.role), k.want) << k.role;
  // lineSpacing is not a theme role, so no size is returned.
  EXPECT_FALSE(SciFiTheme::size("lineSpacing").has_value());

  ImGuiStyle defaults, s;
  SciFiTheme::apply(s);
  // padding maps to ItemSpacing, innerPadding to FramePadding, inputRadius to FrameRounding and
  // scrollBar to ScrollbarSize.
  EXPECT_EQ(s.ItemSpacing.x, 3);
  EXPECT_EQ(s.FramePadding.y, 6);
  EXPECT_EQ(s.FrameRounding, 9);
  EXPECT_EQ(s.ScrollbarSize, 8);
  EXPECT_EQ(s.WindowBorderSize, defaults.WindowBorderSize);  // not the theme's: the toolkit's own
  EXPECT_EQ(s.IndentSpacing, defaults.IndentSpacing);
}

TEST(Theme, FontsCarryTheWindowsSymbols) {
  // GetIO belongs to the current context, so one is created here and destroyed at the end.
  ImGuiContext* ctx = ImGui::CreateContext();
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  ThemeFonts f = loadThemeFonts(atlas);
  // front() is read only when the assertion fails, and that happens only when missing is
  // non-empty.
  ASSERT_TRUE(f.missing.empty()) << f.missing.front();
  ASSERT_TRUE(atlas.Build());
  EXPECT_EQ(f.text->FontSize, 13);
  EXPECT_EQ(f.heading->FontSize, 18);
  EXPECT_EQ(f.subHeading->FontSize, 14);
  // Each code point must have a real glyph in the text font, not the fallback.
  for (ImWchar c : {0x25CF, 0x25CB, 0x2014, 0x2026, 0x26A0, 0x2713, 0x2192, 0x2588, 0x00B7, 0x21BB, 0x2193})
    EXPECT_NE(f.text->FindGlyphNoFallback(c), nullptr) << std::hex << c;
  ImGui::DestroyContext(ctx);
}

TEST(Theme, MissingFontFallsBackToTheBuiltIn) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  ThemeFonts f = loadThemeFonts(atlas, "/nonexistent");
  // With the folder absent, four entries are reported missing, yet a text font still exists and
  // the atlas still builds.
  EXPECT_EQ(f.missing.size(), 4u);
  ASSERT_NE(f.text, nullptr);
  EXPECT_TRUE(atlas.Build());
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace nolvane::desktop
