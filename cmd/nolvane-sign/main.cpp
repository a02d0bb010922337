// nolvane-sign: offline release signing for the agent's self-update.
#include "sign.h"

int main(int argc, char** argv) {
  return nolvane::sign::runSignTool({argv + 1, argv + argc}, stdout, stderr);
}
