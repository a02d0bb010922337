#include "agent/systemd.h"

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <mutex>

#include "agent/status.h"
#include "base/dlopen_note.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/process.h"
#include "base/shared_library.h"

namespace nolvane::agent {

using namespace std::chrono_literals;

namespace {

// Loaded only when systemd runs this process (or start asks whether it
// does), so other commands do not map it and its seven dependencies.
NOLVANE_DLOPEN_NOTE(kSystemdNote, "libsystemd.so.0", "systemd", "service notifications");
constexpr LibraryName kSystemd = {"libsystemd.so.0", "libsystemd0", "NOLVANE_TEST_LIBSYSTEMD"};

struct Systemd {
#define NOLVANE_SD_FUNCTIONS(X) X(sd_notify) X(sd_watchdog_enabled) X(sd_pid_get_unit)
#define NOLVANE_SD_MEMBER(name) decltype(&::name) name = nullptr;
  NOLVANE_SD_FUNCTIONS(NOLVANE_SD_MEMBER)
#undef NOLVANE_SD_MEMBER
};

// Loaded on first use; a failure is remembered.
const Result<Systemd>& systemdLibrary() {
  static const Result<Systemd> lib = []() -> Result<Systemd> {
    Systemd sd;
#define NOLVANE_SD_SYMBOL(fn) {#fn, reinterpret_cast<void**>(&sd.fn)},
    if (auto st = loadLibrary(kSystemd, {NOLVANE_SD_FUNCTIONS(NOLVANE_SD_SYMBOL)}); !st) return fail(st.error());
#undef NOLVANE_SD_SYMBOL
    return sd;
  }();
  return lib;
}

bool hasNotifySocket() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

// The library when systemd asked for notifications; nullptr otherwise. A
// library that cannot be loaded is reported once: the service manager will
// then see no readiness and no watchdog.
const Systemd* notifier() {
  if (!hasNotifySocket()) return nullptr;
  const auto& lib = systemdLibrary();
  if (!lib) {
    static std::once_flag warned;
    std::call_once(warned, [&] { logf("nolvane: no notifications to systemd: {}", lib.error().message()); });
    return nullptr;
  }
  return &*lib;
}

void notify(const std::string& message) {
  if (const Systemd* sd = notifier()) sd->sd_notify(0, message.c_str());
}

Result<bool> insideServiceUnit() {
  const auto& lib = systemdLibrary();
  if (!lib) return fail(lib.error());
  char* unit = nullptr;
  if (lib->sd_pid_get_unit(0, &unit) < 0) return false;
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
  const Systemd* sd = notifier();
  uint64_t usec = 0;
  if (!sd || sd->sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::microseconds(usec / 2));
}

Status refuseBesideService(const Context& ctx) {
  auto inside = insideServiceUnit();
  if (!inside) return fail(inside.error());
  if (*inside) return {};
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
