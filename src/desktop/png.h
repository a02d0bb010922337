#pragma once
// PNG in and out of straight RGBA images (libspng).
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "desktop/image.h"

namespace nolvane::desktop {

// Any PNG, converted to 8-bit RGBA.
Result<Image> decodePng(std::span<const uint8_t> data);
// 8-bit RGBA, default compression.
Result<std::string> encodePng(const Image& img);

}  // namespace nolvane::desktop
