/*
 * Makes the app single-instance on the session bus. claimInstance tries to own kAppId.
 * exportInstance registers a Show method at kPath that runs the given callback.
 * showRunningInstance calls that method on whoever holds the name. Both sides use kAppId as the
 * interface name.
 */
#include "desktop/instance.h"

#include <sdbus-c++/sdbus-c++.h>

namespace nolvane::desktop {

namespace {

// The path must match between the exporting and the calling instance.
constexpr const char* kPath = "/org/nolvane/desktop";

}  // namespace

bool claimInstance(sdbus::IConnection& bus) {
  try {
    // requestName throws sdbus::Error when the name cannot be taken; that becomes false.
    bus.requestName(kAppId);
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

std::unique_ptr<sdbus::IObject> exportInstance(sdbus::IConnection& bus, std::function<void()> show) {
  auto o = sdbus::createObject(bus, kPath);
  // The callback is moved into the handler. It stays callable while the returned object lives.
  o->registerMethod("Show").onInterface(kAppId).implementedAs([show = std::move(show)] { show(); });
  o->finishRegistration();
  return o;
}

Status showRunningInstance(sdbus::IConnection& bus) {
  try {
    auto p = sdbus::createProxy(bus, kAppId, kPath);
    // The five-second timeout bounds a hung instance. A timeout, like any other bus error, becomes
    // a failed Status.
    p->callMethod("Show").onInterface(kAppId).withTimeout(std::chrono::seconds(5));
    return {};
  } catch (const sdbus::Error& e) {
    return failf("cannot reach the running Nolvane app: {}", e.getMessage());
  }
}

}  // namespace nolvane::desktop
