// nolvane: the per-device agent. Everything but the argument vector lives
// in src/agent.
#include <string>
#include <vector>

#include "agent/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The token has been copied: no other process may read it from ours.
  nolvane::agent::scrubTokenArguments(argc, argv);
  return nolvane::agent::agentMain(args);
}
