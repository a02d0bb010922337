#include "agent/systemd.h"

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <cstdlib>

#include "agent/status.h"
#include "base/format.h"
#include "base/process.h"

namespace nolvane::agent {

using namespace std::chrono_literals;

namespace {

void notify(const std::string& message) { ::sd_notify(0, message.c_str()); }

bool insideServiceUnit() {
  char* unit = nullptr;
  if (::sd_pid_get_unit(0, &unit) < 0) return false;
  bool inside = std::string(unit) == kServiceUnit;
  std::free(unit);
  return inside;
}

}  // namespace

void notifyReady(const std::string& status) { notify("READY=1\nSTATUS=" + stripCtrl(status)); }

void notifyStatus(const std::string& status) { notify("STATUS=" + stripCtrl(status)); }

void notifyWatchdog() { notify("WATCHDOG=1"); }

void notifyStopping() { notify("STOPPING=1\nSTATUS=stopping"); }

std::optional<Duration> watchdogPeriod() {
  uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::microseconds(usec / 2));
}

Status refuseBesideService(const Context& ctx) {
  if (insideServiceUnit()) return {};
  // "active" exits 0 and the starting states do not, so the word decides.
  auto run = runCommand(ctx.withTimeout(5s), {"systemctl", "is-active", kServiceUnit});
  std::string state = trimSpace(run.output);
  if (state != "active" && state != "activating" && state != "reloading") return {};
  return failf(
      "{} is {}: systemd runs this agent. Run it as the service or by hand, never both: use `systemctl restart "
      "nolvane`, or `systemctl stop nolvane` before starting it by hand",
      kServiceUnit, state);
}

}  // namespace nolvane::agent
