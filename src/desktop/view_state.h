#pragma once
// The app's view state apart from the widgets themselves, shared by the
// refresh loops, the tray actions and the window.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "desktop/chart.h"

namespace nolvane::desktop {

// A queue of capacity one: pokes made while a refresh runs add up to
// exactly one further refresh, and a poke never waits.
class RefreshSignal {
 public:
  void poke();
  // Takes the message if there is one.
  bool take();
  // Waits up to d for a message and takes it; false on time-out and, at
  // once, after close().
  bool waitFor(Duration d);
  // Ends every wait, now and later (shutdown).
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

// The newest versions the hub last reported; replaced together on every
// successful check, never cleared.
class LatestVersions {
 public:
  struct Pair {
    std::string cli;
    std::string desktop;
  };
  void set(Pair p);
  Pair get() const;

 private:
  mutable std::mutex mu_;
  Pair latest_;
};

// The window's addresses as currently shown, read by the copy buttons.
struct ShownAddresses {
  std::string publicAddr;
  std::string tunnel6;
  std::string local;
};

struct Ui {
  MetricChart chart{90};
  RefreshSignal refresh;
  LatestVersions latest;

  // UI thread only.
  bool connected = false;
  uint64_t prevRx = 0;
  uint64_t prevTx = 0;
  std::optional<std::chrono::steady_clock::time_point> prevStamp;  // none: no previous sample
  std::string curIcon;  // tray state last set; empty until the first

  // Set by the handlers, read when a status is applied.
  std::atomic<bool> editingToken{false};

  void poke() { refresh.poke(); }
  void setShown(ShownAddresses a);
  ShownAddresses shown() const;
  // Copies the address shown in a slot ("public", "tunnel6", "local"; any
  // other name is "local") and says so in a notification; nothing when the
  // slot is empty or shows "—".
  void copyIp(std::string_view slot) const;

 private:
  mutable std::mutex ipMu_;
  ShownAddresses shown_;
};

}  // namespace nolvane::desktop
