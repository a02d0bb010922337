// nolvane-desktop: the tray-and-window app. Thin: flags, then the app.
#include <cstdio>
#include <string>

#include "desktop/app.h"
#include "desktop/versions.h"

namespace {

// Printed to stdout for a help request and to stderr, with status 2, for any other argument.
constexpr const char* kUsage =
    "usage: nolvane-desktop [--version | --help]\n"
    "\n"
    "The Nolvane desktop app: a window and a tray icon that show the tunnel's state and\n"
    "connect or disconnect it. Closing the window keeps the app running; run the program\n"
    "again (or use the tray's \"Open Nolvane\") to show the window. \"Quit\" in the tray ends it.\n";

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at; with --version or --help, any later arguments are
  // ignored.
  std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "--version" || arg == "-version" || arg == "version") {
    std::printf("nolvane-desktop %s\n", nolvane::desktop::desktopVersion().c_str());
    return 0;
  }
  if (arg == "--help" || arg == "-help" || arg == "-h" || arg == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Any other argument is a usage error; the app starts only with no arguments at all.
  if (argc > 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return nolvane::desktop::runApp();
}
