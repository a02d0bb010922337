#pragma once
// The agent's subcommands, as the command line dispatches them.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

// --transport: auto starts on UDP and may move to the relay later; udp and
// tcp pin the transport.
enum class TransportChoice { Auto, Udp, Tcp };
// Any word but "auto" and "tcp" is plain UDP.
TransportChoice parseTransportChoice(std::string_view word);
const char* transportChoiceName(TransportChoice c);

struct StartOptions {
  std::string server;
  std::string token;  // empty: the saved one
  std::string iface;
  std::string confDir;
  bool forceRebind = false;
  bool background = true;  // detach once the first handshake is seen
  TransportChoice transport = TransportChoice::Auto;
};

Status runStart(const Context& ctx, const StartOptions& opts);
Status runStop();
void runStatus(const std::string& confDir, bool json);
Status runLogs(const Context& ctx, bool follow, long long lines);
// confDir is passed on to the daemon that the update restarts.
Status runUpdate(const Context& ctx, const std::string& server, bool insecure, const std::string& confDir);
// Always an error: the service subcommand has no Linux form.
Error dispatchServiceSubcommand(const std::vector<std::string>& args);
Status runUninstall(const std::string& confDir);

}  // namespace nolvane::agent
