/*
 * Picks the version text: the release version if set, else a shortened revision, else a fixed
 * marker.
 */
#include "agent/version.h"

#include "build_settings.h"

namespace nolvane::agent {

std::string buildVersionFrom(std::string_view version, std::string_view revision, bool modified) {
  if (!version.empty()) return std::string(version);
  if (!revision.empty()) {
    // substr keeps a revision shorter than seven characters whole.
    std::string v(revision.substr(0, 7));
    if (modified) v += "+dirty";
    return v + " (developer build, not a release)";
  }
  return "(devel — built without VCS info)";
}

std::string buildVersion() {
  return buildVersionFrom(build::kVersion, build::kVcsRevision, build::kVcsModified);
}

}  // namespace nolvane::agent
