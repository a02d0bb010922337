#pragma once
// A tunnel interface left behind by a killed agent blocks the next start.
#include <string>

#include "base/context.h"

namespace nolvane::tunnel {

// Deletes a stale TUN device called `name`; a live owner is given up to
// `budget` to finish its teardown. An interface of another kind is left alone.
void awaitTunDeviceCleared(const std::string& name, Duration budget);
// The ip program: through PATH, then the usual system directories; empty
// when there is none.
std::string findIpBinary();

}  // namespace nolvane::tunnel
