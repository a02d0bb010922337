/*
 * Reads the build's version setting and compares version stamps by the text after their first "+".
 * For stamps like "<rev>+YYYY-MM-DD-HH-MM", the fixed-width, zero-padded fields make plain string
 * order the same as time order.
 */
#include "desktop/versions.h"

#include "base/json.h"
#include "build_settings.h"

namespace nolvane::desktop {

std::string desktopVersion() {
  std::string v = build::kDesktopVersion;
  return v.empty() ? "dev" : v;
}

std::string versionDate(std::string_view version) {
  auto plus = version.find('+');
  return std::string(plus == std::string_view::npos ? version : version.substr(plus + 1));
}

bool behind(std::string_view current, std::string_view latest) {
  if (current.empty() || latest.empty() || current == "dev") return false;
  return versionDate(current) < versionDate(latest);
}

std::string shortVer(std::string_view version) {
  if (version.empty()) return "unknown";
  if (version == "dev") return "dev";
  std::string date = versionDate(version);
  // A date part shorter than ten characters is returned whole, as is a version with no "+" at all.
  if (date.size() < 10) return std::string(version);
  return date.substr(0, 10);
}

Result<Latest> queryLatest(const Context& ctx) { return queryLatestFrom(ctx, build::kHubUrl); }

}  // namespace nolvane::desktop
