#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvane {

struct HostPort {
  std::string host;  // brackets removed
  std::string port;  // as written; may be empty after a bare ':'
};

// "host:port", "v4:port" or "[v6]:port" into its parts. An IPv6 literal
// needs its brackets. With no port, defaultPort is used; without one the
// text is refused ("missing port in address").
Result<HostPort> splitHostPort(std::string_view text, std::string_view defaultPort = {});

}  // namespace nolvane
