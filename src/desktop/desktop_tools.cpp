#include "desktop/desktop_tools.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"
#include "base/process.h"

namespace nolvane::desktop {

namespace {

// Starts argv (argv[0] found on PATH) with stdinFd as its standard input;
// -1 when it could not start.
int start(std::vector<std::string> argv, int stdinFd = -1) {
  argv[0] = lookPath(argv[0]);
  if (argv[0].empty()) return -1;
  auto pid = spawnDetached({argv, currentEnvironment(), stdinFd, -1, -1, false});
  return pid ? *pid : -1;
}

// A child we do not wait for still needs reaping, or it lingers as a zombie.
void reapLater(int pid) {
  if (pid > 0) std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

void notify(const std::string& message) { reapLater(start({"notify-send", "--app-name=Nolvane", "Nolvane", message})); }

std::optional<std::vector<std::string>> linuxClipboardCmd() {
  const std::vector<std::vector<std::string>> tools = {
      {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
  for (auto argv : tools) {
    if (auto path = lookPath(argv[0]); !path.empty()) {
      argv[0] = path;
      return argv;
    }
  }
  return std::nullopt;
}

void copyToClipboard(const std::string& text) {
  auto cmd = linuxClipboardCmd();
  if (!cmd) return;
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  // Output is not captured: xclip and wl-copy leave a child behind that
  // serves the selection and would hold a captured pipe open for good.
  UniqueFd readEnd(in[0]), writeEnd(in[1]);
  auto pid = spawnDetached({*cmd, currentEnvironment(), readEnd.get(), -1, -1, false});
  readEnd.reset();
  if (!pid) return;
  (void)writeAll(writeEnd.get(), text);  // a tool that stopped reading gets what it took
  writeEnd.reset();
  // This runs on the UI thread: wait a bounded time, then leave the tool to
  // the reaper rather than freeze the window.
  for (int i = 0; i < 400; ++i) {
    if (::waitpid(*pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reapLater(*pid);
}

void openUrl(const std::string& target) { reapLater(start({"xdg-open", target})); }

}  // namespace nolvane::desktop
