#pragma once
// The agent's entry point: help and version, subcommand, flags, signals,
// token, dispatch, error lines and exit statuses.
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"

namespace nolvane::agent {

// The help text: 29 lines.
std::string usageText();
void printUsage(std::FILE* out);
// "nolvane <version> · linux/amd64\n"
std::string versionLine();

struct Subcommand {
  std::string word;
  std::vector<std::string> args;  // left for flag parsing
};
// The first argument picks the subcommand when it is one of the seven
// words; otherwise (no arguments, a flag, an unknown word) it is start and
// every argument goes to the flags.
Subcommand parseSubcommand(const std::vector<std::string>& args);

// The one flag set, named "nolvane <word>".
FlagSet agentFlags(const std::string& word);

// The token for start: one line of standard input when the flag is "-",
// then NOLVANE_TOKEN when still empty.
Result<std::string> resolveToken(const std::string& flagValue, std::FILE* in);

// The exit status for an operation's outcome, with the error line logged:
// 0 on success and, for start and logs, when ctx was cancelled by a signal.
int reportOutcome(const std::string& word, const Status& outcome, const Context& ctx);

// Overwrites the value of every token flag in the process's own argument
// vector (argv[1..argc-1]) with 'x', so the process list and
// /proc/<pid>/cmdline no longer show it. The values must have been copied
// before; a token given as "-" (standard input) is no secret and stays.
void scrubTokenArguments(int argc, char** argv);

// The whole program; returns the exit status.
int agentMain(const std::vector<std::string>& args);

}  // namespace nolvane::agent
