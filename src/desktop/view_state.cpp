/*
 * Implements the shared view state. RefreshSignal keeps one pending flag that poke sets, and
 * waitFor or take clear. LatestVersions and the shown addresses are whole values copied under
 * their own mutexes, so readers on any thread get a consistent set.
 */
#include "desktop/view_state.h"

#include "desktop/desktop_tools.h"

#include <utility>

namespace nolvane::desktop {

void RefreshSignal::poke() {
  {
    std::lock_guard lk(mu_);
    // A poke already pending is dropped without notifying, so many pokes still yield one refresh.
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool RefreshSignal::take() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

bool RefreshSignal::waitFor(Duration d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [this] { return pending_ || closed_; });
  // Closed is checked before pending, so a poke left over at shutdown is never taken.
  if (closed_) return false;
  return std::exchange(pending_, false);
}

void RefreshSignal::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void LatestVersions::set(Pair p) {
  std::lock_guard lk(mu_);
  latest_ = std::move(p);
}

LatestVersions::Pair LatestVersions::get() const {
  std::lock_guard lk(mu_);
  return latest_;
}

void Ui::setShown(ShownAddresses a) {
  std::lock_guard lk(ipMu_);
  shown_ = std::move(a);
}

ShownAddresses Ui::shown() const {
  std::lock_guard lk(ipMu_);
  return shown_;
}

void Ui::copyIp(std::string_view slot) const {
  ShownAddresses a = shown();
  // Any slot other than "public" or "tunnel6" copies the local address.
  const std::string& text = slot == "public" ? a.publicAddr : slot == "tunnel6" ? a.tunnel6 : a.local;
  if (text.empty() || text == "—") return;
  copyToClipboard(text);
  notify("Copied:\n" + text);
}

}  // namespace nolvane::desktop
