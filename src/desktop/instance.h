#pragma once
// One app per user session: the first start owns the app's name on the
// session bus and answers "Show"; a later start asks it to show its window.
#include <functional>
#include <memory>

#include "base/error.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace nolvane::desktop {

// The app's identifier, also its bus name.
inline constexpr const char* kAppId = "org.nolvane.desktop";

// Takes the app's bus name; false when another process holds it.
bool claimInstance(sdbus::IConnection& bus);
// The object a later start calls; show runs on the bus's thread.
std::unique_ptr<sdbus::IObject> exportInstance(sdbus::IConnection& bus, std::function<void()> show);
// Asks the running instance to show its window.
Status showRunningInstance(sdbus::IConnection& bus);

}  // namespace nolvane::desktop
