#pragma once
// Running as nolvane.service: readiness, status text and watchdog through
// systemd's notification socket, and the check that keeps an agent started
// by hand from running beside the service.
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

inline constexpr const char* kServiceUnit = "nolvane.service";

// Each is a no-op unless systemd started this process with NOTIFY_SOCKET.
// Texts are one line: control characters are left out.
void notifyReady(const std::string& status);
void notifyStatus(const std::string& status);
void notifyWatchdog();
void notifyStopping();

// How often to pet the watchdog (half its timeout) when systemd gave this
// process one.
std::optional<Duration> watchdogPeriod();

// An error when nolvane.service is running or starting and this process is
// not part of it, or when libsystemd cannot be loaded to tell.
Status refuseBesideService(const Context& ctx);

}  // namespace nolvane::agent
