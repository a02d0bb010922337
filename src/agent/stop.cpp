// `stop` and `uninstall`: process housekeeping only; the signalled daemon
// takes its own tunnel down on the way out.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "agent/commands.h"
#include "agent/update/install.h"
#include "agent/processes.h"
#include "base/format.h"
#include "base/logger.h"

namespace nolvane::agent {

using namespace std::chrono_literals;

Status runStop() {
  // Waits 1.5 s only when some process was signalled; it does not check that they exited, and the
  // command always succeeds.
  auto pids = stopOtherNolvane();
  if (!pids.empty()) {
    std::vector<std::string> texts;
    for (int p : pids) texts.push_back(std::to_string(p));
    logf("signaled nolvane agent pid(s) {} to stop", listText(texts));
    std::this_thread::sleep_for(1500ms);
  }
  logf("nolvane: stopped");
  return {};
}

Status runUninstall(const std::string& confDir) {
  auto own = ownProgramPath();
  // An installed copy that a system package owns makes the command refuse before anything is
  // stopped or removed.
  if (own) {
    if (auto package = owningPackage(Context::background(), *own))
      return failf("{} belongs to the {} package: remove it with `apt purge {}`, not with `nolvane uninstall`", *own,
                   *package, *package);
  }
  (void)runStop();
  // Every removal below is best effort: failures are logged or ignored and the command still
  // succeeds, and a program path that cannot be found only skips its unlink.
  std::error_code ec;
  std::filesystem::remove_all(confDir, ec);
  if (!ec) logf("removed {}", confDir);
  std::filesystem::remove(kLogFilePath, ec);

  std::string program = own ? *own : "the nolvane program";
  if (!own)
    logf("note: could not find {}: {} (remove it manually if needed)", program, own.error().message());
  else if (::unlink(program.c_str()) != 0)
    logf("note: could not remove {}: {} (remove manually if needed)", program,
         sysError("remove " + program, errno).message());
  else
    logf("removed {}", program);
  logf("nolvane: uninstalled");
  return {};
}

}  // namespace nolvane::agent
