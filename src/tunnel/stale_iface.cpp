// A tunnel interface left behind by a killed agent would block the next
// start; remove it, or wait for a live owner to finish its teardown.
#include "tunnel/stale_iface.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/process.h"

namespace nolvane::tunnel {

using namespace std::chrono_literals;

std::string findIpBinary() {
  if (std::string found = lookPath("ip"); !found.empty()) return found;
  for (const char* p : {"/sbin/ip", "/usr/sbin/ip", "/bin/ip", "/usr/bin/ip"}) {
    struct stat st {};
    if (::lstat(p, &st) == 0) return p;
  }
  return {};
}

namespace {

// "tun" for a TUN device, "tap" for a TAP device, otherwise the link's
// kind as ip reports it ("dummy", "veth", "wireguard"; empty for a device
// without one, such as a physical interface).
std::string linkKind(const Context& ctx, const std::string& ip, const std::string& name) {
  auto run = runCommand(ctx, {ip, "-j", "-d", "link", "show", "dev", name});
  if (run.error) return {};
  Json j = Json::parse(run.output, nullptr, false);
  if (!j.is_array() || j.empty() || !j[0].is_object()) return {};
  const Json* info = findKey(j[0], "linkinfo");
  if (!info || !info->is_object()) return {};
  const Json* kind = findKey(*info, "info_kind");
  if (!kind || !kind->is_string()) return {};
  std::string k = kind->get<std::string>();
  if (k != "tun") return k;
  // TUN and TAP share the kind; the mode tells them apart.
  const Json* data = findKey(*info, "info_data");
  const Json* type = data && data->is_object() ? findKey(*data, "type") : nullptr;
  return type && type->is_string() ? type->get<std::string>() : k;
}

}  // namespace

void awaitTunDeviceCleared(const std::string& name, Duration budget) {
  if (name.empty()) return;
  std::string ip = findIpBinary();
  if (ip.empty()) {
    logf("awaitTunDeviceCleared({}): no 'ip' binary found in PATH or /sbin /usr/sbin /bin /usr/bin — skipping kernel cleanup", name);
    return;
  }
  auto ctx = Context::background();
  auto present = [&] { return !runCommand(ctx, {ip, "link", "show", "dev", name}).error; };
  if (!present()) return;
  // Only our kind of device is ours to delete: a bridge, a WireGuard or a
  // container interface that happens to carry the name is left alone.
  if (std::string kind = linkKind(ctx, ip, name); kind != "tun") {
    logf("awaitTunDeviceCleared({}): not a TUN device ({}) — leaving it alone", name, kind.empty() ? "unknown kind" : kind);
    return;
  }
  auto del = runCommand(ctx, {ip, "link", "del", "dev", name});
  if (!del.error) {
    logf("awaitTunDeviceCleared({}): removed stale netdev", name);
    return;
  }
  logf("awaitTunDeviceCleared({}): ip link del failed (live owner?): {} — polling for device disappearance", name,
       del.error->message());
  auto deadline = Clock::now() + budget;
  while (Clock::now() < deadline) {
    if (!present()) {
      logf("awaitTunDeviceCleared({}): device disappeared (owner finished teardown)", name);
      return;
    }
    std::this_thread::sleep_for(200ms);
  }
  logf("awaitTunDeviceCleared({}): budget expired with device still present", name);
}

}  // namespace nolvane::tunnel
