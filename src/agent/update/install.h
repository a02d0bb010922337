#pragma once
// Installing a verified release over the program file, and restarting a
// running daemon on the new code.
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

// The Debian package that installed `path`, if one did: such a file is the
// package manager's to replace or remove, never the agent's.
std::optional<std::string> owningPackage(const Context& ctx, const std::string& path);

// Renames the download over the program file: one step, so the program
// file is always either the old or the new release.
Status installFile(const std::string& download, const std::string& program);

// installFile; then the other agents that were running are ended and one
// daemon is started from the new file, on the state in confDir. A failed
// restart is logged, not returned: the new file is in place.
Status replaceRunningBinary(const std::string& download, const std::string& program, const std::string& confDir);

// Starts `program start --conf-dir=<confDir>` detached as the daemon,
// output on logPath.
Status spawnFreshDaemonForUpdate(const std::string& program, const std::string& confDir, const std::string& logPath);
Status spawnFreshDaemonForUpdate(const std::string& program, const std::string& confDir);

}  // namespace nolvane::agent
