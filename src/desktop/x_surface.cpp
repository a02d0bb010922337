#include "desktop/x_surface.h"

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <cstdint>
#include <vector>

// GLFW's X11 accessors, declared here as in glfw3native.h, which would also
// want the XRandR headers.
extern "C" {
Display* glfwGetX11Display(void);
::Window glfwGetX11Window(GLFWwindow* window);
}

namespace nolvane::desktop {

struct XSurface::State {
  Display* dpy = nullptr;
  ::Window win = 0;
  GC gc = nullptr;
  Visual* visual = nullptr;
  int depth = 0;
  // Where each 8-bit channel goes in the visual's 32-bit pixel; the canvas's
  // own 0x00RRGGBB needs no copy.
  int red = 16, green = 8, blue = 0;
  bool direct = true;
  std::vector<uint32_t> converted;
};

namespace {

// The shift of an 8-bit mask; -1 for any other mask.
int shiftOf(unsigned long mask) {
  if (mask == 0) return -1;
  int s = std::countr_zero(mask);
  return (mask >> s) == 0xff ? s : -1;
}

XImage* imageOf(const XSurface::State& s, char* data, int w, int h) {
  XImage* img = XCreateImage(s.dpy, s.visual, s.depth, ZPixmap, 0, data, w, h, 32, w * 4);
  // The pixels are 32-bit words in this machine's byte order; Xlib swaps
  // them for a server of the other order.
  if (img) img->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
  return img;
}

}  // namespace

XSurface::XSurface(std::unique_ptr<State> s) : s_(std::move(s)) {}

XSurface::~XSurface() {
  if (s_->gc) XFreeGC(s_->dpy, s_->gc);
}

std::unique_ptr<XSurface> XSurface::open(GLFWwindow* window, std::string& why) {
  auto s = std::make_unique<State>();
  s->dpy = glfwGetX11Display();
  s->win = glfwGetX11Window(window);
  XWindowAttributes wa;
  if (!s->dpy || !s->win || !XGetWindowAttributes(s->dpy, s->win, &wa)) {
    why = "not an X11 window";
    return nullptr;
  }
  s->visual = wa.visual;
  s->depth = wa.depth;
  s->red = shiftOf(wa.visual->red_mask);
  s->green = shiftOf(wa.visual->green_mask);
  s->blue = shiftOf(wa.visual->blue_mask);
  uint32_t probe = 0;
  XImage* img = (wa.visual->c_class == TrueColor && s->red >= 0 && s->green >= 0 && s->blue >= 0)
                    ? imageOf(*s, reinterpret_cast<char*>(&probe), 1, 1)
                    : nullptr;
  bool fits = img && img->bits_per_pixel == 32;
  if (img) {
    img->data = nullptr;  // ours, not Xlib's to free
    XDestroyImage(img);
  }
  if (!fits) {
    why = "the display's colour format is not 24-bit true colour";
    return nullptr;
  }
  s->direct = s->red == 16 && s->green == 8 && s->blue == 0;
  s->gc = XCreateGC(s->dpy, s->win, 0, nullptr);
  return std::unique_ptr<XSurface>(new XSurface(std::move(s)));
}

void XSurface::put(const Canvas& canvas) {
  if (canvas.width <= 0 || canvas.height <= 0) return;
  const uint32_t* px = canvas.pixels.data();
  if (!s_->direct) {
    s_->converted.resize(canvas.pixels.size());
    for (size_t i = 0; i < canvas.pixels.size(); ++i) {
      uint32_t p = canvas.pixels[i];
      s_->converted[i] = ((p >> 16) & 255) << s_->red | ((p >> 8) & 255) << s_->green | (p & 255) << s_->blue;
    }
    px = s_->converted.data();
  }
  XImage* img = imageOf(*s_, reinterpret_cast<char*>(const_cast<uint32_t*>(px)), canvas.width, canvas.height);
  if (!img) return;
  XPutImage(s_->dpy, s_->win, s_->gc, img, 0, 0, 0, 0, canvas.width, canvas.height);
  img->data = nullptr;
  XDestroyImage(img);
  XFlush(s_->dpy);
}

}  // namespace nolvane::desktop
