#pragma once
// The app's dark navy theme with a yellow accent, as data: colour and size
// roles, and their mapping onto a Dear ImGui style. The same under light and
// dark desktop settings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/image.h"

struct ImGuiStyle;
struct ImFont;
struct ImFontAtlas;

namespace nolvane::desktop {

enum class ThemeVariant { Dark, Light };

struct SciFiTheme {
  // The role's colour, whatever the variant. Roles outside the theme's table
  // get the toolkit's built-in dark colour when the toolkit has the role (by
  // its colour name, e.g. "PlotLines"); nullopt for a role nobody knows.
  static std::optional<Rgba> color(std::string_view role, ThemeVariant variant);
  // The role's size in toolkit units; nullopt leaves the toolkit's own size.
  static std::optional<float> size(std::string_view role);

  // Installs the theme over the toolkit's dark style.
  static void apply(ImGuiStyle& style);
};

// The fonts the window draws with: DejaVu Sans at the theme's text sizes,
// with the symbols the window shows (● ○ — … ⚠ ✓ → █ · ↻ ↓) in the atlas.
struct ThemeFonts {
  ImFont* text = nullptr;
  ImFont* heading = nullptr;
  ImFont* subHeading = nullptr;
  ImFont* mono = nullptr;
  std::vector<std::string> missing;  // font files that could not be read
};
// Adds the fonts to the atlas (the toolkit's built-in font stands in for a
// missing file); call before the atlas is built.
ThemeFonts loadThemeFonts(ImFontAtlas& atlas, const std::string& fontDir = "/usr/share/fonts/truetype/dejavu");

// The symbols beyond Latin that the window's texts use (↻ and ↓ are the
// update and download buttons' icons).
inline constexpr const char* kThemeSymbols = "●○—…⚠✓→█·↻↓";

}  // namespace nolvane::desktop
