// Subcommands that are not built yet answer so, and fail; each moves to its
// own file when it is built.
#include "agent/commands.h"

namespace nolvane::agent {

namespace {
std::unexpected<Error> notBuilt() { return fail(Error("not built yet")); }
}  // namespace

Status runStart(const Context&, const std::string&, const std::string&, const std::string&,
                const std::string&, bool, bool, const std::string&) {
  return notBuilt();
}
void runStatus(const std::string&, bool) {}
Status runUpdate(const Context&, const std::string&, bool) { return notBuilt(); }

}  // namespace nolvane::agent
