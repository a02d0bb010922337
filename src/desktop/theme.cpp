/*
 * Holds the theme as two constant tables of named colour and size roles, each searched by name
 * from the front so the first match wins. apply() starts from the toolkit's dark style and
 * overwrites chosen colour slots and spacing fields from those tables, flattening translucent
 * hover and focus overlays onto their opaque fills with over(). color() and size() answer lookups
 * by role name, and color() falls back to the toolkit's built-in dark colours by their style
 * names. loadThemeFonts() adds four fonts to an atlas, putting the built-in font in place of any
 * file it cannot read and recording that file's path.
 */
#include "desktop/theme.h"

#include <unistd.h>

#include <imgui.h>

#include <array>
#include <utility>

#include "desktop/palette.h"

namespace nolvane::desktop {

namespace {

struct ColorRole {
  std::string_view name;
  Rgba colour;
};

// Entries are found by exact name, so a duplicated name would make every entry after the first
// unreachable.
constexpr std::array kColorRoles = {
    ColorRole{"background", palette::kDark},
    ColorRole{"button", {31, 41, 55, 255}},
    ColorRole{"disabledButton", {26, 34, 47, 255}},
    ColorRole{"disabled", palette::kMuted},
    ColorRole{"focus", {250, 204, 21, 102}},
    ColorRole{"foreground", palette::kForeground},
    ColorRole{"foregroundOnPrimary", palette::kDark},
    ColorRole{"hover", {250, 204, 21, 34}},
    ColorRole{"inputBackground", {31, 41, 55, 255}},
    ColorRole{"inputBorder", palette::kLine},
    ColorRole{"placeholder", palette::kMuted},
    ColorRole{"primary", palette::kPrimary},
    ColorRole{"scrollBar", {250, 204, 21, 85}},
    ColorRole{"selection", {250, 204, 21, 51}},
    ColorRole{"separator", palette::kLine},
    ColorRole{"shadow", {0, 0, 0, 102}},
};

struct SizeRole {
  std::string_view name;
  float size;
};

// One table serves both spacing fields in apply() and pixel sizes for the fonts in
// loadThemeFonts().
constexpr std::array kSizeRoles = {
    SizeRole{"text", 13},        SizeRole{"headingText", 18},    SizeRole{"subHeadingText", 14},
    SizeRole{"padding", 3},      SizeRole{"innerPadding", 6},    SizeRole{"inputRadius", 9},
    SizeRole{"selectionRadius", 9}, SizeRole{"scrollBar", 8},    SizeRole{"scrollBarSmall", 4},
};

uint8_t channel(float v) {
  float c = v * 255.0f + 0.5f;
  return static_cast<uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c);
}

Rgba fromVec(const ImVec4& v) { return {channel(v.x), channel(v.y), channel(v.z), channel(v.w)}; }
// Divides by 255 exactly, so passing the result back through fromVec() gives the same bytes.
ImVec4 toVec(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// An unknown name gives a default Rgba rather than failing, so a misspelt role in apply() goes
// unnoticed.
Rgba role(std::string_view name) {
  for (const auto& r : kColorRoles)
    if (r.name == name) return r.colour;
  return {};
}
// An unknown name gives 0, which apply() and the font sizes would use as is.
float sizeOf(std::string_view name) {
  for (const auto& r : kSizeRoles)
    if (r.name == name) return r.size;
  return 0;
}

// A translucent overlay (hover, focus) on an opaque fill, as one opaque colour:
// the toolkit has no overlay layer of its own.
Rgba over(Rgba top, Rgba bottom) {
  // Integer blend with the top colour's alpha, truncated, keeping the bottom's alpha: hover
  // {250,204,21,34} over button {31,41,55,255} gives r = (250·34 + 31·221) / 255 = 60, g = 62, b =
  // 50, so ButtonHovered is {60,62,50,255}.
  auto mix = [&](uint8_t t, uint8_t b) { return static_cast<uint8_t>((t * top.a + b * (255 - top.a)) / 255); };
  return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), bottom.a};
}

}  // namespace

// The variant is ignored, and the theme's table is searched before the toolkit's names, so a theme
// role would shadow a toolkit colour of the same spelling.
std::optional<Rgba> SciFiTheme::color(std::string_view name, ThemeVariant) {
  for (const auto& r : kColorRoles)
    if (r.name == name) return r.colour;
  // A fresh dark style is built on every fallback call, so colours changed by apply() on the live
  // style are not what this returns.
  ImGuiStyle dark;
  ImGui::StyleColorsDark(&dark);
  for (int i = 0; i < ImGuiCol_COUNT; ++i)
    if (name == ImGui::GetStyleColorName(i)) return fromVec(dark.Colors[i]);
  return std::nullopt;
}

// No toolkit fallback: any name outside kSizeRoles gives nullopt.
std::optional<float> SciFiTheme::size(std::string_view name) {
  for (const auto& r : kSizeRoles)
    if (r.name == name) return r.size;
  return std::nullopt;
}

void SciFiTheme::apply(ImGuiStyle& style) {
  // Resetting to the dark style first means every colour slot not set below keeps the toolkit's
  // dark value, whatever the style held before.
  ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_WindowBg] = toVec(role("background"));
  c[ImGuiCol_PopupBg] = toVec(role("background"));
  c[ImGuiCol_Text] = toVec(role("foreground"));
  // Placeholders (input hints) and disabled text share the toolkit's one
  // "disabled text" colour; the theme gives both the same muted grey.
  c[ImGuiCol_TextDisabled] = toVec(role("placeholder"));
  c[ImGuiCol_Button] = toVec(role("button"));
  // Pressed and hovered buttons and hovered inputs get a translucent overlay pre-mixed onto their
  // fill, since these slots are drawn with no layer beneath to blend with.
  c[ImGuiCol_ButtonHovered] = toVec(over(role("hover"), role("button")));
  c[ImGuiCol_ButtonActive] = toVec(over(role("focus"), role("button")));
  c[ImGuiCol_FrameBg] = toVec(role("inputBackground"));
  c[ImGuiCol_FrameBgHovered] = toVec(over(role("hover"), role("inputBackground")));
  // An active input keeps the plain input background, unlike a hovered one.
  c[ImGuiCol_FrameBgActive] = toVec(role("inputBackground"));
  c[ImGuiCol_Border] = toVec(role("inputBorder"));
  c[ImGuiCol_BorderShadow] = toVec(role("shadow"));
  c[ImGuiCol_Separator] = toVec(role("separator"));
  c[ImGuiCol_SeparatorHovered] = toVec(role("focus"));
  c[ImGuiCol_SeparatorActive] = toVec(role("primary"));
  c[ImGuiCol_NavHighlight] = toVec(role("focus"));
  c[ImGuiCol_TextSelectedBg] = toVec(role("selection"));
  // A fully transparent track leaves only the grab visible.
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = toVec(role("scrollBar"));
  c[ImGuiCol_ScrollbarGrabHovered] = toVec(role("focus"));
  c[ImGuiCol_ScrollbarGrabActive] = toVec(role("primary"));
  c[ImGuiCol_CheckMark] = toVec(role("primary"));
  c[ImGuiCol_SliderGrab] = toVec(role("primary"));
  c[ImGuiCol_SliderGrabActive] = toVec(role("primary"));
  c[ImGuiCol_Header] = toVec(role("selection"));
  c[ImGuiCol_HeaderHovered] = toVec(role("hover"));
  c[ImGuiCol_HeaderActive] = toVec(role("focus"));
  c[ImGuiCol_ModalWindowDimBg] = toVec(role("shadow"));

  // With the table's values, item spacing is 3 and frame padding 6 in both directions.
  float pad = sizeOf("padding"), inner = sizeOf("innerPadding");
  style.ItemSpacing = ImVec2(pad, pad);
  style.ItemInnerSpacing = ImVec2(pad, pad);
  style.FramePadding = ImVec2(inner, inner);
  style.FrameRounding = sizeOf("inputRadius");
  // Entries carry a visible border in the inputBorder colour.
  style.FrameBorderSize = 1;
  style.ScrollbarSize = sizeOf("scrollBar");
  // The toolkit draws selections square and has no collapsed scroll bar:
  // "selectionRadius" and "scrollBarSmall" have no field to go to.
}

// Each font is added at the pixel size of its size role, so the heading and sub-heading come from
// the same bold file at 18 and 14.
ThemeFonts loadThemeFonts(ImFontAtlas& atlas, const std::string& fontDir) {
  // The range array must live as long as the atlas; one set serves every atlas.
  static ImVector<ImWchar> ranges = [&atlas] {
    ImFontGlyphRangesBuilder b;
    b.AddRanges(atlas.GetGlyphRangesDefault());
    b.AddText(kThemeSymbols);
    ImVector<ImWchar> out;
    b.BuildRanges(&out);
    return out;
  }();
  ThemeFonts fonts;
  // A file that fails the readability check, or that the atlas rejects, is recorded in missing and
  // replaced by the built-in font at the same pixel size, so every returned pointer comes from the
  // atlas.
  auto add = [&](const char* file, const char* size) {
    std::string path = fontDir + "/" + file;
    float px = sizeOf(size);
    if (::access(path.c_str(), R_OK) == 0) {
      if (ImFont* f = atlas.AddFontFromFileTTF(path.c_str(), px, nullptr, ranges.Data)) return f;
    }
    fonts.missing.push_back(path);
    ImFontConfig cfg;
    cfg.SizePixels = px;
    return atlas.AddFontDefault(&cfg);
  };
  fonts.text = add("DejaVuSans.ttf", "text");
  fonts.heading = add("DejaVuSans-Bold.ttf", "headingText");
  fonts.subHeading = add("DejaVuSans-Bold.ttf", "subHeadingText");
  fonts.mono = add("DejaVuSansMono.ttf", "text");
  return fonts;
}

}  // namespace nolvane::desktop
