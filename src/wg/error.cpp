/*
 * Builds Error values: one from a system error code, prefixed with its context, and fixed ones for
 * a closed connection and an already-open bind.
 */
#include "wg/error.h"

#include <cctype>
#include <cstring>

namespace nolvane::wg {

Error sysError(const std::string& context, int err) {
  std::string text = std::strerror(err);
  // Lowercases only the first letter of the system message so that it reads on after "context: ".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error{context + ": " + text, ErrorKind::Other, err};
}

Error closedError() { return Error{"use of closed network connection", ErrorKind::Closed, 0}; }

Error alreadyOpenError() { return Error{"bind is already open", ErrorKind::AlreadyOpen, 0}; }

}  // namespace nolvane::wg
