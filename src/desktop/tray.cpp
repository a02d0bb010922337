/*
 * Shows a tray icon over D-Bus: one exported object implements the status-notifier item interface
 * and another a fixed menu of entries from kMenu, both set up in the constructor. Clicks on the
 * icon or on a menu entry arrive on the bus's thread and are forwarded as menu ids to the callback
 * given at construction. Registration with the watcher service runs on a thread of its own, woken
 * through a flag and condition variable guarded by mu_; it is asked for at start and again
 * whenever the watcher's name gains an owner. The icon pixmaps are shared between setIcon() and
 * the property getter under the same mutex.
 */
#include "desktop/tray.h"

#include <unistd.h>

#include <future>
#include <map>
#include <sdbus-c++/sdbus-c++.h>

#include "desktop/icons.h"
#include "desktop/png.h"

namespace nolvane::desktop {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Error name returned for any menu id that kMenu does not hold.
constexpr const char* kUnknownId = "com.canonical.dbusmenu.Error.UnknownId";
// Bounded retries: right after log-in the watcher may not be ready yet.
constexpr int kRegisterAttempts = 6;
// Every layout reply reports this one revision, as the menu is built from a constant table.
constexpr uint32_t kLayoutRevision = 1;

using Props = std::map<std::string, sdbus::Variant>;
using LayoutItem = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;
using Pixmaps = std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>;

struct MenuEntry {
  int32_t id;
  const char* label;  // empty for the separator
};
// Table order is the order of the root's children in every layout reply; ids are what the click
// callback receives.
constexpr MenuEntry kMenu[] = {{kTrayOpen, "Open Nolvane"},
                               {kTrayConnect, "Connect"},
                               {kTrayDisconnect, "Disconnect"},
                               {kTraySeparator, ""},
                               {kTrayQuit, "Quit"}};

bool known(int32_t id) {
  for (const MenuEntry& e : kMenu)
    if (e.id == id) return true;
  return false;
}

// The root gets only children-display, the separator type and visible, and the other entries
// label, enabled and visible; an unknown id gives an empty map. A non-empty wanted list filters to
// those names, so a name no entry has is simply absent.
Props properties(int32_t id, const std::vector<std::string>& wanted) {
  Props all;
  if (id == 0) {
    all["children-display"] = sdbus::Variant(std::string("submenu"));
  } else {
    for (const MenuEntry& e : kMenu) {
      if (e.id != id) continue;
      if (id == kTraySeparator) {
        all["type"] = sdbus::Variant(std::string("separator"));
      } else {
        all["label"] = sdbus::Variant(std::string(e.label));
        all["enabled"] = sdbus::Variant(true);
      }
      all["visible"] = sdbus::Variant(true);
    }
  }
  if (wanted.empty()) return all;
  Props some;
  for (const std::string& name : wanted)
    if (auto it = all.find(name); it != all.end()) some.insert(*it);
  return some;
}

// Only the root gets children, each built with depth minus one, but entries never have children of
// their own: depth 0 gives the root alone, any other depth the root with every kMenu entry.
LayoutItem layoutOf(int32_t id, int32_t depth, const std::vector<std::string>& wanted) {
  std::vector<sdbus::Variant> children;
  if (id == 0 && depth != 0)
    for (const MenuEntry& e : kMenu) children.emplace_back(layoutOf(e.id, depth - 1, wanted));
  return LayoutItem(id, properties(id, wanted), std::move(children));
}

}  // namespace

// Builds the icon at 22, 32, 48 and 64 pixels square; a PNG that fails to decode gives no pixmaps,
// which the IconPixmap property then reports as empty.
std::vector<TrayPixmap> trayPixmaps(const std::string& png) {
  auto img = decodePng(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  if (!img) return {};
  std::vector<TrayPixmap> out;
  for (int side : {22, 32, 48, 64}) {
    Image small = shrink(*img, side, side);
    TrayPixmap p{side, side, std::vector<uint8_t>(small.pix.size())};
    // Each four-byte pixel is reordered so its fourth byte comes first, followed by the first
    // three in order.
    for (size_t i = 0; i + 3 < small.pix.size(); i += 4) {
      p.argb[i] = small.pix[i + 3];
      p.argb[i + 1] = small.pix[i];
      p.argb[i + 2] = small.pix[i + 1];
      p.argb[i + 3] = small.pix[i + 2];
    }
    out.push_back(std::move(p));
  }
  return out;
}

Tray::Tray(sdbus::IConnection& bus, std::function<void(int32_t)> clicked)
    : bus_(bus), clicked_(std::move(clicked)), busName_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1") {
  // The menu object is exported before the item whose Menu property points to it.
  bus_.requestName(busName_);
  exportMenu();
  exportItem();
  watchWatcher();
  // The thread starts only after watcher_ exists, as registerOnce() calls through it.
  registrar_ = std::thread([this] { registrar(); });
  askToRegister();
}

// Setting stopping_ under the lock and waking the thread makes the registrar return from any wait;
// the join may still take up to six seconds if a registration call is in flight.
Tray::~Tray() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (registrar_.joinable()) registrar_.join();
}

// The pixmaps are replaced under mu_ because the IconPixmap getter runs on the bus's thread;
// NewIcon then tells the host to read that property again.
void Tray::setIcon(const std::string& png) {
  {
    std::lock_guard lk(mu_);
    pixmaps_ = trayPixmaps(png);
  }
  item_->emitSignal("NewIcon").onInterface(kItemIface);
}

void Tray::exportItem() {
  item_ = sdbus::createObject(bus_, kItemPath);
  auto& o = *item_;
  // Each getter keeps its own copy of the string.
  auto text = [&o](const char* name, std::string value) {
    o.registerProperty(name).onInterface(kItemIface).withGetter([value] { return value; });
  };
  text("Category", "ApplicationStatus");
  text("Id", "nolvane-desktop");
  text("Title", "Nolvane");
  text("Status", "Active");
  text("IconName", "");
  text("OverlayIconName", "");
  text("AttentionIconName", "");
  text("AttentionMovieName", "");
  text("IconThemePath", "");
  o.registerProperty("WindowId").onInterface(kItemIface).withGetter([] { return int32_t{0}; });
  // With ItemIsMenu false, a click on the icon arrives as Activate instead of opening the menu.
  o.registerProperty("ItemIsMenu").onInterface(kItemIface).withGetter([] { return false; });
  o.registerProperty("Menu").onInterface(kItemIface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });
  o.registerProperty("IconPixmap").onInterface(kItemIface).withGetter([this] {
    // The pixmaps are copied under the lock so a concurrent setIcon() cannot change them
    // mid-reply.
    std::lock_guard lk(mu_);
    Pixmaps out;
    for (const TrayPixmap& p : pixmaps_) out.emplace_back(p.width, p.height, p.argb);
    return out;
  });
  for (const char* empty : {"OverlayIconPixmap", "AttentionIconPixmap"})
    o.registerProperty(empty).onInterface(kItemIface).withGetter([] { return Pixmaps{}; });
  o.registerProperty("ToolTip").onInterface(kItemIface).withGetter([] {
    return sdbus::Struct<std::string, Pixmaps, std::string, std::string>(std::string(), Pixmaps{},
                                                                         std::string("Nolvane"), std::string());
  });
  // A click on the icon opens the window; the menu is the host's to show.
  o.registerMethod("Activate").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs([this](int32_t, int32_t) {
    clicked_(kTrayOpen);
  });
  // The other item actions are accepted and do nothing.
  o.registerMethod("SecondaryActivate").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs([](int32_t, int32_t) {});
  o.registerMethod("ContextMenu").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs([](int32_t, int32_t) {});
  o.registerMethod("Scroll").onInterface(kItemIface).withInputParamNames("delta", "orientation").implementedAs(
      [](int32_t, const std::string&) {});
  for (const char* sig : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"})
    o.registerSignal(sig).onInterface(kItemIface);
  o.registerSignal("NewStatus").onInterface(kItemIface).withParameters<std::string>("status");
  o.finishRegistration();
}

void Tray::exportMenu() {
  menu_ = sdbus::createObject(bus_, kMenuPath);
  auto& o = *menu_;
  o.registerProperty("Version").onInterface(kMenuIface).withGetter([] { return uint32_t{3}; });
  o.registerProperty("TextDirection").onInterface(kMenuIface).withGetter([] { return std::string("ltr"); });
  o.registerProperty("Status").onInterface(kMenuIface).withGetter([] { return std::string("normal"); });
  o.registerProperty("IconThemePath").onInterface(kMenuIface).withGetter([] { return std::vector<std::string>{}; });

  o.registerMethod("GetLayout")
      .onInterface(kMenuIface)
      .withInputParamNames("parentId", "recursionDepth", "propertyNames")
      .withOutputParamNames("revision", "layout")
      .implementedAs([](int32_t parent, int32_t depth, const std::vector<std::string>& wanted) {
        // A parent that is a leaf is answered with that leaf and no children.
        if (parent != 0 && !known(parent)) throw sdbus::Error(kUnknownId, "no such menu item");
        return std::make_tuple(kLayoutRevision, layoutOf(parent, depth, wanted));
      });
  o.registerMethod("GetGroupProperties")
      .onInterface(kMenuIface)
      .withInputParamNames("ids", "propertyNames")
      .withOutputParamNames("properties")
      .implementedAs([](const std::vector<int32_t>& ids, const std::vector<std::string>& wanted) {
        // Unknown ids are dropped without an error; the root is answered only when asked for by
        // id.
        std::vector<sdbus::Struct<int32_t, Props>> out;
        // No ids means every item.
        if (ids.empty())
          for (const MenuEntry& e : kMenu) out.emplace_back(e.id, properties(e.id, wanted));
        for (int32_t id : ids)
          if (id == 0 || known(id)) out.emplace_back(id, properties(id, wanted));
        return out;
      });
  o.registerMethod("GetProperty")
      .onInterface(kMenuIface)
      .withInputParamNames("id", "name")
      .withOutputParamNames("value")
      .implementedAs([](int32_t id, const std::string& name) {
        // Empty when the id is unknown or the entry lacks that property, e.g. "label" on the
        // separator.
        Props p = properties(id, {name});
        if (p.empty()) throw sdbus::Error(kUnknownId, "no such menu item or property");
        return p.begin()->second;
      });
  o.registerMethod("Event")
      .onInterface(kMenuIface)
      .withInputParamNames("id", "eventId", "data", "timestamp")
      .implementedAs([this](int32_t id, const std::string& event, const sdbus::Variant&, uint32_t) {
        // Only "clicked" reaches the callback; any other event on a known id is accepted and
        // ignored.
        if (!known(id)) throw sdbus::Error(kUnknownId, "no such menu item");
        if (event == "clicked") clicked_(id);
      });
  o.registerMethod("EventGroup")
      .onInterface(kMenuIface)
      .withInputParamNames("events")
      .withOutputParamNames("idErrors")
      .implementedAs([this](const std::vector<sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>>& events) {
        // Unknown ids are reported back while the known ones in the same group are still handled.
        std::vector<int32_t> errors;
        for (const auto& e : events) {
          int32_t id = e.get<0>();
          if (!known(id)) errors.push_back(id);
          else if (e.get<1>() == "clicked") clicked_(id);
        }
        return errors;
      });
  // The menu never changes before it is shown.
  o.registerMethod("AboutToShow")
      .onInterface(kMenuIface)
      .withInputParamNames("id")
      .withOutputParamNames("needUpdate")
      .implementedAs([](int32_t) { return false; });
  o.registerMethod("AboutToShowGroup")
      .onInterface(kMenuIface)
      .withInputParamNames("ids")
      .withOutputParamNames("updatesNeeded", "idErrors")
      .implementedAs([](const std::vector<int32_t>& ids) {
        // No update is ever needed; only unknown ids other than the root are reported.
        std::vector<int32_t> errors;
        for (int32_t id : ids)
          if (id != 0 && !known(id)) errors.push_back(id);
        return std::make_tuple(std::vector<int32_t>{}, errors);
      });
  o.registerSignal("ItemsPropertiesUpdated")
      .onInterface(kMenuIface)
      .withParameters<std::vector<sdbus::Struct<int32_t, Props>>, std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>(
          "updatedProps", "removedProps");
  o.registerSignal("LayoutUpdated").onInterface(kMenuIface).withParameters<uint32_t, int32_t>("revision", "parent");
  o.registerSignal("ItemActivationRequested").onInterface(kMenuIface).withParameters<int32_t, uint32_t>("id", "timestamp");
  o.finishRegistration();
}

void Tray::watchWatcher() {
  busProxy_ = sdbus::createProxy(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  // The bus daemon announces every change of owner of any name; only the watcher's name matters
  // here.
  busProxy_->uponSignal("NameOwnerChanged")
      .onInterface("org.freedesktop.DBus")
      .call([this](const std::string& name, const std::string&, const std::string& owner) {
        if (name != kWatcherName) return;
        if (owner.empty()) {
          registered_ = false;  // the watcher went away; a new one registers us again
          return;
        }
        askToRegister();
      });
  busProxy_->finishRegistration();
  // The proxy addresses the watcher by its well-known name, so calls reach whichever process owns
  // it at the time.
  watcher_ = sdbus::createProxy(bus_, kWatcherName, kWatcherPath);
  watcher_->finishRegistration();
}

void Tray::askToRegister() {
  {
    std::lock_guard lk(mu_);
    // Setting the flag under the lock lets the registrar's wait predicate see it; several requests
    // made before the thread wakes collapse into one.
    wantRegister_ = true;
  }
  cv_.notify_all();
}

// The call is made without blocking the bus's thread: the watcher may ask
// for our properties before it answers.
bool Tray::registerOnce() {
  // The promise is shared with the reply handler because that handler may run after this call has
  // already given up.
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  try {
    watcher_->callMethodAsync("RegisterStatusNotifierItem")
        .onInterface(kWatcherName)
        .withTimeout(std::chrono::seconds(5))
        .withArguments(busName_)
        .uponReplyInvoke([done](const sdbus::Error* err) { done->set_value(err == nullptr); });
  } catch (const sdbus::Error&) {
    return false;
  }
  // Waits one second longer than the call's own five-second timeout, so a reply or a timeout error
  // normally arrives first.
  if (answer.wait_for(std::chrono::seconds(6)) != std::future_status::ready) return false;
  return answer.get();
}

// Each request gets up to six attempts, with pauses of 250, 500, 1000, 2000, 4000 and 8000 ms
// after the failed ones.
void Tray::registrar() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || wantRegister_; });
    if (stopping_) return;
    wantRegister_ = false;
    auto pause = std::chrono::milliseconds(250);
    for (int attempt = 0; attempt < kRegisterAttempts; ++attempt) {
      // The lock is released during the call so askToRegister() and the destructor are not held up
      // for its duration.
      lk.unlock();
      bool ok = registerOnce();
      lk.lock();
      if (stopping_) return;
      if (ok) {
        registered_ = true;
        break;
      }
      // A newer request (the watcher came back) starts the count again.
      if (cv_.wait_for(lk, pause, [this] { return stopping_ || wantRegister_; })) break;
      pause *= 2;
    }
  }
}

}  // namespace nolvane::desktop
