/*
 * Builds and draws the main window. open makes a hidden GLFW window with no graphics context and
 * an XSurface for it; the constructor sets up Dear ImGui, its fonts and a one-channel font
 * texture. Each frame lays out the column from the MainView, renders ImGui's draw data on the CPU
 * into a Canvas and puts that on the X window. Textures are SoftTexture objects held in Surface,
 * and each one's address is the id the draw lists carry to the renderer. Card, button and
 * alignRight are layout helpers the card methods share.
 */
#include "desktop/window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "desktop/icons.h"
#include "desktop/palette.h"
#include "desktop/soft_render.h"
#include "desktop/theme.h"
#include "desktop/x_surface.h"

namespace nolvane::desktop {

namespace {

// Initial window size in screen units; the layout fills whatever size the window later has.
constexpr int kWidth = 360;
constexpr int kHeight = 600;
constexpr float kOuterPad = 10;
constexpr float kCardPad = 9;
constexpr float kChartHeight = 96;
// Fonts are loaded from this directory; a file that is not readable falls back to the toolkit's
// built-in font.
constexpr const char* kFontDir = "/usr/share/fonts/truetype/dejavu";

// col packs an Rgba into ImGui's 32-bit colour; vec gives the float form that style colours take.
ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec4 vec(Rgba c) { return ImGui::ColorConvertU32ToFloat4(col(c)); }

// The renderer gets the SoftTexture's own address back as the texture id, so the texture must stay
// where it is while draw data refers to it.
ImTextureID texId(const SoftTexture& tex) { return const_cast<SoftTexture*>(&tex); }

// Four bytes per pixel; the image's pixel vector is moved into the texture.
SoftTexture texture(Image img) { return {img.width, img.height, 4, std::move(img.pix)}; }

// The chart draws premultiplied; the toolkit blends straight alpha.
void unpremultiply(Image& img) {
  // Alpha 0 is skipped to avoid dividing by zero, and alpha 255 leaves the colour as it is. Adding
  // a/2 rounds to nearest; for example a=128 and c=64 give (16320+64)/128 = 128. min caps a
  // channel larger than its alpha at 255.
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    unsigned a = img.pix[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) img.pix[i + c] = static_cast<uint8_t>(std::min(255u, (img.pix[i + c] * 255u + a / 2) / a));
  }
}

// Buttons in the three looks the window uses.
enum class Look { Accent, Normal, Flat };

// Accent pushes four colours, Flat pushes one and Normal pushes none; colours counts them so the
// pop matches. One border-size variable is always pushed, zero for Flat, so a single PopStyleVar
// fits every look.
bool button(const char* label, Look look, float width) {
  int colours = 0;
  if (look == Look::Accent) {
    ImGui::PushStyleColor(ImGuiCol_Button, vec(palette::kPrimary));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec({253, 224, 71, 255}));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, vec({234, 179, 8, 255}));
    ImGui::PushStyleColor(ImGuiCol_Text, vec(palette::kDark));
    colours = 4;
  } else if (look == Look::Flat) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    colours = 1;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, look == Look::Flat ? 0.0f : ImGui::GetStyle().FrameBorderSize);
  bool clicked = ImGui::Button(label, ImVec2(width, 0));
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(colours);
  return clicked;
}

// The next item on this line, its right edge at x (screen coordinates),
// but never over what the line already holds.
void alignRight(float x, float width) {
  // SameLine puts the cursor just after the previous item, and std::max keeps it there when x -
  // width is further left. For example, an item ending at 200 with x=340 and width=60 moves the
  // cursor to 280.
  ImGui::SameLine();
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(std::max(at.x, x - width), at.y));
}

// A rounded card behind whatever is drawn between begin and end.
class Card {
 public:
  // Content goes to channel 1 of a two-way split, so the background that the destructor draws on
  // channel 0 lies beneath it, even though its height is known only after the content is laid out.
  // The content sits inside a group inset by kCardPad, so its bounds can be read at the end.
  Card() {
    dl_ = ImGui::GetWindowDrawList();
    dl_->ChannelsSplit(2);
    dl_->ChannelsSetCurrent(1);
    start_ = ImGui::GetCursorScreenPos();
    width_ = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(start_.x + kCardPad, start_.y + kCardPad));
    ImGui::BeginGroup();
  }
  // After EndGroup the group is the last item, so GetItemRectMax gives the content's bottom. Once
  // the channels are merged, the cursor goes to the card's bottom-left, and a full-width Dummy of
  // zero height records the card's extent in the layout.
  ~Card() {
    ImGui::EndGroup();
    float bottom = ImGui::GetItemRectMax().y + kCardPad;
    dl_->ChannelsSetCurrent(0);
    ImVec2 end(start_.x + width_, bottom);
    dl_->AddRectFilled(start_, end, col(palette::kCard), 14);
    dl_->AddRect(start_, end, col(palette::kLine), 14, 0, 1);
    dl_->ChannelsMerge();
    ImGui::SetCursorScreenPos(ImVec2(start_.x, bottom));
    ImGui::Dummy(ImVec2(width_, 0));
  }
  // inner is the content width between the two pads; right is the content's right edge in screen
  // coordinates.
  float inner() const { return width_ - 2 * kCardPad; }
  float right() const { return start_.x + width_ - kCardPad; }

 private:
  ImDrawList* dl_;
  ImVec2 start_;
  float width_;
};

// Two outlined squares, each 9 px wide and offset by 3 px, fill the box from at+2 to at+14.
void copyIcon(ImDrawList* dl, ImVec2 at, ImU32 c) {
  dl->AddRect(ImVec2(at.x + 2, at.y + 5), ImVec2(at.x + 11, at.y + 14), c, 2, 0, 1.3f);
  dl->AddRect(ImVec2(at.x + 5, at.y + 2), ImVec2(at.x + 14, at.y + 11), c, 2, 0, 1.3f);
}

}  // namespace

// The frame's pixels, the textures the draw lists use and the X window they
// go to.
struct Window::Surface {
  // The canvas is reused from frame to frame and resized to the framebuffer on each one.
  std::unique_ptr<XSurface> out;
  Canvas canvas;
  SoftTexture font, logo, chart;
};

struct Window::Fonts {
  ImFont* text = nullptr;
  ImFont* mono = nullptr;
  ImFont* title = nullptr;    // bold 20
  ImFont* tagline = nullptr;  // bold 9
  ImFont* pill = nullptr;     // bold 15
  ImFont* caption = nullptr;  // bold 11
  ImFont* rate = nullptr;     // mono bold 12
  ImFont* small = nullptr;    // mono 11
};

// Hints are reset first so earlier ones do not carry over. The window starts hidden until show()
// is called.
Result<std::unique_ptr<Window>> Window::open(const MainView& view, const MetricChart& chart, WindowActions actions) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "nolvane-desktop");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "nolvane-desktop");
  // Drawn by the app itself: no OpenGL context.
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  GLFWwindow* w = glfwCreateWindow(kWidth, kHeight, "Nolvane", nullptr, nullptr);
  if (!w) {
    // The error description can be null, so the message falls back to "no display".
    const char* why = nullptr;
    glfwGetError(&why);
    return failf("cannot open the window: {}", why ? why : "no display");
  }
  std::string why;
  // XSurface::open fails for a window that is not X11 or a display without 32-bit true colour; the
  // GLFW window is then destroyed before the error is returned.
  auto out = XSurface::open(w, why);
  if (!out) {
    glfwDestroyWindow(w);
    return failf("cannot draw the window: {}", why);
  }
  // The constructor is private, so new is used here instead of make_unique.
  return std::unique_ptr<Window>(new Window(w, std::move(out), view, chart, std::move(actions)));
}

Window::Window(GLFWwindow* w, std::unique_ptr<XSurface> out, const MainView& view, const MetricChart& chart,
               WindowActions actions)
    : win_(w),
      view_(view),
      chart_(chart),
      actions_(std::move(actions)),
      fonts_(std::make_unique<Fonts>()),
      surface_(std::make_unique<Surface>()) {
  surface_->out = std::move(out);
  // The user pointer lets the capture-free close callback find this Window.
  glfwSetWindowUserPointer(win_, this);
  glfwSetWindowCloseCallback(win_, [](GLFWwindow* gw) {
    // Closing only hides; the tray's "Open Nolvane" or a second start shows it again.
    glfwSetWindowShouldClose(gw, GLFW_FALSE);
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(gw));
    self->hide();
    if (self->actions_.closed) self->actions_.closed();
  });

  Image logo = logoImage();
  // gi points into the pixel buffers of icons, which live until glfwSetWindowIcon has copied them.
  Image icons[2] = {shrink(logo, 48, 48), shrink(logo, 32, 32)};
  GLFWimage gi[2];
  for (int i = 0; i < 2; ++i) gi[i] = {icons[i].width, icons[i].height, icons[i].pix.data()};
  glfwSetWindowIcon(win_, 2, gi);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // No settings or log files are written.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.BackendRendererName = "nolvane-soft";
  // Tells ImGui that the renderer honours each command's vertex offset, so large meshes can keep
  // 16-bit indices.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  SciFiTheme::apply(ImGui::GetStyle());

  ThemeFonts themed = loadThemeFonts(*io.Fonts, kFontDir);
  fonts_->text = themed.text;
  fonts_->mono = themed.mono;
  // Static because the atlas keeps a pointer to the range array until it is built. It is built
  // once per process: the default set plus the glyphs of kThemeSymbols.
  static ImVector<ImWchar> ranges = [&io] {
    ImFontGlyphRangesBuilder b;
    b.AddRanges(io.Fonts->GetGlyphRangesDefault());
    b.AddText(kThemeSymbols);
    ImVector<ImWchar> out;
    b.BuildRanges(&out);
    return out;
  }();
  // Loads the file at px pixels with those ranges when it is readable. Otherwise, or if loading
  // fails, it uses the built-in font at px, so each size still gets a font.
  auto add = [&io](const char* file, float px) {
    std::string path = std::string(kFontDir) + "/" + file;
    if (::access(path.c_str(), R_OK) == 0)
      if (ImFont* f = io.Fonts->AddFontFromFileTTF(path.c_str(), px, nullptr, ranges.Data)) return f;
    ImFontConfig cfg;
    cfg.SizePixels = px;
    return io.Fonts->AddFontDefault(&cfg);
  };
  fonts_->title = add("DejaVuSans-Bold.ttf", 20);
  fonts_->tagline = add("DejaVuSans-Bold.ttf", 9);
  fonts_->pill = add("DejaVuSans-Bold.ttf", 15);
  fonts_->caption = add("DejaVuSans-Bold.ttf", 11);
  fonts_->rate = add("DejaVuSansMono-Bold.ttf", 12);
  fonts_->small = add("DejaVuSansMono.ttf", 11);
  io.FontDefault = fonts_->text;
  // Glyph coverage only (a quarter of RGBA); the font files and the
  // toolkit's own copy of the atlas are not needed once it is built.
  unsigned char* px = nullptr;
  int fw = 0, fh = 0;
  io.Fonts->GetTexDataAsAlpha8(&px, &fw, &fh);
  // The alpha bytes are copied into a one-channel SoftTexture before ClearTexData frees the
  // atlas's own pixels.
  surface_->font = {fw, fh, 1, std::vector<uint8_t>(px, px + static_cast<size_t>(fw) * fh)};
  io.Fonts->SetTexID(texId(surface_->font));
  io.Fonts->ClearTexData();
  io.Fonts->ClearInputData();

  // The backend handles only input and window events, with no graphics API; true installs its GLFW
  // input callbacks.
  ImGui_ImplGlfw_InitForOther(win_, true);
  surface_->logo = texture(shrink(logo, 64, 64));
}

// The ImGui backend and context are torn down first, then the surface (whose XSurface frees its
// GC), and the GLFW window last.
Window::~Window() {
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  surface_.reset();
  glfwDestroyWindow(win_);
}

void Window::show() {
  glfwShowWindow(win_);
  // Restore un-minimises a window that was iconified before it was hidden.
  glfwRestoreWindow(win_);
  glfwFocusWindow(win_);
}

void Window::hide() { glfwHideWindow(win_); }

bool Window::visible() const { return glfwGetWindowAttrib(win_, GLFW_VISIBLE) == GLFW_TRUE; }

void Window::focusToken() { focusToken_ = true; }

// Every byte of the entry buffer is zeroed, not only the first.
void Window::clearToken() { token_.fill('\0'); }

bool Window::typing() const { return ImGui::GetIO().WantTextInput; }

// The canvas follows the framebuffer size on each frame and is cleared to 0 before the draw data
// is rendered into it; then it is sent whole to the X window.
void Window::frame() {
  if (!visible()) return;
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  layout();
  ImGui::Render();
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(win_, &fw, &fh);
  Canvas& canvas = surface_->canvas;
  canvas.resize(fw, fh);
  canvas.fill(0);
  renderDrawData(*ImGui::GetDrawData(), canvas);
  surface_->out->put(canvas);
}

void Window::layout() {
  ImGuiIO& io = ImGui::GetIO();
  // The gradient goes on the background draw list, beneath the full-size window, which draws no
  // background of its own.
  ImGui::GetBackgroundDrawList()->AddRectFilledMultiColor(
      ImVec2(0, 0), io.DisplaySize, col(palette::kGradientTop), col(palette::kGradientTop),
      col(palette::kGradientBottom), col(palette::kGradientBottom));
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  // These three style variables are popped together after End.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kOuterPad, kOuterPad));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("Nolvane", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus);
  // A scroll bar appears when the window is made too small for the column.
  float width = ImGui::GetContentRegionAvail().x;

  header();
  pill();
  // Each card is shown when its MainView flag says so; the connect and change-token buttons appear
  // only with the identity card.
  if (view_.tokenShown) tokenCard();
  if (view_.identityShown) identityCard();
  if (view_.metricsShown) metricsCard();
  if (view_.identityShown) {
    if (button(view_.connectCaption.c_str(), view_.connectAccent ? Look::Accent : Look::Normal, width) &&
        actions_.connectToggle)
      actions_.connectToggle();
    if (button("Change token", Look::Flat, width) && actions_.changeToken) actions_.changeToken();
  }
  footer();

  ImGui::End();
  ImGui::PopStyleVar(3);
}

void Window::header() {
  ImGui::Image(texId(surface_->logo), ImVec2(30, 30));
  ImGui::SameLine();
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 1));
  ImGui::PushFont(fonts_->title);
  ImGui::TextColored(vec(palette::kPrimary), "NOLVANE");
  ImGui::PopFont();
  ImGui::PushFont(fonts_->tagline);
  ImGui::TextColored(vec(palette::kMuted), "SECURE IPv6 TUNNEL");
  ImGui::PopFont();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

// The pill is drawn straight onto the draw list with its text centred. For example, w=340 and a
// text 100 wide put the text at x offset 120. The Dummy then reserves the pill's 48 px in the
// layout.
void Window::pill() {
  ImVec2 at = ImGui::GetCursorScreenPos();
  float w = ImGui::GetContentRegionAvail().x;
  ImVec2 end(at.x + w, at.y + 48);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(at, end, col(view_.pillFill), 13);
  dl->AddRect(at, end, col(view_.pillStroke), 13, 0, 1);
  ImGui::PushFont(fonts_->pill);
  ImVec2 size = ImGui::CalcTextSize(view_.statusText.c_str());
  dl->AddText(ImVec2(at.x + (w - size.x) / 2, at.y + (48 - size.y) / 2), col(view_.statusColour),
              view_.statusText.c_str());
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(w, 48));
}

void Window::tokenCard() {
  Card card;
  ImGui::PushFont(fonts_->caption);
  ImGui::TextColored(vec(palette::kPrimary), "DEVICE TOKEN");
  ImGui::PopFont();
  ImGui::TextColored(vec(palette::kMuted), "Paste the token from your dashboard.");
  ImGui::SetNextItemWidth(card.inner());
  // A one-shot request: the flag is cleared once the focus has been asked for.
  if (focusToken_) {
    ImGui::SetKeyboardFocusHere();
    focusToken_ = false;
  }
  // The Password flag masks the text. token_ holds up to 1023 characters plus the terminating
  // zero.
  ImGui::InputTextWithHint("##token", "Paste your device token…", token_.data(), token_.size(),
                           ImGuiInputTextFlags_Password);
  // Two buttons plus one gap fill the inner width.
  float half = (card.inner() - ImGui::GetStyle().ItemSpacing.x) / 2;
  if (button("Cancel", Look::Normal, half) && actions_.cancelToken) actions_.cancelToken();
  ImGui::SameLine();
  // The token is read from token_ up to its first zero byte.
  if (button("Save & Connect", Look::Accent, half) && actions_.saveToken) actions_.saveToken(std::string(token_.data()));
}

void Window::identityCard() {
  Card card;
  ImGui::PushFont(fonts_->caption);
  ImGui::TextColored(vec(palette::kPrimary), "IDENTITY");
  ImGui::PopFont();
  // value refers to the view's own string, so rows copy nothing. Rows with a null slot get no copy
  // button.
  struct Row {
    const char* caption;
    const std::string& value;
    const char* slot;  // copy button, or none
  };
  const float copyW = 18;
  for (const Row& r : {Row{"PUBLIC v6", view_.pubVal, "public"}, Row{"TUNNEL v4", view_.locVal, "local"},
                       Row{"TUNNEL v6", view_.tun6Val, "tunnel6"}, Row{"ACCOUNT", view_.acctVal, nullptr},
                       Row{"DEVICE", view_.devVal, nullptr}, Row{"PLAN", view_.planVal, nullptr}}) {
    // The ID scope makes each row's "copy" button unique.
    ImGui::PushID(r.caption);
    // lineY anchors the row. The caption is drawn 2 px lower, the value 1 px lower and the copy
    // button at lineY, which lines up the two fonts with the 18 px button.
    float lineY = ImGui::GetCursorScreenPos().y;
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, lineY + 2));
    ImGui::PushFont(fonts_->caption);
    ImGui::TextColored(vec(palette::kMuted), "%s", r.caption);
    ImGui::PopFont();
    ImGui::PushFont(fonts_->mono);
    // Room for the copy button is left on every row, so all the values end at the same right edge.
    float valueRight = card.right() - copyW - ImGui::GetStyle().ItemSpacing.x;
    float w = ImGui::CalcTextSize(r.value.c_str()).x;
    alignRight(valueRight, w);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, lineY + 1));
    ImGui::TextUnformatted(r.value.c_str());
    ImGui::PopFont();
    if (r.slot) {
      alignRight(card.right(), copyW);
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, lineY));
      ImVec2 at = ImGui::GetCursorScreenPos();
      // The invisible button takes the click, and the icon is drawn over its area afterwards, in
      // the primary colour while hovered.
      if (ImGui::InvisibleButton("copy", ImVec2(copyW, copyW)) && actions_.copy) actions_.copy(r.slot);
      bool hot = ImGui::IsItemHovered();
      copyIcon(ImGui::GetWindowDrawList(), ImVec2(at.x + 1, at.y + 1), col(hot ? palette::kPrimary : palette::kForeground));
    }
    ImGui::PopID();
  }
}

void Window::metricsCard() {
  Card card;
  ImGui::PushFont(fonts_->caption);
  ImGui::TextColored(vec(palette::kPrimary), "THROUGHPUT");
  ImGui::PopFont();
  struct Row {
    const char* caption;
    Rgba swatch;
    const std::string& value;
  };
  for (const Row& r : {Row{"RX", palette::kPrimary, view_.rxVal}, Row{"TX", palette::kAmber, view_.txVal}}) {
    // The swatch is drawn by hand, and a 10×15 Dummy holds its place so that SameLine can follow
    // it.
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, at.y + 3), ImVec2(at.x + 10, at.y + 13), col(r.swatch), 2);
    ImGui::Dummy(ImVec2(10, 15));
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y + 1));
    ImGui::PushFont(fonts_->rate);
    ImGui::TextColored(vec(palette::kForeground), "%s", r.caption);
    ImGui::PopFont();
    ImGui::PushFont(fonts_->mono);
    alignRight(card.right(), ImGui::CalcTextSize(r.value.c_str()).x);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y));
    ImGui::TextUnformatted(r.value.c_str());
    ImGui::PopFont();
  }
  chartImage(card.inner(), kChartHeight);
}

void Window::chartImage(float width, float height) {
  // The chart is rendered at framebuffer resolution, at least 1 pixel each way; for example, a
  // width of 322 at scale 2 gives 644 pixels. chartW_ starts at 0, so the first call always
  // renders.
  ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
  int w = std::max(1, static_cast<int>(width * scale.x)), h = std::max(1, static_cast<int>(height * scale.y));
  // Drawn again only when a sample came or the size changed.
  if (chart_.generation() != chartGen_ || w != chartW_ || h != chartH_) {
    chartGen_ = chart_.generation();
    chartW_ = w;
    chartH_ = h;
    Image img = chart_.render(w, h);
    unpremultiply(img);
    // Assigning into the existing chart texture keeps its address, which is the id used below.
    surface_->chart = texture(std::move(img));
  }
  ImGui::Image(texId(surface_->chart), ImVec2(width, height));
}

void Window::footer() {
  float width = ImGui::GetContentRegionAvail().x;
  // right is the footer's right edge in screen coordinates.
  float right = ImGui::GetCursorScreenPos().x + width;
  ImGui::PushFont(fonts_->small);
  ImGui::TextColored(vec(palette::kMuted), "%s", view_.agentVer.c_str());
  float appW = ImGui::CalcTextSize(view_.appVer.c_str()).x;
  // Side by side when both fit, else the app line goes under the agent's.
  if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + appW <= right) alignRight(right, appW);
  else ImGui::SetCursorScreenPos(ImVec2(right - appW, ImGui::GetCursorScreenPos().y));
  ImGui::TextColored(vec(palette::kMuted), "%s", view_.appVer.c_str());
  ImGui::PopFont();

  // While updates are off, the update button is greyed out and its clicks are ignored.
  ImGui::BeginDisabled(!view_.updateEnabled);
  // The "##update" suffix keeps the button's id fixed while its caption changes.
  std::string update = "↻  " + view_.updateCaption + "##update";
  if (button(update.c_str(), Look::Flat, width) && actions_.update) actions_.update();
  ImGui::EndDisabled();
  // Each action is called only when its callback is set.
  if (view_.appUpdateShown && button("↓  Download app update", Look::Normal, width) && actions_.appUpdate)
    actions_.appUpdate();
  float half = (width - ImGui::GetStyle().ItemSpacing.x) / 2;
  if (button("Dashboard", Look::Flat, half) && actions_.dashboard) actions_.dashboard();
  ImGui::SameLine();
  if (button("Logs", Look::Flat, half) && actions_.logs) actions_.logs();
}

}  // namespace nolvane::desktop
