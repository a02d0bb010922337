#pragma once
// The main window: one GLFW window drawn with Dear ImGui as a single column
// (header, status pill, token card, identity card, throughput card, buttons,
// footer), rendered on the CPU (soft_render.h). It only draws the MainView
// it is given and reports clicks through WindowActions; all of it runs on
// the UI thread.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/main_view.h"

struct GLFWwindow;

namespace nolvane::desktop {
class XSurface;
}

namespace nolvane::desktop {

struct WindowActions {
  std::function<void()> connectToggle;
  std::function<void(const std::string&)> saveToken;  // the entry's text as typed
  std::function<void()> changeToken;
  std::function<void()> cancelToken;
  std::function<void()> update;
  std::function<void(const char*)> copy;  // "public", "local", "tunnel6"
  std::function<void()> appUpdate;
  std::function<void()> dashboard;
  std::function<void()> logs;
  std::function<void()> closed;  // after the close button hid the window
};

class Window {
 public:
  // Opens the (hidden) window with the toolkit set up; glfwInit is the
  // caller's.
  static Result<std::unique_ptr<Window>> open(const MainView& view, const MetricChart& chart, WindowActions actions);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void show();  // shows, raises and asks for focus
  void hide();
  bool visible() const;
  // The token entry gets the keyboard focus on the next frame.
  void focusToken();
  void clearToken();
  // A text entry has the focus, so its cursor blinks.
  bool typing() const;
  // Draws one frame; nothing while hidden.
  void frame();

 private:
  Window(GLFWwindow* w, std::unique_ptr<XSurface> out, const MainView& view, const MetricChart& chart,
         WindowActions actions);
  void layout();
  void header();
  void pill();
  void tokenCard();
  void identityCard();
  void metricsCard();
  void footer();
  void chartImage(float width, float height);

  GLFWwindow* win_;
  const MainView& view_;
  const MetricChart& chart_;
  WindowActions actions_;
  struct Fonts;
  std::unique_ptr<Fonts> fonts_;
  struct Surface;
  std::unique_ptr<Surface> surface_;
  uint64_t chartGen_ = UINT64_MAX;
  int chartW_ = 0, chartH_ = 0;
  std::array<char, 1024> token_{};
  bool focusToken_ = false;
};

}  // namespace nolvane::desktop
