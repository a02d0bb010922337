#pragma once
// The desktop app's process: start-up, the UI thread's event loop, the tray,
// the refresh loops and the button and menu handlers.
#include <deque>
#include <functional>
#include <mutex>

namespace nolvane::desktop {

// Work handed to the UI thread from any thread; posting wakes the event loop.
class UiQueue {
 public:
  void post(std::function<void()> work);
  // Runs what was posted, in order, on the calling (UI) thread.
  void run();

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> work_;
};

// Runs the app until "Quit" or a signal; the process's exit code. A second
// start shows the first one's window and returns 0.
int runApp();

}  // namespace nolvane::desktop
