#pragma once
// The parts of a relay URL that dialling needs.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hostport.h"

namespace nolvane::wsrelay {

struct Url {
  std::string scheme;    // lower case
  std::string host;      // as written, with the port when there is one
  std::string path;      // as written (escaped form); may be empty
  std::string rawQuery;  // after '?', as written
  bool hasQuery = false;
};

// scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
Result<Url> parseUrl(std::string_view raw);

// The host part without its port ("[::1]:443" gives "::1"); the whole
// text when it has no port.
std::string stripPort(std::string_view host);

}  // namespace nolvane::wsrelay
