#pragma once
// Finding agent processes by reading /proc: no helper program, and only
// processes that can be the agent (exact name, root's, our PID namespace).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nolvane::agent {

// A process as found, with its start time (clock ticks after boot), which
// tells it from a later process that is given the same pid.
struct FoundProcess {
  int pid = 0;
  uint64_t startTicks = 0;
  bool operator==(const FoundProcess&) const = default;
};

// The live processes under procRoot (a proc file system, or a copy of its
// layout) named exactly `name`, whose real user is root and which share the
// PID namespace of procRoot/self; never procRoot/self itself.
std::vector<FoundProcess> findRootProcesses(const std::string& procRoot, std::string_view name);

// Sends sig to p through a pidfd, and only while p.pid still names the
// process that was found. False when it has gone (or the pid was reused).
bool signalFound(const FoundProcess& p, int sig);

}  // namespace nolvane::agent
