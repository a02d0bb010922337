#pragma once
// The agent's subcommands, as the command line dispatches them.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

Status runStart(const Context& ctx, const std::string& server, const std::string& token,
                const std::string& iface, const std::string& confDir, bool forceRebind,
                bool background, const std::string& transport);
Status runStop();
void runStatus(const std::string& confDir, bool json);
Status runLogs(const Context& ctx, bool follow, long long lines);
// confDir is passed on to the daemon that the update restarts.
Status runUpdate(const Context& ctx, const std::string& server, bool insecure, const std::string& confDir);
// Always an error: the service subcommand has no Linux form.
Error dispatchServiceSubcommand(const std::vector<std::string>& args);
Status runUninstall(const std::string& confDir);

}  // namespace nolvane::agent
