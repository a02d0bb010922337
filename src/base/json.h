#pragma once
// JSON on nlohmann::ordered_json: field order is kept as written. Reading
// matches a key exactly first, then case-insensitively; unknown keys are
// ignored by the callers.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nolvane {

using Json = nlohmann::ordered_json;

// The member for key (exact match first, then case-insensitive), or nullptr.
const Json* findKey(const Json& object, std::string_view key);

// Two-space indented text without a trailing line feed.
std::string dumpIndented(const Json& j);
// Escapes <, > and & as \u003c, \u003e, \u0026 (safe to embed in HTML).
std::string escapeHtmlInJson(std::string_view text);

}  // namespace nolvane
