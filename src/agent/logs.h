#pragma once
// The agent's log file as readers see it, and the `logs` command.
#include <unistd.h>

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

// Where the command writes: log data to out, messages to err.
struct LogOutput {
  int out = STDOUT_FILENO;
  int err = STDERR_FILENO;
};

// Opens the log file for appending, as the writers (start, the daemon) do:
// created with mode 0644, or an existing regular file with a single link;
// never through a symbolic link. /var/log may be writable by a group, whose
// members must not point the file at another (root's files, the state).
// The mode is set to 0644 only on a file created here or owned by root.
Result<int> openLogForAppend(const std::string& path);

// runLogs on any path; runLogs itself reads kLogFilePath.
Status showLog(const Context& ctx, const std::string& path, bool follow, long long lines,
               LogOutput io = {});

// The last `lines` lines (0: all) of at most the final 256 KiB of fd.
Status printTailLines(int fd, long long lines, LogOutput io = {});

// Copies what is appended to fd from its current end until ctx ends, then
// returns ctx's error.
Status followLog(const Context& ctx, int fd, LogOutput io = {});

}  // namespace nolvane::agent
