#pragma once
// The tray icon: a StatusNotifierItem with a com.canonical.dbusmenu menu
// ("Open Nolvane", "Connect", "Disconnect", separator, "Quit") on the
// session bus. The item is registered with the StatusNotifierWatcher, with
// retries, and again whenever a watcher appears; without one there is no
// tray, which registered() tells.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
class IProxy;
}  // namespace sdbus

namespace nolvane::desktop {

// Menu item ids as the menu reports them.
enum TrayItem : int32_t { kTrayOpen = 1, kTrayConnect = 2, kTrayDisconnect = 3, kTraySeparator = 4, kTrayQuit = 5 };

// One icon size for IconPixmap: ARGB32 in network byte order.
struct TrayPixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> argb;
};
// The PNG (as iconPng makes it) at the sizes panels ask for; none when it
// does not decode.
std::vector<TrayPixmap> trayPixmaps(const std::string& png);

class Tray {
 public:
  // clicked runs on the bus's thread with the item's id (kTrayOpen also for
  // a click on the icon itself); it must hand the work to the UI thread.
  Tray(sdbus::IConnection& bus, std::function<void(int32_t)> clicked);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces the icon and tells the panel.
  void setIcon(const std::string& png);
  // Whether a watcher has the item now.
  bool registered() const { return registered_.load(); }
  const std::string& busName() const { return busName_; }

 private:
  void exportItem();
  void exportMenu();
  void watchWatcher();
  void registrar();
  bool registerOnce();
  void askToRegister();

  sdbus::IConnection& bus_;
  std::function<void(int32_t)> clicked_;
  std::string busName_;
  std::unique_ptr<sdbus::IObject> item_;
  std::unique_ptr<sdbus::IObject> menu_;
  std::unique_ptr<sdbus::IProxy> busProxy_;
  std::unique_ptr<sdbus::IProxy> watcher_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TrayPixmap> pixmaps_;
  bool wantRegister_ = false;
  bool stopping_ = false;
  std::atomic<bool> registered_{false};
  std::thread registrar_;
};

}  // namespace nolvane::desktop
