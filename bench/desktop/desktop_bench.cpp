// The chart is redrawn whenever the window shows a new sample (every 4 s)
// or changes size; the window's frame is drawn on the CPU on every event
// while it is shown; the tray icon is made once per connection change.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cmath>
#include <string>

#include "desktop/chart.h"
#include "desktop/icons.h"
#include "desktop/soft_render.h"
#include "desktop/theme.h"

namespace {

using namespace nolvane::desktop;


void BM_ChartRender(benchmark::State& state) {
  MetricChart c(90);
  for (int i = 0; i < 90; ++i) c.push(5e6 * (1 + std::sin(i / 7.0)), 1e6 * (1 + std::cos(i / 5.0)));
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Image img = c.render(w, h);
    benchmark::DoNotOptimize(img.pix.data());
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + ", 90 samples");
}
// The window's size, and the same at a 2x scale.
BENCHMARK(BM_ChartRender)->Args({320, 96})->Args({640, 192})->Unit(benchmark::kMicrosecond);

// A frame shaped like the window's: the gradient over the whole window,
// three rounded cards with their texts, a chart-sized image and buttons.
void BM_WindowFrame(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(360, 600);
  io.DisplayFramebufferScale = ImVec2(static_cast<float>(scale), static_cast<float>(scale));
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  SciFiTheme::apply(ImGui::GetStyle());
  ThemeFonts fonts = loadThemeFonts(*io.Fonts);
  unsigned char* px = nullptr;
  int fw = 0, fh = 0;
  io.Fonts->GetTexDataAsAlpha8(&px, &fw, &fh);
  SoftTexture font{fw, fh, 1, std::vector<uint8_t>(px, px + static_cast<size_t>(fw) * fh)};
  io.Fonts->SetTexID(&font);
  MetricChart chart(90);
  for (int i = 0; i < 90; ++i) chart.push(5e6 * (1 + std::sin(i / 7.0)), 1e6 * (1 + std::cos(i / 5.0)));
  Image img = chart.render(320 * scale, 96 * scale);
  SoftTexture chartTex{img.width, img.height, 4, img.pix};

  auto frame = [&] {
    ImGui::NewFrame();
    ImGui::GetBackgroundDrawList()->AddRectFilledMultiColor(ImVec2(0, 0), io.DisplaySize, IM_COL32(15, 23, 42, 255),
                                                            IM_COL32(15, 23, 42, 255), IM_COL32(2, 6, 23, 255),
                                                            IM_COL32(2, 6, 23, 255));
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("frame", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(10, 40), ImVec2(350, 88), IM_COL32(34, 197, 94, 255), 13);
    ImGui::SetCursorPosY(100);
    for (int card = 0; card < 2; ++card) {
      ImVec2 at = ImGui::GetCursorScreenPos();
      dl->AddRectFilled(at, ImVec2(350, at.y + 160), IM_COL32(30, 41, 59, 200), 14);
      dl->AddRect(at, ImVec2(350, at.y + 160), IM_COL32(51, 65, 85, 255), 14, 0, 1);
      ImGui::PushFont(fonts.mono);
      for (int line = 0; line < 6; ++line) ImGui::Text("TUNNEL v6          2001:db8:1400:ffff::12:%d", line);
      ImGui::PopFont();
      ImGui::Dummy(ImVec2(0, 40));
    }
    ImGui::Image(&chartTex, ImVec2(320, 96));
    ImGui::Button("Disconnect", ImVec2(340, 0));
    ImGui::Button("Change token", ImVec2(340, 0));
    ImGui::TextDisabled("Agent: 2026-12-01  \xe2\x9c\x93 up to date     App: dev");
    ImGui::End();
    ImGui::Render();
  };
  Canvas canvas;
  canvas.resize(360 * scale, 600 * scale);
  frame();
  for (auto _ : state) {
    canvas.fill(0);
    renderDrawData(*ImGui::GetDrawData(), canvas);
    benchmark::DoNotOptimize(canvas.pixels.data());
  }
  state.SetLabel(std::to_string(360 * scale) + "x" + std::to_string(600 * scale));
  ImGui::DestroyContext();
}
// The window's size, and the same at a 2x scale.
BENCHMARK(BM_WindowFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_IconPNG(benchmark::State& state) {
  bool connected = false;
  for (auto _ : state) {
    std::string png = iconPng(connected ? "connected" : "disconnected");
    benchmark::DoNotOptimize(png.data());
    connected = !connected;
  }
  state.SetLabel("512x512 logo: decode, two discs, encode");
}
BENCHMARK(BM_IconPNG)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
