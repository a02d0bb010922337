#pragma once
// Agent process housekeeping: the detached daemon, finding and ending other
// agents by process name.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

inline constexpr const char* kLogFilePath = "/var/log/nolvane.log";

// The file this program was started from (what /proc/self/exe links to),
// wherever it was installed.
Result<std::string> ownProgramPath();

// This process's arguments after the program name, with every token flag and
// its value left out: the daemon never reads a token, and one in its argument
// vector would stay visible in the process list for its whole life.
std::vector<std::string> daemonArguments(const std::vector<std::string>& args);

// Starts `program args...` as the daemon: detached in a new session, with
// the daemon marker in its environment and its output appended to logPath.
Result<int> startDaemonProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& logPath);

// Starts the daemon in a new session with its output on the log file.
Status spawnDaemonChild();

// Agents other than this process: root's processes named kAgentProcessName
// in this PID namespace. Signals reach only the process that was found.
inline constexpr const char* kAgentProcessName = "nolvane";
std::vector<int> otherNolvanePids();
std::vector<int> stopOtherNolvane();
void signalAndAwaitOtherNolvane();

}  // namespace nolvane::agent
