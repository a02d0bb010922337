/*
 * Converts between PNG bytes and 8-bit RGBA Images with libspng. The Ctx deleter frees the context
 * on every return. Decoding caps both sides before reading the header and checks the decoder's
 * size against the Image buffer. Encoding writes into libspng's buffer, which is copied out and
 * freed.
 */
#include "desktop/png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace nolvane::desktop {

namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// A logo is at most a few thousand pixels a side; refuse anything that
// would make us allocate more than this on a corrupt header.
constexpr uint32_t kMaxSide = 8192;

}  // namespace

Result<Image> decodePng(std::span<const uint8_t> data) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return failf("png: out of memory");
  // Set before the header is read, so an oversized header fails here rather than forcing a huge
  // allocation.
  spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
  if (int rc = spng_set_png_buffer(ctx.get(), data.data(), data.size()); rc != 0)
    return failf("png: {}", spng_strerror(rc));
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return failf("png: {}", spng_strerror(rc));
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); rc != 0)
    return failf("png: {}", spng_strerror(rc));
  // The kMaxSide cap keeps both sizes well within int.
  Image img(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height));
  // Decoding goes straight into pix, so its byte count must equal width * height * 4.
  if (img.pix.size() != size) return failf("png: unexpected decoded size");
  // SPNG_DECODE_TRNS turns a tRNS transparency chunk into alpha.
  if (int rc = spng_decode_image(ctx.get(), img.pix.data(), img.pix.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc != 0)
    return failf("png: {}", spng_strerror(rc));
  return img;
}

Result<std::string> encodePng(const Image& img) {
  if (img.width <= 0 || img.height <= 0) return failf("png: empty image");
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return failf("png: out of memory");
  // Encodes into memory rather than a stream.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(img.width);
  ihdr.height = static_cast<uint32_t>(img.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (int rc = spng_encode_image(ctx.get(), img.pix.data(), img.pix.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE); rc != 0)
    return failf("png: {}", spng_strerror(rc));
  size_t len = 0;
  int rc = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &rc);
  // libspng returns no buffer on failure and reports the reason in rc.
  if (!buf) return failf("png: {}", spng_strerror(rc));
  std::string out(static_cast<const char*>(buf), len);
  // The caller owns the buffer; it is freed after being copied.
  std::free(buf);
  return out;
}

}  // namespace nolvane::desktop
