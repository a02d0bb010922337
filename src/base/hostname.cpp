#include "base/hostname.h"

#include <climits>
#include <unistd.h>

namespace nolvane {

std::string hostName() {
  // One byte beyond the longest name, so the text always ends in a NUL.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace nolvane
