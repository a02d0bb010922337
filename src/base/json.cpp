/*
 * Small helpers over the ordered JSON type: a key lookup that prefers an exact match, indented
 * text output, and escaping for JSON text placed in HTML.
 */
#include "base/json.h"

#include <strings.h>

namespace nolvane {

const Json* findKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.key() == key) return &it.value();
  // Reached only when no key matches exactly. With both "Name" and "name" present, a lookup of
  // "name" returns the exact one. The size check keeps "nam" from matching "name".
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.key().size() == key.size() && ::strncasecmp(it.key().data(), key.data(), key.size()) == 0)
      return &it.value();
  return nullptr;
}

// Invalid UTF-8 in strings is replaced instead of throwing, and non-ASCII text is left unescaped.
std::string dumpIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string escapeHtmlInJson(std::string_view text) {
  // <, > and & can only occur inside JSON strings, so a plain pass is exact.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace nolvane
