#pragma once
// Outside programs are run with an argument vector, never through a shell.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nolvane {

// No child of this runner gets NOLVANE_TOKEN in its environment.
//
// Runs argv[0] (looked up in PATH when it has no slash), waits for it and
// returns its combined output. A non-zero exit is an error whose message is
// "exit status N" (or "signal: killed"); the output is kept beside the error.
// Killed with SIGKILL when ctx ends.
struct CommandRun {
  std::optional<Error> error;  // nullopt: exit status 0
  std::string output;
};
// With discardStderr the program's standard error goes to /dev/null and
// output holds its standard output alone (for machine-read answers).
CommandRun runCommand(const Context& ctx, const std::vector<std::string>& argv,
                      const std::string& stdinData = {}, bool discardStderr = false);

// Convenience: error text in the house form "<what>: <err> (<trimmed output>)".
Status runChecked(const Context& ctx, const std::string& what, const std::vector<std::string>& argv);

struct DetachedSpawn {
  std::vector<std::string> argv;  // argv[0] must be a path
  std::vector<std::string> env;   // full environment, "KEY=value"
  int stdinFd = -1;               // -1: /dev/null
  int stdoutFd = -1;              // -1: /dev/null
  int stderrFd = -1;              // -1: /dev/null
  bool newSession = true;
};
// Starts a program without waiting for it; returns its pid. The child gets
// only its three standard streams: every other descriptor is closed.
Result<int> spawnDetached(const DetachedSpawn& launch);

// The environment of this process as "KEY=value" entries.
std::vector<std::string> currentEnvironment();

}  // namespace nolvane
