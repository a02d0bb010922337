/*
 * Runs the agent's command line. agentMain checks for help and version first, then splits off the
 * subcommand word, parses the rest with one shared flag set and dispatches to the run functions in
 * commands.h; reportOutcome turns each Status into an exit code and logs the error line. Status
 * runs without the signal context, and every other subcommand shares one context so a cancellation
 * can be told apart from a failure. scrubTokenArguments and resolveToken cover the token: one
 * blanks it in the process's argv after copying, the other reads it from stdin or the environment.
 */
#include "agent/cli.h"

#include <cerrno>
#include <cstdlib>

#include "agent/commands.h"
#include "agent/version.h"
#include "base/format.h"
#include "base/logger.h"
#include "build_settings.h"

namespace nolvane::agent {

namespace {

// The words parseSubcommand accepts; "service" is one of them although the help text does not list
// it.
const char* const kSubcommands[] = {"start", "stop", "status", "logs", "update", "service", "uninstall"};

bool isSubcommand(const std::string& w) {
  for (const char* s : kSubcommands)
    if (w == s) return true;
  return false;
}

void writeAll(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  // Flushed right away so the text is out before the process exits or writes to the other stream.
  std::fflush(out);
}

// "-help" reached the parser, or the command line is malformed.
void printFlagUsage(std::FILE* out, const FlagSet& flags) {
  writeAll(out, usageText() + "flags:\n" + flags.defaults());
}

}  // namespace

std::string usageText() {
  return "nolvane — public IPv6 for any device (per-device agent)\n"
         "\n"
         "usage:\n"
         "  nolvane [subcommand] [flags]\n"
         "\n"
         "subcommands:\n"
         "  start       bring up the tunnel (default if no subcommand given)\n"
         "  stop        bring down the tunnel and terminate any running agent\n"
         "  status      show current tunnel state\n"
         "  logs        print the agent's log file (use --follow to tail)\n"
         "  update      download the latest binary and replace this one\n"
         "  uninstall   stop the agent and remove binary, config, and logs\n"
         "\n"
         "examples:\n"
         "  nolvane --token=<TOKEN>           # first run: bootstrap + start in background\n"
         "  NOLVANE_TOKEN=<TOKEN> nolvane     # same, but token isn't visible via `ps`\n"
         "  echo <TOKEN> | nolvane --token=-  # same, from stdin\n"
         "  nolvane start                     # subsequent runs: reuse saved token\n"
         "  nolvane start --foreground        # stay attached to terminal (debug/systemd)\n"
         "  nolvane status                    # show tunnel + handshake state\n"
         "  nolvane logs                      # last 200 lines of /var/log/nolvane.log\n"
         "  nolvane logs --follow             # tail -f the log live\n"
         "  nolvane update                    # download + replace this binary\n"
         "  nolvane update --insecure         # skip manifest-signature check (SHA only)\n"
         "  nolvane stop                      # tear down the tunnel\n"
         "\n"
         "options:\n"
         "  -h, --help                        print this help and exit\n"
         "  -v, --version                     print version and exit\n";
}

void printUsage(std::FILE* out) { writeAll(out, usageText()); }

std::string versionLine() { return fmt::format("nolvane {} · {}/{}\n", buildVersion(), build::kOs, build::kArch); }

Subcommand parseSubcommand(const std::vector<std::string>& args) {
  // For example, ["stop", "--json"] gives stop with ["--json"], while ["--token=x"] or ["foo"]
  // give start with every argument passed on to the flags.
  if (args.empty() || args[0].starts_with("-") || !isSubcommand(args[0])) return {"start", args};
  return {args[0], std::vector<std::string>(args.begin() + 1, args.end())};
}

FlagSet agentFlags(const std::string& word) {
  FlagSet f("nolvane " + word);
  f.addString("token", "", "device token (use NOLVANE_TOKEN env or --token=- for stdin to avoid leaking via ps)");
  f.addString("server", build::kHubUrl, "nolvane hub base URL");
  f.addString("interface", "nolvane0", "tunnel interface name");
  f.addString("conf-dir", "/etc/nolvane", "directory for the agent state files");
  f.addBool("force-rebind", false, "re-bind this device without confirmation (start only)");
  f.addBool("foreground", false, "stay attached to the current terminal instead of detaching (start only)");
  f.addBool("background", true, "deprecated: detaching is the default; this flag is a no-op");
  f.addBool("json", false, "emit machine-readable JSON (status only) — used by the desktop tray app");
  f.addBool("follow", false, "tail -f the log live (logs only)");
  f.addInt("lines", 200, "number of trailing lines to print before optionally following (logs only)");
  f.addBool("insecure", false,
            "skip the manifest-signature check, falling back to SHA-256-only verification; this also skips the release "
            "version (downgrade) and expiry checks (update only)");
  f.addString("transport", "auto", "transport for the tunnel: auto | udp | tcp");
  return f;
}

Result<std::string> resolveToken(const std::string& flagValue, std::FILE* in) {
  std::string token = flagValue;
  if (token == "-") {
    std::string line;
    for (;;) {
      int c = std::fgetc(in);
      if (c == EOF) {
        // Only a read error fails; EOF without an error just ends the line, so empty input gives
        // an empty token and falls through to the environment.
        if (std::ferror(in)) return fail(sysError("", errno));
        break;
      }
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
    }
    token = trimSpace(line);
  }
  if (token.empty()) {
    const char* env = std::getenv("NOLVANE_TOKEN");
    // A non-empty flag value wins over the variable; when both are empty, the empty string is
    // still a success and start falls back to the saved token.
    token = env ? env : "";
  }
  return token;
}

void scrubTokenArguments(int argc, char** argv) {
  auto blank = [](char* value) {
    if (std::string_view(value) == "-") return;
    // Overwritten in place, keeping the length: "--token=abc" becomes "--token=xxx".
    for (char* c = value; *c; ++c) *c = 'x';
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Arguments after "--" are not flags and are left alone.
    if (a == "--") break;
    if (a == "-token" || a == "--token") {
      // In the two-argument form the value is the next argument, which is blanked and skipped; a
      // trailing "--token" with no value leaves nothing to blank.
      if (i + 1 < argc) blank(argv[++i]);
    } else if (a.starts_with("-token=") || a.starts_with("--token=")) {
      // The value starts after the first '=', so a value that itself contains '=' is blanked in
      // full.
      blank(argv[i] + a.find('=') + 1);
    }
  }
}

int reportOutcome(const std::string& word, const Status& outcome, const Context& ctx) {
  if (outcome) return 0;
  const Error& err = outcome.error();
  // A signal that ends start or logs is a normal way to stop them, so it exits 0 rather than 1.
  if ((word == "start" || word == "logs") && err.is(ErrorKind::Cancelled) && ctx.done()) return 0;
  logf("{}: {}", word == "start" ? "nolvane" : "nolvane " + word, err.message());
  return 1;
}

int agentMain(const std::vector<std::string>& args) {
  // Help and version win wherever they appear, before anything else happens.
  for (const auto& a : args) {
    // Any argument that matches counts, including one meant as the value of a separate flag, as in
    // "--server version".
    if (a == "-h" || a == "help" || a == "--help") {
      printUsage(stdout);
      return 0;
    }
    if (a == "-v" || a == "version" || a == "--version") {
      writeAll(stdout, versionLine());
      return 0;
    }
  }

  Subcommand sub = parseSubcommand(args);
  FlagSet flags = agentFlags(sub.word);
  switch (flags.parse(sub.args)) {
    case FlagSet::Outcome::Help:
      // Help asked for through the flag parser still exits 0, but it is printed on stderr.
      printFlagUsage(stderr, flags);
      return 0;
    case FlagSet::Outcome::Error:
      writeAll(stderr, flags.error() + "\n");
      printFlagUsage(stderr, flags);
      // Exit status 2 marks a malformed command line, as in nolvane-wg.
      return 2;
    case FlagSet::Outcome::Ok:
      break;
  }

  const std::string& w = sub.word;
  // Status is quick and needs no signal thread: the desktop app runs it
  // every few seconds.
  if (w == "status") {
    runStatus(flags.getString("conf-dir"), flags.getBool("json"));
    return 0;
  }

  Context ctx = signalContext();
  if (w == "stop") return reportOutcome(w, runStop(), ctx);
  if (w == "start") {
    auto token = resolveToken(flags.getString("token"), stdin);
    if (!token) {
      logf("nolvane: read token from stdin: {}", token.error().message());
      return 1;
    }
    StartOptions opts{.server = flags.getString("server"),
                      .token = *token,
                      .iface = flags.getString("interface"),
                      .confDir = flags.getString("conf-dir"),
                      .forceRebind = flags.getBool("force-rebind"),
                      .background = !flags.getBool("foreground"),
                      .transport = parseTransportChoice(flags.getString("transport"))};
    return reportOutcome(w, runStart(ctx, opts), ctx);
  }
  if (w == "logs") return reportOutcome(w, runLogs(ctx, flags.getBool("follow"), flags.getInt("lines")), ctx);
  if (w == "update")
    return reportOutcome(w, runUpdate(ctx, flags.getString("server"), flags.getBool("insecure"), flags.getString("conf-dir")), ctx);
  // The service command only ever yields an Error, so it is wrapped as a failed Status, logged and
  // mapped to exit 1.
  if (w == "service") return reportOutcome(w, std::unexpected(dispatchServiceSubcommand(flags.positional())), ctx);
  // Only uninstall can reach this point, because parseSubcommand admits seven words and the other
  // six return above.
  return reportOutcome(w, runUninstall(flags.getString("conf-dir")), ctx);
}

}  // namespace nolvane::agent
