#pragma once
// The user's device token as the desktop app keeps it: one file, mode 0600,
// in a folder of mode 0700 under the user's configuration directory.
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvane::desktop {

// $XDG_CONFIG_HOME/nolvane, else $HOME/.config/nolvane, else ".".
std::string cfgDir();
std::string tokenFile();
// The saved token trimmed of white space; empty when missing or unreadable.
std::string loadGuiToken();
// Stores the trimmed token, replacing the file whole.
Status saveGuiToken(std::string_view token);

}  // namespace nolvane::desktop
