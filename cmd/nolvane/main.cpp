// nolvane: the per-device agent. Everything but the argument vector lives
// in src/agent.
#include <string>
#include <vector>

#include "agent/cli.h"

int main(int argc, char** argv) {
  return nolvane::agent::agentMain(std::vector<std::string>(argv + 1, argv + argc));
}
