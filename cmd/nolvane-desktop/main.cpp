// nolvane-desktop: the tray-and-window app. This build has the app's core
// (agent bridge, token file, chart, icons, theme) but no window yet; it
// answers --version and --help and says so for anything else.
#include <csignal>
#include <cstdio>
#include <string>

#include "desktop/versions.h"

namespace {

constexpr const char* kUsage =
    "usage: nolvane-desktop [--version | --help]\n"
    "\n"
    "The Nolvane desktop app. The window and tray are not part of this build yet;\n"
    "use the agent's command line (nolvane status, nolvane start) meanwhile.\n";

}  // namespace

int main(int argc, char** argv) {
  // A tool that exits before reading its input must not take the app down.
  std::signal(SIGPIPE, SIG_IGN);
  std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "--version" || arg == "-version" || arg == "version") {
    std::printf("nolvane-desktop %s\n", nolvane::desktop::desktopVersion().c_str());
    return 0;
  }
  if (arg == "--help" || arg == "-help" || arg == "-h" || arg == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
