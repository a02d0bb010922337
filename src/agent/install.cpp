#include "agent/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "agent/processes.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/process.h"

namespace nolvane::agent {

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
