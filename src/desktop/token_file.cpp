/*
 * Finds the app's configuration folder from the environment and reads and writes the device token
 * file in it, trimming surrounding white space both ways.
 */
#include "desktop/token_file.h"

#include <cstdlib>

#include "base/format.h"
#include "base/fs.h"

namespace nolvane::desktop {

std::string cfgDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty variable counts as unset, so the next fallback is tried.
  if (xdg && *xdg) return std::string(xdg) + "/nolvane";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/nolvane";
  return ".";
}

std::string tokenFile() { return cfgDir() + "/token"; }

std::string loadGuiToken() {
  auto text = readFile(tokenFile());
  return text ? trimSpace(*text) : std::string();
}

Status saveGuiToken(std::string_view token) {
  // The folder is created before writing; its failure status is returned unchanged and nothing is
  // written.
  if (auto st = makeDirs(cfgDir(), 0700); !st) return st;
  // Written whole and renamed into place with mode 0600 from the first byte.
  return writeFileAtomic(tokenFile(), trimSpace(token), 0600);
}

}  // namespace nolvane::desktop
