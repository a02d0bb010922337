/*
 * Runs the desktop app. runApp blocks termination signals for every later thread, defers to a
 * running instance found through the session bus, starts GLFW and hands over to App, which owns
 * the window, tray and refresh loops on the UI thread. Bus callbacks, refresh loops and agent
 * tasks reach that thread only by posting to a UiQueue, which wakes the blocking event wait. Agent
 * tasks hold Shared through a shared_ptr instead of the App, so they may finish after the App is
 * gone.
 */
#include "desktop/app.h"

#include <GLFW/glfw3.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <thread>

#include "build_settings.h"
#include "desktop/agent.h"
#include "desktop/desktop_tools.h"
#include "desktop/icons.h"
#include "desktop/instance.h"
#include "desktop/loops.h"
#include "desktop/main_view.h"
#include "desktop/token_file.h"
#include "desktop/tray.h"
#include "desktop/window.h"

namespace nolvane::desktop {

void UiQueue::post(std::function<void()> work) {
  {
    // The lock covers only the append; the empty event afterwards makes a waiting glfwWaitEvents
    // return, so run picks the work up.
    std::lock_guard lk(mu_);
    work_.push_back(std::move(work));
  }
  glfwPostEmptyEvent();
}

void UiQueue::run() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lk(mu_);
    // Swapping out the whole deque lets the work run without the lock, so a job may post more
    // work; that new work lands in the next run.
    now.swap(work_);
  }
  for (auto& w : now) w();
}

namespace {

// While a text entry has the focus the loop wakes this often for the cursor
// blink; otherwise it sleeps until an event.
constexpr double kBlinkWake = 0.4;

// Set by the signal watcher thread and by the tray's Quit entry, and read by the loop in App::run.
std::atomic<bool> gQuit{false};

// What the short-lived agent tasks share with the UI: they may outlive a
// window that was closed by "Quit" while pkexec still asks for a password.
struct Shared {
  Ui ui;
  std::atomic<bool> updating{false};
};

// Signals end the app through the event loop, never inside a handler.
void watchSignals(const sigset_t& set) {
  std::thread([set] {
    int sig = 0;
    // It handles one signal, and then the thread ends.
    sigwait(&set, &sig);
    gQuit = true;
    glfwPostEmptyEvent();
  }).detach();
}

class App {
 public:
  App(std::unique_ptr<sdbus::IConnection> bus) : bus_(std::move(bus)) {}
  int run();

 private:
  void task(std::function<void(Shared&)> job);
  void applyUpdate(const StatusUpdate& u);
  void setIcon(const std::string& state);
  void onConnectToggle();
  void onSaveToken(const std::string& text);
  void onChangeToken();
  void onCancelToken();
  void onUpdate();
  void onClosed();
  void onTray(int32_t id);
  WindowActions actions();

  std::unique_ptr<sdbus::IConnection> bus_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // A reference into Shared; shared_ must stay declared above it so that it is built first.
  Ui& ui_ = shared_->ui;
  MainView view_;
  UiQueue queue_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<sdbus::IObject> instance_;
  bool toldHowToReopen_ = false;
};

void App::task(std::function<void(Shared&)> job) {
  // The job gets only Shared, never this, so it stays valid after the App is destroyed.
  std::thread([s = shared_, job = std::move(job)] { job(*s); }).detach();
}

void App::setIcon(const std::string& state) {
  if (!tray_ || state == ui_.curIcon) return;
  // The state is recorded even when iconPng yields nothing, so the same state is not tried again.
  ui_.curIcon = state;
  std::string png = iconPng(state);
  if (!png.empty()) tray_->setIcon(png);
}

void App::applyUpdate(const StatusUpdate& u) { setIcon(apply(ui_, view_, u, shared_->updating.load())); }

void App::onConnectToggle() {
  // When connected, this stops the agent. Otherwise a saved token connects at once, and without
  // one the window opens on the token entry.
  if (ui_.connected) {
    task([](Shared& s) {
      (void)elevatedAgent("stop");
      s.ui.poke();
    });
    return;
  }
  if (std::string token = loadGuiToken(); !token.empty()) {
    task([token](Shared& s) {
      (void)connectWithToken(token);
      s.ui.poke();
    });
    return;
  }
  window_->show();
  window_->focusToken();
}

void App::onSaveToken(const std::string& text) {
  std::string token = sanitizeToken(text);
  if (token.empty()) return;
  // A token that cannot be saved still connects; the token card returns later.
  (void)saveGuiToken(token);
  window_->clearToken();
  ui_.editingToken = false;
  task([token](Shared& s) {
    (void)connectWithToken(token);
    s.ui.poke();
  });
}

void App::onChangeToken() {
  ui_.editingToken = true;
  window_->clearToken();
  ui_.poke();
  window_->show();
  window_->focusToken();
}

void App::onCancelToken() {
  ui_.editingToken = false;
  window_->clearToken();
  ui_.poke();
}

void App::onUpdate() {
  // exchange makes a second press during a running update return at once.
  if (shared_->updating.exchange(true)) return;
  view_.updateCaption = "Updating…";
  view_.updateEnabled = false;
  task([](Shared& s) {
    Status done = elevatedAgent("update");
    s.updating = false;
    notify(done ? "Update complete — you're on the latest agent."
                : "Update failed. Check your internet connection and try again.");
    s.ui.poke();
  });
}

void App::onClosed() {
  // The console note is printed at most once, and only when no registered tray can reopen the
  // window.
  if ((tray_ && tray_->registered()) || toldHowToReopen_) return;
  toldHowToReopen_ = true;
  std::fputs("nolvane-desktop: the window is closed but Nolvane keeps running; there is no tray here, so run\n"
             "nolvane-desktop again to open the window.\n",
             stderr);
}

void App::onTray(int32_t id) {
  switch (id) {
    case kTrayOpen:
      window_->show();
      break;
    case kTrayConnect:
      onConnectToggle();
      break;
    case kTrayDisconnect:
      task([](Shared& s) {
        (void)elevatedAgent("stop");
        s.ui.poke();
      });
      break;
    case kTrayQuit:
      // Takes effect when the loop in run next checks the flag.
      gQuit = true;
      break;
    default:
      break;
  }
}

WindowActions App::actions() {
  WindowActions a;
  a.connectToggle = [this] { onConnectToggle(); };
  a.saveToken = [this](const std::string& t) { onSaveToken(t); };
  a.changeToken = [this] { onChangeToken(); };
  a.cancelToken = [this] { onCancelToken(); };
  a.update = [this] { onUpdate(); };
  a.copy = [this](const char* slot) { ui_.copyIp(slot); };
  a.appUpdate = [] { openUrl(std::string(build::kHubUrl) + "/download/desktop"); };
  a.dashboard = [] { openUrl(std::string(build::kHubUrl) + "/dashboard"); };
  a.logs = [] { openUrl("/var/log/nolvane.log"); };
  a.closed = [this] { onClosed(); };
  return a;
}

int App::run() {
  auto win = Window::open(view_, ui_.chart, actions());
  if (!win) {
    std::fprintf(stderr, "nolvane-desktop: %s\n", win.error().message().c_str());
    return 1;
  }
  window_ = std::move(*win);

  if (bus_) {
    // Bus callbacks arrive on the bus's own event-loop thread, so they post to queue_ instead of
    // touching the window.
    instance_ = exportInstance(*bus_, [this] { queue_.post([this] { window_->show(); }); });
    try {
      // A tray that cannot be created is reported and skipped, and the app runs on without it.
      tray_ = std::make_unique<Tray>(*bus_, [this](int32_t id) { queue_.post([this, id] { onTray(id); }); });
      setIcon("disconnected");
    } catch (const sdbus::Error& e) {
      std::fprintf(stderr, "nolvane-desktop: no tray icon: %s\n", e.getMessage().c_str());
    }
    bus_->enterEventLoopAsync();
  }

  LoopSettings settings;
  settings.post = [this](StatusUpdate u) { queue_.post([this, u = std::move(u)] { applyUpdate(u); }); };
  {
    RefreshLoops loops(ui_, std::move(settings));
    loops.start();
    window_->show();
    while (!gQuit) {
      if (window_->visible() && window_->typing()) glfwWaitEventsTimeout(kBlinkWake);
      else glfwWaitEvents();
      queue_.run();
      // The second frame settles what the first one's clicks changed.
      for (int i = 0; i < 2 && !gQuit; ++i) window_->frame();
    }
    // Leaving the scope stops both loops; then nothing posts any more.
  }
  // The bus loop stops before the tray and instance go, so no callback posts for them. The final
  // queue_.run drains posted jobs while window_ still exists, since those jobs use it.
  if (bus_) bus_->leaveEventLoop();
  tray_.reset();
  instance_.reset();
  queue_.run();
  window_.reset();
  return 0;
}

}  // namespace

int runApp() {
  // A tool that exits before reading its input must not take the app down.
  std::signal(SIGPIPE, SIG_IGN);
  // Every thread started from here on leaves these to the signal watcher.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked before any thread starts, so every thread inherits the mask and only the watcher's
  // sigwait takes these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<sdbus::IConnection> bus;
  // Without a session bus there is no tray and no single-instance check, but the window still
  // runs.
  try {
    bus = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "nolvane-desktop: no session bus (%s); running without a tray\n", e.getMessage().c_str());
  }
  // Another instance holds the bus claim: ask it to show its window and exit 0, or exit 1 if that
  // fails.
  if (bus && !claimInstance(*bus)) {
    if (Status shown = showRunningInstance(*bus); !shown) {
      std::fprintf(stderr, "nolvane-desktop: %s\n", shown.error().message().c_str());
      return 1;
    }
    return 0;
  }

  if (!glfwInit()) {
    const char* why = nullptr;
    glfwGetError(&why);
    std::fprintf(stderr, "nolvane-desktop: cannot open a window: %s\n", why ? why : "no display");
    return 1;
  }
  // Started after glfwInit, since the watcher calls glfwPostEmptyEvent.
  watchSignals(set);
  // The temporary App, and with it the window, is destroyed before glfwTerminate runs.
  int code = App(std::move(bus)).run();
  glfwTerminate();
  return code;
}

}  // namespace nolvane::desktop
