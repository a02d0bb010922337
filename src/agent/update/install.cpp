#include "agent/update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "agent/processes.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/process.h"

namespace nolvane::agent {

std::optional<std::string> owningPackage(const Context& ctx, const std::string& path) {
  using namespace std::chrono_literals;
  // "pkg: /path" or "pkg1, pkg2: /path"; diversions have lines of their own.
  auto run = runCommand(ctx.withTimeout(10s), {"dpkg-query", "-S", path});
  if (run.error) return std::nullopt;
  const std::string suffix = ": " + path;
  size_t start = 0;
  while (start < run.output.size()) {
    size_t end = run.output.find('\n', start);
    if (end == std::string::npos) end = run.output.size();
    std::string_view line(run.output.data() + start, end - start);
    if (line.ends_with(suffix) && !line.starts_with("diversion by "))
      return std::string(line.substr(0, line.size() - suffix.size()));
    start = end + 1;
  }
  return std::nullopt;
}

Status installFile(const std::string& download, const std::string& program) {
  if (::rename(download.c_str(), program.c_str()) != 0)
    return fail(sysError(fmt::format("rename {} {}", download, program), errno));
  return {};
}

Status replaceRunningBinary(const std::string& download, const std::string& program, const std::string& confDir) {
  // Taken first: after the rename a daemon may be started by someone else.
  std::vector<int> running = otherNolvanePids();
  if (auto st = installFile(download, program); !st) return st;
  if (running.empty()) return {};

  std::vector<std::string> ids;
  for (int pid : running) ids.push_back(std::to_string(pid));
  tell("nolvane update: stopping running daemon pid(s) {} to apply new code…\n", listText(ids));
  signalAndAwaitOtherNolvane();
  if (auto st = spawnFreshDaemonForUpdate(program, confDir); !st)
    logf("nolvane update: replaced binary but daemon restart failed: {} — run `sudo nolvane stop && sudo nolvane "
         "start` manually",
         st.error().message());
  return {};
}

Status spawnFreshDaemonForUpdate(const std::string& program, const std::string& confDir, const std::string& logPath) {
  // The daemon reads everything else from the state in confDir; without
  // the flag it would look for it in the default place.
  auto pid = startDaemonProcess(program, {"start", "--conf-dir=" + confDir}, logPath);
  if (!pid) return fail(pid.error());
  tell("nolvane update: restarted daemon as pid {} (new code now active)\n", *pid);
  return {};
}

Status spawnFreshDaemonForUpdate(const std::string& program, const std::string& confDir) {
  return spawnFreshDaemonForUpdate(program, confDir, kLogFilePath);
}

}  // namespace nolvane::agent
