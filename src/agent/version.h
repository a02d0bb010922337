#pragma once
#include <string>
#include <string_view>

namespace nolvane::agent {

// The agent's version: the release version when the build set one, else
// the recorded revision (seven characters, "+dirty" for uncommitted
// changes) marked as a developer build, else a plain developer marker.
std::string buildVersion();
std::string buildVersionFrom(std::string_view version, std::string_view revision, bool modified);

}  // namespace nolvane::agent
