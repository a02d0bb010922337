// Subcommands that are not built yet answer so, and fail; each moves to its
// own file when it is built.
#include "agent/commands.h"

namespace nolvane::agent {

namespace {
std::unexpected<Error> notBuilt() { return fail(Error("not built yet")); }
}  // namespace

Status runUpdate(const Context&, const std::string&, bool) { return notBuilt(); }

}  // namespace nolvane::agent
