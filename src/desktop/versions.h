#pragma once
// Version stamps ("<rev>+YYYY-MM-DD-HH-MM", or "dev") and the hub's word on
// the newest releases.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::desktop {

// The app's own version: the build setting, "dev" when the build set none.
std::string desktopVersion();

// The text after the first "+"; the whole version without one.
std::string versionDate(std::string_view version);
// Whether current is older than latest; "dev" and empty texts never are.
bool behind(std::string_view current, std::string_view latest);
// "unknown", "dev", the build date (YYYY-MM-DD), or the version as it is.
std::string shortVer(std::string_view version);

struct Latest {
  std::string cli;
  std::string desktop;
};
// GET <hub>/api/latest-version; "status N" for an answer other than 200.
Result<Latest> queryLatest(const Context& ctx);
Result<Latest> queryLatestFrom(const Context& ctx, const std::string& hubUrl);

}  // namespace nolvane::desktop
