/*
 * Colours shared by the chart, the icons and the main view; kCard is the only one that is not
 * fully opaque.
 */
#pragma once
// The app's named colours, straight (not premultiplied) RGBA.
#include "desktop/image.h"

namespace nolvane::desktop::palette {

inline constexpr Rgba kPrimary{250, 204, 21, 255};
inline constexpr Rgba kMuted{156, 163, 175, 255};
inline constexpr Rgba kForeground{243, 244, 246, 255};
inline constexpr Rgba kDark{17, 24, 39, 255};
inline constexpr Rgba kCard{34, 45, 64, 242};
inline constexpr Rgba kLine{55, 65, 81, 255};
inline constexpr Rgba kGreen{34, 197, 94, 255};
inline constexpr Rgba kAmber{245, 158, 11, 255};
inline constexpr Rgba kGradientTop{31, 41, 55, 255};
inline constexpr Rgba kGradientBottom{11, 16, 27, 255};

}  // namespace nolvane::desktop::palette
