#pragma once
// Puts a Canvas into a GLFW window's X11 window with core X requests, so the
// window needs no OpenGL context.
#include <memory>
#include <string>

#include "desktop/soft_render.h"

struct GLFWwindow;

namespace nolvane::desktop {

class XSurface {
 public:
  // Null when the window's visual cannot take the canvas's pixels; `why`
  // then says so.
  static std::unique_ptr<XSurface> open(GLFWwindow* window, std::string& why);
  ~XSurface();
  XSurface(const XSurface&) = delete;
  XSurface& operator=(const XSurface&) = delete;

  // The canvas at the window's top-left corner.
  void put(const Canvas& canvas);

  struct State;

 private:
  explicit XSurface(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace nolvane::desktop
