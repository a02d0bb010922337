/*
 * On this build the `service` subcommand does nothing but return an error pointing to the
 * platform's init system.
 */
#include "agent/commands.h"

namespace nolvane::agent {

Error dispatchServiceSubcommand(const std::vector<std::string>&) {
  return Error(
      "`nolvane service` is Windows-only — on Linux use systemd (the daemonized agent is already managed by "
      "your init system), on macOS use launchd");
}

}  // namespace nolvane::agent
